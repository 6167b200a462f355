/*
 * Builds the printable parts of an HRESULT from two lookups, for its name and its description; a
 * null from either leaves that field empty, and Line leaves it out.
 */
#include "winapi/HResultText.h"

#include <cstdio>

std::string HResultCode(HRESULT hr)
{
    // Ten characters and the terminator.
    char buf[11];
    std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

HResultText DescribeHResult(HRESULT hr)
{
    HResultText text;
    if (const char* name = HResultName(hr))
        text.name = name;
    text.code = HResultCode(hr);
    if (const char* meaning = HResultDescription(hr))
        text.meaning = meaning;
    return text;
}

std::string HResultText::Line() const
{
    std::string line = name.empty() ? code : name + " " + code;
    if (!meaning.empty())
        line += ": " + meaning;
    return line;
}
