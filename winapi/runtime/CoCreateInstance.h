// Object creation by class identifier, as COM does for in-process servers.
#pragma once

#include <string>

#include "winapi/Interfaces.h"
#include "winapi/Registry.h"

#if defined(_WIN32)
#include <objbase.h>
#else
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

// The signature of a module's exported DllGetClassObject (looked up with C linkage).
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID rclsid, REFIID riid, void** ppv);

// Creates an object of a class: CLSID_FilterMapper2 and CLSID_FilterMapper are built
// in; any other class is served by the module named in the default value of
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (an absolute path). The module is
// loaded once and stays loaded for the life of the process.
// REGDB_E_CLASSNOTREG: no such class, or CLSCTX_INPROC_SERVER not asked for;
// CO_E_DLLNOTFOUND: the path is not absolute or there is no file;
// CO_E_ERRORINDLL: the module does not load or has no DllGetClassObject;
// CLASS_E_NOAGGREGATION: an outer object with another interface than IID_IUnknown.
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);

// The process's one loader of in-process server modules, used by CoCreateInstance
// and by every host that loads a module it found itself (as LoadLibrary and
// GetProcAddress are on Windows). A module is loaded once per file path and never
// unloaded, since objects it made may outlive any scope.
// CO_E_DLLNOTFOUND: the path is not absolute or names no regular file;
// CO_E_ERRORINDLL: the file does not load as a module.
// *pWhy (may be null) gets the reason of a failure in words.
HRESULT LoadInprocServer(const std::string& path, void** phModule, std::string* pWhy = nullptr);
// An exported symbol of a loaded module (C linkage); null when it is not there.
void* InprocServerSymbol(void* hModule, const char* name);
// The class object of rclsid from the module at path, through its
// DllGetClassObject: LoadInprocServer's results; CO_E_ERRORINDLL when the module
// has no DllGetClassObject; E_UNEXPECTED when it succeeds without an object; else
// DllGetClassObject's result.
HRESULT GetClassObjectOfInprocServer(const std::string& path, REFCLSID rclsid, REFIID riid, void** ppv,
                                     std::string* pWhy = nullptr);

// The module path registered for a class (the default value of its
// InprocServer32 key, as UTF-8). REGDB_E_CLASSNOTREG when the class, the key or a
// string value is missing; a registry failure as HRESULT_FROM_WIN32.
HRESULT InprocServerPathOf(REFCLSID rclsid, std::string* pPath);
// The same read from an open InprocServer32 key. A key deleted while it is read
// (another process unregistering the class) gives REGDB_E_CLASSNOTREG as well,
// so that callers fall back as for a class that is not registered.
HRESULT InprocServerPathOfKey(HKEY hKey, std::string* pPath);
#endif  // _WIN32
