#include "parser/StreamParser.h"

#include <cstring>

#include "winapi/Registry.h"

void CStreamParser::GetBufferRequirements(LONG* plBufferSize, LONG* plBufferCount)
{
    *plBufferSize = PARSER_BUFFER_SIZE;
    *plBufferCount = PARSER_BUFFER_COUNT;
}

bool ReadSplitterSetting(const char* pszName, DWORD* pValue)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Morvane\\mrvMPEGSplitter", 0, KEY_READ, &hKey) !=
        ERROR_SUCCESS)
        return false;

    // The registry type is not checked. A value shorter than 4 bytes replaces only
    // its own bytes; a longer one is refused (ERROR_MORE_DATA) and so not read.
    BYTE data[sizeof(DWORD)];
    std::memcpy(data, pValue, sizeof(data));
    DWORD cbData = sizeof(data);
    DWORD dwType = 0;
    const LONG result = RegQueryValueExA(hKey, pszName, nullptr, &dwType, data, &cbData);
    RegCloseKey(hKey);
    if (result != ERROR_SUCCESS)
        return false;
    std::memcpy(pValue, data, sizeof(data));
    return true;
}
