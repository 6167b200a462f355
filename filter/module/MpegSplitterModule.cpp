// The in-process server module of the MPEG splitter. It carries its own copy of
// the system (linked statically) and exports only the four entry points below;
// everything else stays inside the module, so the object and lock counts that
// DllCanUnloadNow reads are the module's own.
#include <string>

#include "filter/MpegSplitterSetup.h"
#include "baseclasses/ClassFactory.h"
#include "baseclasses/ModuleRegistration.h"

namespace {

void RunInitRoutines(BOOL bLoading)
{
    for (int i = 0; i < g_cTemplates; ++i)
        if (g_Templates[i].m_lpfnInit)
            g_Templates[i].m_lpfnInit(bLoading, g_Templates[i].m_ClsID);
}

// Load and unload hooks, as a module entry point gets them on process attach
// and detach.
__attribute__((constructor)) void OnModuleLoad() { RunInitRoutines(TRUE); }
__attribute__((destructor)) void OnModuleUnload() { RunInitRoutines(FALSE); }

}  // namespace

// The system calls them with its COM calling convention (__stdcall on
// 32-bit Windows).
extern "C" {

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow();
__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer();
__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer();

// A class factory for the splitter's class identifier (CLASS_E_CLASSNOTAVAILABLE
// for any other); only IID_IUnknown and IID_IClassFactory (else E_NOINTERFACE).
HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    return DllGetClassObjectFromTemplates(g_Templates, g_cTemplates, rclsid, riid, ppv);
}

// S_OK only when no class factory is locked and no object of the module lives.
HRESULT STDMETHODCALLTYPE DllCanUnloadNow()
{
    return DllCanUnloadNowFromTemplates();
}

// The class key with "InprocServer32" naming this module's file, and the filter
// record through the filter mapper.
HRESULT STDMETHODCALLTYPE DllRegisterServer()
{
    const std::wstring path = ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
    if (path.empty())
        return E_FAIL;
    return AMovieDllRegisterServer2(TRUE, g_Templates, g_cTemplates, path.c_str());
}

// The filter record and the class key go; what was never registered counts as
// removed.
HRESULT STDMETHODCALLTYPE DllUnregisterServer()
{
    const std::wstring path = ModulePathOf(reinterpret_cast<const void*>(&DllUnregisterServer));
    return AMovieDllRegisterServer2(FALSE, g_Templates, g_cTemplates, path.empty() ? nullptr : path.c_str());
}

}  // extern "C"
