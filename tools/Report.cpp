// One-line messages for the user on stderr.
#include <cstdio>
#include <string>

#include "tools/Commands.h"
#include "winapi/HResultText.h"

void ReportError(const std::string& subject, const std::string& reason, HRESULT hr)
{
    std::string line = "mpegsplit: ";
    if (!subject.empty())
        line += subject + ": ";
    line += reason;
    if (hr != S_OK) {
        // The meaning is told once: a reason that ends with it keeps the code alone.
        HResultText text = DescribeHResult(hr);
        const std::string tail = ": " + text.meaning;
        if (!text.meaning.empty() && reason.size() >= tail.size() &&
            reason.compare(reason.size() - tail.size(), tail.size(), tail) == 0)
            text.meaning.clear();
        line += " (" + text.Line() + ")";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

void ReportError(const std::string& subject, const CommandError& error)
{
    ReportError(subject, error.reason, error.hr);
}

int ReportUsage(const std::string& reason)
{
    std::fprintf(stderr, "mpegsplit: %s\n", reason.c_str());
    return kExitUsage;
}
