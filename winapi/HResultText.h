// What an HRESULT tells a person: its symbolic name, its code and its meaning,
// from the one table of known results. Every error line and JSON error that
// names a result is written from this, so that no two places spell it apart.
#pragma once

#include <string>

#include "winapi/WinTypes.h"

struct HResultText {
    std::string name;     // "E_OUTOFMEMORY"; empty for a code the table does not know
    std::string code;     // "0x8007000E"
    std::string meaning;  // "out of memory"; empty for a code the table does not know

    // The name, or the code for one without a name.
    const std::string& Label() const { return name.empty() ? code : name; }
    // The meaning, or the code for one without a meaning.
    const std::string& MeaningOrCode() const { return meaning.empty() ? code : meaning; }
    // "E_OUTOFMEMORY 0x8007000E: out of memory", or "0x8004FFFF" alone.
    std::string Line() const;
};

HResultText DescribeHResult(HRESULT hr);

// "0x8007000E": eight hexadecimal digits, as Windows writes a result.
std::string HResultCode(HRESULT hr);
