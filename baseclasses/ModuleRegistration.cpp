// Module registration and unregistration.
#include "baseclasses/ModuleRegistration.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

#include "winapi/Registry.h"
#include "winapi/runtime/CoCreateInstance.h"

namespace {

// Writes or removes the registry entries through which COM finds a module's classes and the filter
// mapper lists its filters. The entry point checks the whole template table before the first
// change, settles the module path, creates the class keys, then opens one mapper and replaces each
// filter record. Removal goes through the same loop but takes each template's filter record first
// and its class key second. Registry status codes are turned into HRESULTs on the way, and the
// first failure ends the work.
HRESULT FromWin32(LONG r) { return r == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(r); }

constexpr HRESULT kFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

LONG SetString(HKEY k, LPCWSTR name, LPCWSTR text)
{
#if defined(_WIN32)
    // REG_SZ data: the UTF-16 text with its terminating null.
    const wchar_t* value = text ? text : L"";
    // The size is in bytes and includes the terminating null: "Both" gives (4 + 1) * 2 = 10.
    return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                          static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t)));
#else
    const std::vector<BYTE> data = RegStringData(text ? text : L"");
    return RegSetValueExW(k, name, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
#endif
}

std::wstring ClassKeyPath(REFCLSID clsid)
{
#if defined(_WIN32)
    // A GUID in braces takes 38 characters plus the null, so 40 is enough.
    wchar_t text[40] = {};
    StringFromGUID2(clsid, text, 40);
    return std::wstring(L"CLSID\\") + text;
#else
    return L"CLSID\\" + GuidToString(clsid);
#endif
}

// "CLSID\{clsid}" = name, "CLSID\{clsid}\InprocServer32" = path, ThreadingModel = Both.
HRESULT RegisterClassKeys(const CFactoryTemplate& t, const std::wstring& modulePath)
{
    HKEY classKey = nullptr;
    LONG r = RegCreateKeyExW(HKEY_CLASSES_ROOT, ClassKeyPath(*t.m_ClsID).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &classKey, nullptr);
    if (r != ERROR_SUCCESS)
        return FromWin32(r);
    r = SetString(classKey, nullptr, t.m_Name);
    HKEY server = nullptr;
    // Each later step runs only while r is still a success, so the first error survives to the
    // return while the opened keys are closed on every path.
    if (r == ERROR_SUCCESS)
        r = RegCreateKeyExW(classKey, L"InprocServer32", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &server, nullptr);
    if (r == ERROR_SUCCESS) {
        r = SetString(server, nullptr, modulePath.c_str());
        if (r == ERROR_SUCCESS)
            r = SetString(server, L"ThreadingModel", L"Both");
        RegCloseKey(server);
    }
    RegCloseKey(classKey);
    return FromWin32(r);
}

HRESULT UnregisterClassKeys(REFCLSID clsid)
{
    // Deleting the tree takes InprocServer32 along with the class key. A key that is already gone
    // gives S_OK, so unregistering twice succeeds.
    const HRESULT hr = FromWin32(RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKeyPath(clsid).c_str()));
    return hr == kFileNotFound ? S_OK : hr;
}

// One of the two mapper interfaces, whichever could be created.
struct Mapper {
    IFilterMapper2* pFM2 = nullptr;
    IFilterMapper* pFM = nullptr;

    HRESULT Create()
    {
        HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                      reinterpret_cast<void**>(&pFM2));
        if (SUCCEEDED(hr))
            return hr;
        // A null pFM2 is what Unregister and Register test to choose the older interface.
        pFM2 = nullptr;
        hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                              reinterpret_cast<void**>(&pFM));
        if (FAILED(hr))
            pFM = nullptr;
        return hr;
    }
    ~Mapper()
    {
        SafeRelease(pFM2);
        SafeRelease(pFM);
    }

    // Needs a successful Create: with both pointers null the call would go through a null pFM. The
    // category is the one Register uses, so the record removed is the one written there.
    HRESULT Unregister(REFCLSID clsid)
    {
        const HRESULT hr = pFM2 ? pFM2->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, clsid)
                                : pFM->UnregisterFilter(clsid);
        return hr == kFileNotFound ? S_OK : hr;
    }

    HRESULT Register(REFCLSID clsid, const AMOVIESETUP_FILTER& setup)
    {
        if (pFM2) {
            REGFILTER2 rf2{};
            // Version 1 selects the cPins and rgPins form of the record, which takes the
            // AMOVIESETUP_PIN array as it is.
            rf2.dwVersion = 1;
            rf2.dwMerit = setup.dwMerit;
            rf2.cPins = setup.nPins;
            rf2.rgPins = setup.lpPin;
            return pFM2->RegisterFilter(clsid, setup.strName, nullptr, &CLSID_LegacyAmFilterCategory, nullptr, &rf2);
        }
        // The older mapper takes the record piece by piece.
        HRESULT hr = pFM->RegisterFilter(clsid, setup.strName, setup.dwMerit);
        // The filter comes before its pins and a pin before its types, because each call refers to
        // what the previous one created. Two pins with two and one types make 1 + 2 + 3 = 6 calls,
        // and the first failure stops both loops.
        for (UINT i = 0; SUCCEEDED(hr) && i < setup.nPins; ++i) {
            const AMOVIESETUP_PIN& pin = setup.lpPin[i];
            hr = pFM->RegisterPin(clsid, pin.strName, pin.bRendered, pin.bOutput, pin.bZero, pin.bMany,
                                  pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : CLSID_NULL,
                                  pin.strConnectsToPin);
            for (UINT t = 0; SUCCEEDED(hr) && t < pin.nMediaTypes; ++t) {
                const AMOVIESETUP_MEDIATYPE& type = pin.lpMediaType[t];
                hr = pFM->RegisterPinType(clsid, pin.strName, type.clsMajorType ? *type.clsMajorType : GUID_NULL,
                                          type.clsMinorType ? *type.clsMinorType : GUID_NULL);
            }
        }
        return hr;
    }
};

