// Creation of the MPEG splitter filter from its loadable module, as a host
// application does it.
#pragma once

#include <string>
#include <vector>

#include "winapi/Interfaces.h"

// The file name of the splitter's module.
inline constexpr const char* MPEG_SPLITTER_MODULE_FILE = "mpegsplit_filter.so";

// The files an unregistered module is looked for at, in order, found or not:
//   preferred, when not empty (a host's own choice);
//   $MPEGSPLIT_FILTER_MODULE, when set;
//   <program folder>/mpegsplit_filter.so (a build folder);
//   <program folder>/<bin to lib>/mpegsplit/mpegsplit_filter.so (an installation:
//     the command in bin/, the module in lib/mpegsplit/);
//   when this code lives in a shared object other than the program, the same
//     module beside that object and in its mpegsplit/ folder;
//   last, <libdir>/mpegsplit/mpegsplit_filter.so of the configured installation
//     prefix (for a program that links the installed libraries from elsewhere).
// The other places are found at run time; no path of the build tree is compiled in.
std::vector<std::string> MpegSplitterModulePaths(const std::string& preferred = std::string());

// Creates the splitter and returns its IBaseFilter with one reference.
//
// When the filter's class is registered (HKEY_CLASSES_ROOT
// "CLSID\{clsid}\InprocServer32" in the registry file), through CoCreateInstance
// and the registered module. When it is not, or the registered file is missing
// or will not load as a module, from the first of MpegSplitterModulePaths
// (preferred) that exists and loads. The module stays loaded for the life of the
// process.
//
// *pModuleUsed (may be null) gets the absolute path of the module that made the
// filter, or stays untouched on failure. On failure *pTried (may be null) names
// every place tried and what happened there, for the user:
//   "registry: class not registered; /opt/bin/mpegsplit_filter.so: not found; ..."
// Results: S_OK; E_POINTER for a null ppFilter; CO_E_DLLNOTFOUND when no module
// file was found anywhere; CO_E_ERRORINDLL when a file was found but is no module
// of this kind; a failure of the registered module's class factory as it comes.
// After a fallback that also failed, the failure of the registered class.
HRESULT CreateMpegSplitter(IBaseFilter** ppFilter, std::wstring* pModuleUsed,
                           const std::string& preferred = std::string(), std::string* pTried = nullptr);

// The splitter from one module file at path, through its DllGetClassObject and
// class factory; the module stays loaded for the life of the process (the objects
// it made may outlive any scope). CO_E_ERRORINDLL when the file does not load as a
// module or lacks the entry point (*pWhy, may be null, gets the loader's reason);
// else the class factory's result.
HRESULT CreateMpegSplitterFromModule(const std::string& path, IBaseFilter** ppFilter, std::string* pWhy = nullptr);
