// Object creation: the built-in filter mapper, or a module's class factory; the
// loader of in-process server modules.
#include "winapi/runtime/CoCreateInstance.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "winapi/runtime/FilterMapper.h"
#include "winapi/Registry.h"

namespace {

// Modules loaded so far, by path; never unloaded, since objects they made may live on.
std::mutex g_modulesLock;
// Guarded by g_modulesLock. Holds successful loads only, so a path that failed is tried afresh on
// the next request.
std::map<std::string, void*> g_modules;

}  // namespace

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter && riid != IID_IUnknown)
        return CLASS_E_NOAGGREGATION;
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;
    if (rclsid == CLSID_FilterMapper2 || rclsid == CLSID_FilterMapper)
        return CFilterMapper::CreateInstance(pUnkOuter, riid, ppv);

    std::string path;
    HRESULT hr = InprocServerPathOf(rclsid, &path);
    if (FAILED(hr))
        return hr;
    IClassFactory* factory = nullptr;
    hr = GetClassObjectOfInprocServer(path, rclsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

HRESULT LoadInprocServer(const std::string& path, void** phModule, std::string* pWhy)
{
    *phModule = nullptr;
    auto fail = [pWhy](HRESULT hr, std::string why) {
        if (pWhy)
            *pWhy = std::move(why);
        return hr;
    };
    // A relative path would be searched for; only the named file itself is loaded.
    if (path.empty() || path.front() != '/')
        return fail(CO_E_DLLNOTFOUND, "not an absolute path");
    std::lock_guard<std::mutex> lock(g_modulesLock);
    if (auto it = g_modules.find(path); it != g_modules.end()) {
        *phModule = it->second;
        return S_OK;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(CO_E_DLLNOTFOUND, "not found");
    dlerror();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* why = dlerror();
        return fail(CO_E_ERRORINDLL, std::string("does not load as a module: ") + (why ? why : "unknown reason"));
    }
    g_modules.emplace(path, h);
    *phModule = h;
    return S_OK;
}

void* InprocServerSymbol(void* hModule, const char* name) { return hModule ? dlsym(hModule, name) : nullptr; }

HRESULT GetClassObjectOfInprocServer(const std::string& path, REFCLSID rclsid, REFIID riid, void** ppv,
                                     std::string* pWhy)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    void* module = nullptr;
    HRESULT hr = LoadInprocServer(path, &module, pWhy);
    if (FAILED(hr))
        return hr;
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(InprocServerSymbol(module, "DllGetClassObject"));
    if (!getClassObject) {
        if (pWhy)
            *pWhy = "the module has no DllGetClassObject";
        return CO_E_ERRORINDLL;
    }
    hr = getClassObject(rclsid, riid, ppv);
    if (FAILED(hr)) {
        *ppv = nullptr;
        return hr;
    }
    return *ppv ? hr : E_UNEXPECTED;
}

HRESULT InprocServerPathOf(REFCLSID rclsid, std::string* path)
{
    const std::wstring key = L"CLSID\\" + GuidToString(rclsid) + L"\\InprocServer32";
    HKEY k = nullptr;
    LONG r = RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k);
    if (r == ERROR_FILE_NOT_FOUND)
        return REGDB_E_CLASSNOTREG;
    if (r != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(r);
    // The result is kept until the key is closed, so the handle is released on failure too.
    const HRESULT hr = InprocServerPathOfKey(k, path);
    RegCloseKey(k);
    return hr;
}

HRESULT InprocServerPathOfKey(HKEY k, std::string* path)
{
    DWORD type = 0;
    DWORD cb = 0;
    // The first query fetches only the size in bytes, the second the data. Both can fail, so r is
    // judged once, after them.
    LONG r = RegQueryValueExW(k, nullptr, nullptr, &type, nullptr, &cb);
    std::vector<BYTE> data(cb);
    if (r == ERROR_SUCCESS)
        r = RegQueryValueExW(k, nullptr, nullptr, &type, data.data(), &cb);
    if (r == ERROR_FILE_NOT_FOUND || r == ERROR_KEY_DELETED ||
        (r == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ))
        return REGDB_E_CLASSNOTREG;
    if (r != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(r);
    *path = RegWideToUtf8(RegStringFromData(data.data(), cb));
    return S_OK;
}
