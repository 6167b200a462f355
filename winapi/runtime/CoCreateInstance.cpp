// Object creation: the built-in filter mapper, or a module's class factory.
#include "winapi/runtime/CoCreateInstance.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "winapi/runtime/FilterMapper.h"
#include "winapi/Registry.h"

namespace {

// Modules loaded so far, by path; never unloaded, since objects they made may live on.
std::mutex g_modulesLock;
// Guarded by g_modulesLock. Holds successful loads only, so a path that failed is tried afresh on
// the next request.
std::map<std::string, void*> g_modules;

// Uses the non-delegating methods because, with an outer object, the ordinary ones would act on
// the outer object's count and interfaces. On success the query's own reference is the one left to
// the caller.
HRESULT CreateBuiltIn(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv)
{
    HRESULT hr = S_OK;
    CUnknown* p = CFilterMapper::CreateInstance(pUnkOuter, &hr);
    if (!p)
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    // The reference held across the query deletes the object when the query fails.
    p->NonDelegatingAddRef();
    hr = p->NonDelegatingQueryInterface(riid, ppv);
    p->NonDelegatingRelease();
    return hr;
}

HRESULT LoadModule(const std::string& path, void** handle)
{
    // A relative path would be searched for; only the registered file itself is loaded.
    if (path.empty() || path.front() != '/')
        return CO_E_DLLNOTFOUND;
    // Held across dlopen as well, so two threads asking for the same new path produce one load and
    // one entry.
    std::lock_guard<std::mutex> lock(g_modulesLock);
    auto it = g_modules.find(path);
    if (it != g_modules.end()) {
        *handle = it->second;
        return S_OK;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return CO_E_DLLNOTFOUND;
    // RTLD_NOW makes unresolved symbols fail here rather than in a later call. RTLD_LOCAL keeps a
    // module's symbols from resolving those of modules loaded later.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h)
        return CO_E_ERRORINDLL;
    g_modules.emplace(path, h);
    *handle = h;
    return S_OK;
}

}  // namespace

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // An outer object must first obtain the inner object's own IUnknown, through which it controls
    // the inner lifetime.
    if (pUnkOuter && riid != IID_IUnknown)
        return CLASS_E_NOAGGREGATION;
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;
    if (rclsid == CLSID_FilterMapper2 || rclsid == CLSID_FilterMapper)
        return CreateBuiltIn(pUnkOuter, riid, ppv);

    std::string path;
    HRESULT hr = InprocServerPathOf(rclsid, &path);
    if (FAILED(hr))
        return hr;
    void* module = nullptr;
    if (FAILED(hr = LoadModule(path, &module)))
        return hr;
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module, "DllGetClassObject"));
    if (!getClassObject)
        return CO_E_ERRORINDLL;
    IClassFactory* factory = nullptr;
    hr = getClassObject(rclsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    // Guards the call below against a module that reports success without supplying a factory.
    if (!factory)
        return E_UNEXPECTED;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory is released whether or not creation succeeded; hr already holds the outcome.
    factory->Release();
    return hr;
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
