// Registration of an in-process server module: the COM class keys of each factory
// template and, through the filter mapper, the filter record of its setup data.
#pragma once

#include <string>

#include "baseclasses/ClassFactory.h"

// bRegister TRUE: for each template writes HKEY_CLASSES_ROOT "CLSID\{clsid}" (the
// template name as default value) with "InprocServer32" (the module path as default
// value, "ThreadingModel"="Both"); then, through the filter mapper, replaces the
// filter record of each template that has setup data. bRegister FALSE: removes each
// filter record and then the class key with all its subkeys. A record or key that is
// not there counts as removed. pModulePath null: the module this function is
// linked into. Returns the first failure (registry errors as HRESULT_FROM_WIN32).
HRESULT AMovieDllRegisterServer2(BOOL bRegister, const CFactoryTemplate* pTemplates, int cTemplates,
                                 LPCWSTR pModulePath = nullptr);

// Absolute path, links resolved, of the module (shared object or program) that
// holds the address; empty when it cannot be found.
std::wstring ModulePathOf(const void* pAddressInModule);
