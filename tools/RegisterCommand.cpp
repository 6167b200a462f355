// mpegsplit register / unregister / filters: the module's own registration entry
// points, and the filter mapper's records.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "filter/MpegSplitterSetup.h"
#include "host/FilterLoader.h"
#include "winapi/runtime/CoCreateInstance.h"
#include "winapi/runtime/FilterMapper.h"
#include "winapi/Registry.h"
#include "tools/Commands.h"
#include "tools/JsonText.h"
#include "tools/MediaTypeDescription.h"

using json = nlohmann::ordered_json;

namespace {

// The module that serves a class: the default value of CLSID\{clsid}\InprocServer32.
std::string ModuleOfClass(REFCLSID clsid)
{
    // The key path needs the braces GuidToString puts round the GUID. An empty result covers every
    // failure below, so callers cannot tell a missing key from an unusable value.
    const std::wstring path = L"CLSID\\" + GuidToString(clsid) + L"\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    BYTE data[4096];
    DWORD cb = sizeof(data);
    DWORD type = REG_NONE;
    // The null value name asks for the key's default value. A path that does not fit the 4096
    // bytes makes the query fail, and the class is then shown as having no module.
    const LONG r = RegQueryValueExW(key, nullptr, nullptr, &type, data, &cb);
    // Closed before the result is looked at, so the early return below does not leak the key.
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ)
        return std::string();
    return RegWideToUtf8(RegStringFromData(data, cb));
}

std::string Narrow(const std::wstring& text) { return RegWideToUtf8(text); }

int ReportFiltersError(HRESULT hr)
{
    // When the registry file itself has a problem, its text replaces the general message; the
    // HRESULT is reported either way.
    const std::string problem = RegistryFileProblem();
    ReportError(RegistryFilePath(), problem.empty() ? "cannot read the filter records" : problem, hr);
    return kExitFailure;
}

}  // namespace

