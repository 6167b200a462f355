// A registry file of a test's own: while the object lives, MPEGSPLIT_REGISTRY
// names "registry.reg" in a fresh folder under the temporary folder, and gets its
// earlier value back at the end. ctest runs tests in parallel, and every probe,
// registration and loaded filter module reads the same variable.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "winapi/Registry.h"

class ScopedRegistry {
public:
    ScopedRegistry()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "mpegsplit-registry-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            m_folder = pattern;
        else
            ADD_FAILURE() << "no folder of its own for the test's registry file under " << pattern;
        m_file = (m_folder / "registry.reg").string();
        if (const char* pszPrevious = std::getenv("MPEGSPLIT_REGISTRY"))
            m_previous = pszPrevious;
        setenv("MPEGSPLIT_REGISTRY", m_file.c_str(), 1);
    }
    ~ScopedRegistry()
    {
        if (m_previous)
            setenv("MPEGSPLIT_REGISTRY", m_previous->c_str(), 1);
        else
            unsetenv("MPEGSPLIT_REGISTRY");
        std::error_code ec;
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder, ec);
    }
    ScopedRegistry(const ScopedRegistry&) = delete;
    ScopedRegistry& operator=(const ScopedRegistry&) = delete;

    bool IsReady() const { return !m_folder.empty(); }
    const std::string& File() const { return m_file; }
    const std::filesystem::path& Folder() const { return m_folder; }

    // A value under the splitter's key, HKEY_LOCAL_MACHINE "Software\Morvane\mrvMPEGSplitter".
    void SetSplitterValue(const char* pszName, DWORD dwType, const std::vector<BYTE>& data) const
    {
        HKEY hKey = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Morvane\\mrvMPEGSplitter", 0, nullptr,
                                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &hKey, nullptr));
        EXPECT_EQ(ERROR_SUCCESS,
                  RegSetValueExA(hKey, pszName, 0, dwType, data.data(), static_cast<DWORD>(data.size())));
        RegCloseKey(hKey);
    }
    void SetSplitterValue(const char* pszName, DWORD dwValue) const
    {
        SetSplitterValue(pszName, REG_DWORD,
                         {static_cast<BYTE>(dwValue), static_cast<BYTE>(dwValue >> 8),
                          static_cast<BYTE>(dwValue >> 16), static_cast<BYTE>(dwValue >> 24)});
    }

private:
    std::filesystem::path m_folder;
    std::string m_file;
    std::optional<std::string> m_previous;
};
