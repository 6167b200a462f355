// One-line messages for the user on stderr.
#include <cstdio>
#include <string>

#include "tools/Commands.h"

// Pass S_OK when there is no code to show: the parenthesis is then left out, as an empty subject
// is with its colon.
void ReportError(const std::string& subject, const std::string& reason, HRESULT hr)
{
    std::string line = "mpegsplit: ";
    if (!subject.empty())
        line += subject + ": ";
    line += reason;
    if (hr != S_OK) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
        const char* name = HResultName(hr);
        // With a known name this gives " (E_FAIL 0x80004005)", otherwise the code alone.
        line += std::string(" (") + (name ? std::string(name) + " " : std::string()) + code + ")";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

int ReportUsage(const std::string& reason)
{
    std::fprintf(stderr, "mpegsplit: %s\n", reason.c_str());
    return kExitUsage;
}