// Finds a module, calls its registration entry point and prints the outcome. The earlier
// registration is read before the call, because the message after a successful unregister needs
// the path that the call has removed.
int RunRegister(bool bRegister)
{
    const char* verb = bRegister ? "register" : "unregister";
    // What the class is registered to now: unregistering removes that record,
    // whichever module wrote it.
    std::string registered;
    const bool bWasRegistered = SUCCEEDED(InprocServerPathOf(CLSID_MpegSplitter, &registered));
    // The program's own module; to unregister without one, the registered module.
    std::string path = FindMpegSplitterModule();
    // Only unregistering may fall back like this. Registering needs a module found on its own, and
    // without one the list of places searched is reported.
    if (path.empty() && !bRegister && bWasRegistered)
        path = registered;
    if (path.empty()) {
        std::string looked;
        for (const std::string& candidate : MpegSplitterModulePaths())
            looked += (looked.empty() ? "" : ", ") + candidate;
        ReportError(MPEG_SPLITTER_MODULE_FILE, "module not found (looked at " + looked + ")",
                    HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        return kExitFailure;
    }
    const char* entry = bRegister ? "DllRegisterServer" : "DllUnregisterServer";
    std::string why;
    const HRESULT hr = CallMpegSplitterModuleEntry(path, entry, &why);
    if (FAILED(hr)) {
        // A reason given by the call itself comes first. When it is empty, a problem with the
        // registry file is added if there is one, and otherwise the HRESULT alone explains the
        // failure.
        if (!why.empty()) {
            ReportError(path, "cannot " + std::string(verb) + " the module: " + why, hr);
            return kExitFailure;
        }
        const std::string problem = RegistryFileProblem();
        ReportError(path, std::string("cannot ") + verb + " the module" + (problem.empty() ? "" : ": " + problem),
                    hr);
        return kExitFailure;
    }
    const std::string clsid = GuidToNarrowString(CLSID_MpegSplitter);
    // The last case is a success too: the entry point ran without error although no record was
    // found beforehand, so repeating an unregister exits with kExitSuccess as long as the
    // program's own module is found.
    if (bRegister)
        std::printf("registered %s as %s (registry %s)\n", path.c_str(), clsid.c_str(), RegistryFilePath().c_str());
    else if (bWasRegistered)
        std::printf("unregistered %s, module %s (registry %s)\n", clsid.c_str(), registered.c_str(),
                    RegistryFilePath().c_str());
    else
        std::printf("nothing to unregister: %s was not registered (registry %s)\n", clsid.c_str(),
                    RegistryFilePath().c_str());
    return kExitSuccess;
}

int RunFilters(const FiltersOptions& options)
{
    std::vector<RegisteredFilter> filters;
    const HRESULT hr = ListRegisteredFilters(&filters);
    if (FAILED(hr))
        return ReportFiltersError(hr);

    // Handled before the check for an empty list, so a script still gets an object, with "filters"
    // as an empty array.
    if (options.bJson) {
        json list = json::array();
        for (const RegisteredFilter& f : filters) {
            json pins = json::array();
            for (const RegisteredPin& p : f.pins) {
                json types = json::array();
                for (const RegisteredPinType& t : p.types)
                    types.push_back({{"majortype", ShortGuidName(t.majorType)}, {"subtype", ShortGuidName(t.subType)}});
                // Comparing with FALSE turns the integer BOOL into a JSON true or false. Names go
                // through JsonBytes so that JsonDump can write bytes that are not UTF-8 without
                // loss.
                pins.push_back({{"name", JsonBytes(Narrow(p.name))},
                                {"output", p.bOutput != FALSE},
                                {"rendered", p.bRendered != FALSE},
                                {"zero_allowed", p.bZero != FALSE},
                                {"many", p.bMany != FALSE},
                                {"connects_to_filter", GuidToNarrowString(p.connectsToFilter)},
                                {"connects_to_pin", JsonBytes(Narrow(p.connectsToPin))},
                                {"media_types", types}});
            }
            list.push_back({{"clsid", GuidToNarrowString(f.clsid)},
                            {"name", JsonBytes(Narrow(f.name))},
                            {"merit", f.merit},
                            {"module", JsonBytes(ModuleOfClass(f.clsid))},
                            {"pins", pins}});
        }
        std::printf("%s\n", JsonDump(json{{"registry", JsonBytes(RegistryFilePath())}, {"filters", list}}).c_str());
        return kExitSuccess;
    }

    if (filters.empty()) {
        std::printf("no filters registered (registry %s)\n", RegistryFilePath().c_str());
        return kExitSuccess;
    }
    for (const RegisteredFilter& f : filters) {
        const std::string module = ModuleOfClass(f.clsid);
        // The merit is printed as eight hex digits, so 0x600000 appears as 0x00600000; the JSON
        // form has it as a plain number.
        std::printf("%s  %s  merit 0x%08X\n", GuidToNarrowString(f.clsid).c_str(), Narrow(f.name).c_str(),
                    static_cast<unsigned>(f.merit));
        // The placeholder also appears when the key exists but its default value is not a REG_SZ
        // or could not be read.
        std::printf("    module %s\n", module.empty() ? "(no InprocServer32)" : module.c_str());
        for (const RegisteredPin& p : f.pins) {
            // Builds one line for each pin, with the flags in a fixed order before the colon and
            // the types after it, as in: pin "Out" output, optional, many: Video/MPEG2_VIDEO. A
            // pin without types ends at the colon.
            std::string line = "    pin \"" + Narrow(p.name) + "\" " + (p.bOutput ? "output" : "input");
            if (p.bZero)
                line += ", optional";
            if (p.bMany)
                line += ", many";
            if (p.bRendered)
                line += ", rendered";
            line += ":";
            for (const RegisteredPinType& t : p.types) {
                line += ' ';
                line += ShortGuidName(t.majorType);
                line += '/';
                line += ShortGuidName(t.subType);
            }
            std::printf("%s\n", line.c_str());
        }
    }
    return kExitSuccess;
}
