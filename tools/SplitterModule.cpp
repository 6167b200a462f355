/*
 * Prints the registered-module note as a warning; both functions go through one atomic flag, so a
 * process warns at most once.
 */
#include "tools/SplitterModule.h"

#include <atomic>

#include "host/FilterLoader.h"
#include "tools/Commands.h"

void WarnOnceOfRegisteredModule(const std::string& note)
{
    static std::atomic<bool> s_warned{false};
    // Testing for empty first leaves the flag unset for a later, real note.
    if (note.empty() || s_warned.exchange(true))
        return;
    ReportError(std::string(), "warning: " + note);
}

void WarnOnceIfRegisteredModuleDiffers(const std::string& used)
{
    WarnOnceOfRegisteredModule(RegisteredModuleNote(used));
}
