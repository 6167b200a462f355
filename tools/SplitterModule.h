// Loading the splitter module (mpegsplit_filter.so) for registration: the
// command finds it where the host loader looks (MpegSplitterModulePaths).
#pragma once

#include <string>
#include <vector>

// The places looked at, in order.
std::vector<std::string> SplitterModuleCandidates();
// The first candidate that exists; empty when none does.
std::string FindSplitterModule();

// A module loaded for the life of the process (objects it made may outlive any
// scope, so it is never unloaded).
class CSplitterModule {
public:
    // Empty on success, else the loader's reason.
    std::string Load(const std::string& path);
    // Null when the module does not export the name.
    void* Symbol(const char* name) const;
    const std::string& Path() const { return m_path; }

private:
    void* m_hModule = nullptr;
    std::string m_path;
};
