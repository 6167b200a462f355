// Creation of the MPEG splitter filter from its loadable module, as a host
// application does it.
#pragma once

#include <string>

#include "winapi/Interfaces.h"

// The file name of the splitter's module.
inline constexpr const char* MPEG_SPLITTER_MODULE_FILE = "mpegsplit_filter.so";

// Creates the splitter and returns its IBaseFilter with one reference.
//
// When the filter's class is registered (HKEY_CLASSES_ROOT
// "CLSID\{clsid}\InprocServer32" in the registry file), through CoCreateInstance
// and the registered module. When it is not, or the registered file is missing
// or will not load as a module, from the module beside the program ("<folder of
// /proc/self/exe>/mpegsplit_filter.so"), then from the one this build made. The
// module stays loaded for the life of the process.
//
// *pModuleUsed (pModuleUsed may be null) gets the absolute path of the module
// that made the filter, or stays untouched on failure.
// Results: S_OK; E_POINTER for a null ppFilter; CO_E_DLLNOTFOUND when no module
// file was found anywhere; CO_E_ERRORINDLL when a file was found but is no module
// of this kind; a failure of the registered module's class factory as it comes.
// After a fallback that also failed, the failure of the registered class.
HRESULT CreateMpegSplitter(IBaseFilter** ppFilter, std::wstring* pModuleUsed);

// The splitter from one module file at path, through its DllGetClassObject and
// class factory; the module stays loaded for the life of the process (the objects
// it made may outlive any scope). CO_E_ERRORINDLL when the file does not load as a
// module or lacks the entry point; else the class factory's result.
HRESULT CreateMpegSplitterFromModule(const std::string& path, IBaseFilter** ppFilter);
