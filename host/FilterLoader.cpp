/*
 * Finds a loadable module for the splitter and has its class factory make the filter.
 * CreateMpegSplitter reads the registration first, then walks the candidate paths in order, and
 * turns to CoCreateInstance only when no candidate loaded as a module. Each step that fails adds
 * its place and reason to one text, which the caller receives if the whole call fails. The path
 * helpers resolve links, so that files are compared and reported by their real location.
 */
#include "host/FilterLoader.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "filter/MpegSplitterSetup.h"
#include "host/ComPtr.h"
#include "winapi/HResultText.h"
#include "winapi/Registry.h"
#include "winapi/runtime/CoCreateInstance.h"

namespace {

std::string FolderOf(const std::string& path)
{
    // "/opt/bin/tool" gives "/opt/bin"; a name without a slash gives an empty string, which
    // callers take as no folder.
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string ProgramPath()
{
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure gives an empty string.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// The folder of the shared object that holds this code, when that is not the
// program itself (a host that links the host library into a plug-in).
std::string ImageFolder()
{
    Dl_info info{};
    // The address of a function defined here makes dladdr report the object this code was linked
    // into.
    if (dladdr(reinterpret_cast<void*>(&FolderOf), &info) == 0 || !info.dli_fname || !*info.dli_fname)
        return {};
    char* real = realpath(info.dli_fname, nullptr);
    if (!real)
        return {};
    const std::string image = real;
    std::free(real);
    // Both paths have their links resolved by now, so comparing the text is enough to tell whether
    // the object is the program itself.
    return image == ProgramPath() ? std::string() : FolderOf(image);
}

bool IsRegularFile(const std::string& path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a module file counts as a file.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string AbsolutePath(const std::string& path)
{
    char* real = realpath(path.c_str(), nullptr);
    // A path that cannot be resolved, such as one that does not exist, comes back as given.
    if (!real)
        return path;
    const std::string result = real;
    std::free(real);
    return result;
}

void AddTried(std::string* pTried, const std::string& place, const std::string& what)
{
    if (!pTried)
        return;
    if (!pTried->empty())
        *pTried += "; ";
    *pTried += place + ": " + what;
}

}  // namespace

#ifndef MPEGSPLIT_MODULE_RELDIR
#define MPEGSPLIT_MODULE_RELDIR "../lib/mpegsplit"
#endif

std::vector<std::string> MpegSplitterModulePaths(const std::string& preferred)
{
    std::vector<std::string> paths;
    // Keeps the first place of a repeated path, so the order of preference holds. Only the text is
    // compared: two spellings of one file both stay in the list.
    auto add = [&paths](const std::string& path) {
        for (const std::string& p : paths)
            if (p == path)
                return;
        paths.push_back(path);
    };
    if (!preferred.empty())
        add(preferred);
    if (const char* env = std::getenv("MPEGSPLIT_FILTER_MODULE"); env && *env)
        add(env);
    const std::string program = FolderOf(ProgramPath());
    if (!program.empty()) {
        add(program + "/" + MPEG_SPLITTER_MODULE_FILE);
        // With the default folder, a program in "/opt/bin" gives
        // "/opt/bin/../lib/mpegsplit/mpegsplit_filter.so"; AbsolutePath removes the ".." once the
        // file is known to exist.
        add(program + "/" MPEGSPLIT_MODULE_RELDIR "/" + MPEG_SPLITTER_MODULE_FILE);
    }
    const std::string image = ImageFolder();
    if (!image.empty()) {
        add(image + "/" + MPEG_SPLITTER_MODULE_FILE);
        add(image + "/mpegsplit/" + MPEG_SPLITTER_MODULE_FILE);
    }
#ifdef MPEGSPLIT_MODULE_INSTALLED
    // Where this build's installation puts it, for a program installed elsewhere.
    add(MPEGSPLIT_MODULE_INSTALLED);
#endif
    return paths;
}

std::string FindMpegSplitterModule(const std::string& preferred)
{
    for (const std::string& path : MpegSplitterModulePaths(preferred))
        if (IsRegularFile(path))
            return AbsolutePath(path);
    return std::string();
}

HRESULT CreateMpegSplitter(IBaseFilter** ppFilter, std::wstring* pModuleUsed, const std::string& preferred,
                           std::string* pTried)
{
    if (!ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;
    std::string tried;
    // Only failing exits pass through here, so *pTried is left alone on success.
    auto finish = [&](HRESULT hr) {
        if (pTried)
            *pTried = tried;
        return hr;
    };

    std::string registered;
    // The result is kept for later: a class that is not registered does not stop the search, but
    // it rules out the fallback after the loop.
    const HRESULT hrRegistry = InprocServerPathOf(CLSID_MpegSplitter, &registered);
    // A registry that cannot be read is told, not passed over: the splitter reads
    // its settings from it too.
    if (FAILED(hrRegistry) && hrRegistry != REGDB_E_CLASSNOTREG) {
        AddTried(&tried, "registry", DescribeHResult(hrRegistry).Line());
        return finish(hrRegistry);
    }

    // The program's own module first: a registration left by another build or
    // installation must not take its place.
    HRESULT hrOwn = CO_E_DLLNOTFOUND;
    // hrOwn keeps CO_E_DLLNOTFOUND while no candidate is a file, and becomes CO_E_ERRORINDLL once
    // one was found that is no module. If the class is not registered either, that value is the
    // result.
    for (const std::string& path : MpegSplitterModulePaths(preferred)) {
        if (!IsRegularFile(path)) {
            AddTried(&tried, path, "not found");
            continue;
        }
        const std::string absolute = AbsolutePath(path);
        std::string why;
        hrOwn = CreateMpegSplitterFromModule(absolute, ppFilter, &why);
        if (SUCCEEDED(hrOwn)) {
            if (pModuleUsed)
                *pModuleUsed = RegUtf8ToWide(absolute);
            return hrOwn;
        }
        *ppFilter = nullptr;
        AddTried(&tried, absolute, why.empty() ? DescribeHResult(hrOwn).Line() : why);
        // A module that made no filter is an answer worth reporting; a file that
        // is no module lets the next one be tried.
        if (hrOwn != CO_E_ERRORINDLL)
            return finish(hrOwn);
    }

    // No module of its own: the registered one, as any host of the class.
    if (FAILED(hrRegistry)) {
        AddTried(&tried, "registry", "the class is not registered");
        return finish(hrOwn);
    }
    const HRESULT hr = CoCreateInstance(CLSID_MpegSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                        reinterpret_cast<void**>(ppFilter));
    if (SUCCEEDED(hr)) {
        if (pModuleUsed)
            *pModuleUsed = RegUtf8ToWide(registered);
        return hr;
    }
    *ppFilter = nullptr;
    AddTried(&tried, "registered module " + registered, DescribeHResult(hr).Line());
    return finish(hr);
}

std::string RegisteredModuleNote(const std::string& used)
{
    std::string registered;
    // The order of the tests matters: registered is compared only after the lookup has filled it.
    // Both sides are resolved, so a link to the module in use raises no note.
    if (used.empty() || FAILED(InprocServerPathOf(CLSID_MpegSplitter, &registered)) ||
        AbsolutePath(registered) == AbsolutePath(used))
        return std::string();
    return "the MPEG splitter's class is registered to another module, " + registered + " (registry " +
           RegistryFilePath() + "); using " + used;
}

HRESULT CreateMpegSplitterFromModule(const std::string& path, IBaseFilter** ppFilter, std::string* pWhy)
{
    if (!ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;
    // The smart pointer releases the factory on every return; the filter carries its own reference
    // to the caller.
    mpegsplit::ComPtr<IClassFactory> pFactory;
    const HRESULT hr =
        GetClassObjectOfInprocServer(path, CLSID_MpegSplitter, IID_IClassFactory, pFactory.put_void(), pWhy);
    if (FAILED(hr))
        return hr;
    // A failure here writes nothing to *pWhy; CreateMpegSplitter describes the HRESULT when that
    // text is empty.
    return pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
}

HRESULT CallMpegSplitterModuleEntry(const std::string& path, const char* entry, std::string* pWhy)
{
    void* module = nullptr;
    HRESULT hr = LoadInprocServer(path, &module, pWhy);
    if (FAILED(hr))
        return hr;
    // The cast fixes the signature: the entry must take no arguments and return an HRESULT, as
    // nothing checks this at run time.
    auto fn = reinterpret_cast<HRESULT (*)()>(InprocServerSymbol(module, entry));
    if (!fn) {
        if (pWhy)
            *pWhy = std::string("the module has no ") + entry;
        return CO_E_ERRORINDLL;
    }
    return fn();
}