// The class a setup record describes: its own identifier, else the template's.
const CLSID& FilterClass(const CFactoryTemplate& t)
{
    // The class keys use m_ClsID regardless, so a filter record may be filed under a different
    // identifier from its class key.
    const AMOVIESETUP_FILTER* setup = t.m_pAMovieSetup_Filter;
    return setup && setup->clsID ? *setup->clsID : *t.m_ClsID;
}

#if !defined(_WIN32)
// The file mapped at an address, from /proc/self/maps ("start-end perms offset dev inode path").
std::string MappedFileOf(const void* address)
{
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        // The end address is exclusive: a line starting "1000-3000" holds 0x1000 up to 0x2fff.
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2 || target < start || target >= end)
            continue;
        // No field before the path contains a slash, so the first one starts it. A mapping without
        // a file gives an empty string.
        const std::size_t slash = line.find('/');
        return slash == std::string::npos ? std::string() : line.substr(slash);
    }
    return {};
}
#endif  // !_WIN32

}  // namespace

HRESULT AMovieDllRegisterServer2(BOOL bRegister, const CFactoryTemplate* pTemplates, int cTemplates,
                                 LPCWSTR pModulePath)
{
    if (cTemplates < 0 || (cTemplates > 0 && !pTemplates))
        return E_INVALIDARG;
    // Checked for the whole table up front, so a null identifier in the last entry is refused
    // before the first one has changed the registry.
    for (int i = 0; i < cTemplates; ++i)
        if (!pTemplates[i].m_ClsID)
            return E_INVALIDARG;

    // 1. The module's own path.
    const std::wstring modulePath =
        pModulePath ? std::wstring(pModulePath)
                    : ModulePathOf(reinterpret_cast<const void*>(&AMovieDllRegisterServer2));
    // Only registering stores the path; unregistering goes on without it.
    if (bRegister && modulePath.empty())
        return E_FAIL;

#if !defined(_WIN32)
    // All the changes reach the registry file in one write.
    CRegistryBatch batch;
#endif
    HRESULT hr = S_OK;
    // 2. The COM class keys.
    if (bRegister) {
        for (int i = 0; i < cTemplates; ++i)
            if (FAILED(hr = RegisterClassKeys(pTemplates[i], modulePath)))
                return hr;
    }

    // 3. The filter mapper.
    Mapper mapper;
    if (FAILED(hr = mapper.Create()))
        return hr;

    // 4. The filter records (and, when unregistering, the class keys after them).
    hr = S_OK;
    for (int i = 0; i < cTemplates && SUCCEEDED(hr); ++i) {
        const CFactoryTemplate& t = pTemplates[i];
        if (t.m_pAMovieSetup_Filter) {
            const CLSID& clsid = FilterClass(t);
            // The old record goes first even when registering, so that its pins and types do not
            // linger beside the new ones. A missing record counts as success, which lets a first
            // registration through.
            hr = mapper.Unregister(clsid);
            if (bRegister && SUCCEEDED(hr)) {
                hr = mapper.Register(clsid, *t.m_pAMovieSetup_Filter);
                // Left as a failure, this result would end the loop and skip the remaining
                // templates.
                if (hr == kFileNotFound)
                    hr = S_OK;
            }
        }
        // Reached only once the filter record is gone; if its removal failed, the class key stays.
        if (!bRegister && SUCCEEDED(hr))
            hr = UnregisterClassKeys(*t.m_ClsID);
    }
    // 5. The mapper is released on leaving.
#if !defined(_WIN32)
    const LONG written = batch.Commit();
    // The commit also runs after a failed loop, but its own error is reported only when there was
    // no earlier one.
    if (SUCCEEDED(hr) && written != ERROR_SUCCESS)
        hr = HRESULT_FROM_WIN32(written);
#endif
    return hr;
}

std::wstring ModulePathOf(const void* pAddressInModule)
{
#if defined(_WIN32)
    HMODULE module = nullptr;
    // The flags make the second argument an address instead of a name and leave the module's
    // reference count alone, so there is no handle to free.
    if (!pAddressInModule ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(pAddressInModule), &module))
        return {};
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        // A truncated path returns the full buffer size, so only a smaller count proves that it
        // fitted. The buffer grows from 260 to 520, 1040 and so on.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
#else
    Dl_info info{};
    if (!pAddressInModule || dladdr(pAddressInModule, &info) == 0 || !info.dli_fname)
        return {};
    std::string candidate = info.dli_fname;
    // The main program is named as it was started, perhaps relative to a folder
    // since left; the process's own mapping list names every file absolutely.
    if (candidate.empty() || candidate.front() != '/')
        candidate = MappedFileOf(pAddressInModule);
    if (candidate.empty())
        return {};
    // With a null buffer realpath allocates the result, which is copied before it is freed. It
    // fails for a file that no longer exists, and the path is then empty.
    char* real = realpath(candidate.c_str(), nullptr);
    if (!real)
        return {};
    const std::string path = real;
    std::free(real);
    return RegUtf8ToWide(path);
#endif  // _WIN32
}
