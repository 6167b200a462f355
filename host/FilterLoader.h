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

// The first of MpegSplitterModulePaths(preferred) that is a file, as an absolute
// path: the program's own module. Empty when there is none.
std::string FindMpegSplitterModule(const std::string& preferred = std::string());

// Creates the splitter and returns its IBaseFilter with one reference.
//
// From the program's own module first: the first of
// MpegSplitterModulePaths(preferred) that exists and loads. Only when there is none
// (no file, or none loads as a module), through CoCreateInstance and the
// registered module (HKEY_CLASSES_ROOT "CLSID\{clsid}\InprocServer32" in the
// registry file). So a module registered by another build or installation never
// shadows the program's own. The module stays loaded for the life of the process.
//
// *pModuleUsed (may be null) gets the absolute path of the module that made the
// filter, or stays untouched on failure. On failure *pTried (may be null) names
// every place tried and what happened there, for the user:
//   "/opt/bin/mpegsplit_filter.so: not found; ...; registry: the class is not registered"
// Results: S_OK; E_POINTER for a null ppFilter; CO_E_DLLNOTFOUND when no module
// file was found anywhere; CO_E_ERRORINDLL when a file was found but is no module
// of this kind; a failure of a module's class factory as it comes; the registry's
// failure, before any module is tried, when it cannot be read (it is named to the
// user rather than passed over).
HRESULT CreateMpegSplitter(IBaseFilter** ppFilter, std::wstring* pModuleUsed,
                           const std::string& preferred = std::string(), std::string* pTried = nullptr);

// One line for the user when the splitter's class is registered to another file
// than the module used (pModuleUsed of CreateMpegSplitter, UTF-8): that
// registration was passed over. Empty when the class is not registered, the
// registry cannot be read, or the registered file is the one used.
std::string RegisteredModuleNote(const std::string& used);

// The splitter from one module file at path (absolute), through the process's
// module loader (GetClassObjectOfInprocServer) and the class factory. Its results,
// with the loader's reason in *pWhy (may be null); else the class factory's result.
HRESULT CreateMpegSplitterFromModule(const std::string& path, IBaseFilter** ppFilter, std::string* pWhy = nullptr);

// Calls an exported entry point without arguments of the module at path
// (absolute), loaded through the same loader: DllRegisterServer or
// DllUnregisterServer. The loader's results; CO_E_ERRORINDLL when the module lacks
// the entry (*pWhy, may be null, gets the reason); else the entry's result.
HRESULT CallMpegSplitterModuleEntry(const std::string& path, const char* entry, std::string* pWhy = nullptr);
