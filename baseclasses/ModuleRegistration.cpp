// Module registration and unregistration.
#include "baseclasses/ModuleRegistration.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "winapi/runtime/CoCreateInstance.h"
#include "winapi/runtime/FilterMapper.h"
#include "winapi/Registry.h"

namespace {

HRESULT FromWin32(LONG r) { return r == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(r); }

constexpr HRESULT kFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

LONG SetString(HKEY k, LPCWSTR name, LPCWSTR text)
{
    const std::vector<BYTE> data = RegStringData(text ? text : L"");
    return RegSetValueExW(k, name, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
}

std::wstring ClassKeyPath(REFCLSID clsid) { return L"CLSID\\" + GuidToString(clsid); }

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

    HRESULT Unregister(REFCLSID clsid)
    {
        const HRESULT hr = pFM2 ? pFM2->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, clsid)
                                : pFM->UnregisterFilter(clsid);
        return hr == kFileNotFound ? S_OK : hr;
    }

    HRESULT Register(REFCLSID clsid, const AMOVIESETUP_FILTER& setup)
    {
        if (pFM2) {
            const REGFILTER2 rf2{1, setup.dwMerit, setup.nPins, setup.lpPin};
            return pFM2->RegisterFilter(clsid, setup.strName, nullptr, &CLSID_LegacyAmFilterCategory, nullptr, &rf2);
        }
        // The older mapper takes the record piece by piece.
        HRESULT hr = pFM->RegisterFilter(clsid, setup.strName, setup.dwMerit);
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
    const AMOVIESETUP_FILTER* setup = t.m_pAMovieSetup_Filter;
    return setup && setup->clsID ? *setup->clsID : *t.m_ClsID;
}

// The file mapped at an address, from /proc/self/maps ("start-end perms offset dev inode path").
std::string MappedFileOf(const void* address)
{
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2 || target < start || target >= end)
            continue;
        const std::size_t slash = line.find('/');
        return slash == std::string::npos ? std::string() : line.substr(slash);
    }
    return {};
}

}  // namespace

HRESULT AMovieDllRegisterServer2(BOOL bRegister, const CFactoryTemplate* pTemplates, int cTemplates,
                                 LPCWSTR pModulePath)
{
    if (cTemplates < 0 || (cTemplates > 0 && !pTemplates))
        return E_INVALIDARG;
    for (int i = 0; i < cTemplates; ++i)
        if (!pTemplates[i].m_ClsID)
            return E_INVALIDARG;

    // 1. The module's own path.
    const std::wstring modulePath =
        pModulePath ? std::wstring(pModulePath)
                    : ModulePathOf(reinterpret_cast<const void*>(&AMovieDllRegisterServer2));
    if (bRegister && modulePath.empty())
        return E_FAIL;

    // All the changes reach the registry file in one write.
    CRegistryBatch batch;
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
            hr = mapper.Unregister(clsid);
            if (bRegister && SUCCEEDED(hr)) {
                hr = mapper.Register(clsid, *t.m_pAMovieSetup_Filter);
                if (hr == kFileNotFound)
                    hr = S_OK;
            }
        }
        if (!bRegister && SUCCEEDED(hr))
            hr = UnregisterClassKeys(*t.m_ClsID);
    }
    // 5. The mapper is released on leaving.
    const LONG written = batch.Commit();
    if (SUCCEEDED(hr) && written != ERROR_SUCCESS)
        hr = HRESULT_FROM_WIN32(written);
    return hr;
}

std::wstring ModulePathOf(const void* pAddressInModule)
{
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
    char* real = realpath(candidate.c_str(), nullptr);
    if (!real)
        return {};
    const std::string path = real;
    std::free(real);
    return RegUtf8ToWide(path);
}
