#include "host/FilterLoader.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "filter/MpegSplitterSetup.h"
#include "winapi/runtime/CoCreateInstance.h"
#include "winapi/Registry.h"

namespace {

// Results of the registered road after which another module is worth trying:
// the class is not registered, or its file is missing or is not a module.
bool WorthFallingBack(HRESULT hr)
{
    return hr == REGDB_E_CLASSNOTREG || hr == CO_E_DLLNOTFOUND || hr == CO_E_ERRORINDLL;
}

std::string ProgramFolder()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return {};
    const std::string exe(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// Where an unregistered module is looked for, in order.
std::vector<std::string> FallbackModulePaths()
{
    std::vector<std::string> paths;
    const std::string folder = ProgramFolder();
    if (!folder.empty())
        paths.push_back(folder + "/" + MPEG_SPLITTER_MODULE_FILE);
#ifdef MPEGSPLIT_FILTER_MODULE_PATH
    paths.emplace_back(MPEGSPLIT_FILTER_MODULE_PATH);
#endif
    return paths;
}

bool IsRegularFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string AbsolutePath(const std::string& path)
{
    char* real = realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    const std::string result = real;
    std::free(real);
    return result;
}

}  // namespace

HRESULT CreateMpegSplitter(IBaseFilter** ppFilter, std::wstring* pModuleUsed)
{
    if (!ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;

    std::string registered;
    HRESULT hrRegistered = InprocServerPathOf(CLSID_MpegSplitter, &registered);
    if (SUCCEEDED(hrRegistered)) {
        hrRegistered = CoCreateInstance(CLSID_MpegSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                        reinterpret_cast<void**>(ppFilter));
        if (SUCCEEDED(hrRegistered)) {
            if (pModuleUsed)
                *pModuleUsed = RegUtf8ToWide(registered);
            return hrRegistered;
        }
        *ppFilter = nullptr;
    }
    if (!WorthFallingBack(hrRegistered))
        return hrRegistered;

    HRESULT hr = CO_E_DLLNOTFOUND;
    for (const std::string& path : FallbackModulePaths()) {
        if (!IsRegularFile(path))
            continue;
        const std::string absolute = AbsolutePath(path);
        hr = CreateMpegSplitterFromModule(absolute, ppFilter);
        if (SUCCEEDED(hr)) {
            if (pModuleUsed)
                *pModuleUsed = RegUtf8ToWide(absolute);
            return hr;
        }
        *ppFilter = nullptr;
        // A module that made no filter is an answer worth reporting; a file that
        // is no module lets the next one be tried.
        if (hr != CO_E_ERRORINDLL)
            return hr;
    }
    return hrRegistered == REGDB_E_CLASSNOTREG ? hr : hrRegistered;
}

HRESULT CreateMpegSplitterFromModule(const std::string& path, IBaseFilter** ppFilter)
{
    if (!ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return CO_E_ERRORINDLL;
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module, "DllGetClassObject"));
    if (!getClassObject)
        return CO_E_ERRORINDLL;
    IClassFactory* pFactory = nullptr;
    HRESULT hr = getClassObject(CLSID_MpegSplitter, IID_IClassFactory, reinterpret_cast<void**>(&pFactory));
    if (FAILED(hr))
        return hr;
    if (!pFactory)
        return E_UNEXPECTED;
    hr = pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
    pFactory->Release();
    return hr;
}
