/*
 * Finds the splitter module on disk and opens it with dlopen. Load must succeed before Symbol can
 * return anything but null.
 */
#include "tools/SplitterModule.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "host/FilterLoader.h"

namespace fs = std::filesystem;

std::vector<std::string> SplitterModuleCandidates() { return MpegSplitterModulePaths(); }

std::string FindSplitterModule()
{
    for (const std::string& candidate : SplitterModuleCandidates()) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            const fs::path canonical = fs::canonical(candidate, ec);
            // If the path cannot be resolved, the candidate is returned as listed.
            return ec ? candidate : canonical.string();
        }
    }
    return std::string();
}

std::string CSplitterModule::Load(const std::string& path)
{
    // Clears any older error, so the text fetched after a failed dlopen belongs to that call.
    dlerror();
    m_hModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_hModule) {
        const char* why = dlerror();
        return why ? why : "the module does not load";
    }
    m_path = path;
    return std::string();
}

void* CSplitterModule::Symbol(const char* name) const { return m_hModule ? dlsym(m_hModule, name) : nullptr; }
