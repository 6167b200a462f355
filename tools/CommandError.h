// CommandError: why a step of a command failed, the one record every command
// carries a failure in, from the file source up to the line on stderr and the
// "error" object of its JSON.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "winapi/WinTypes.h"

struct CommandError {
    HRESULT hr = S_OK;   // S_OK for a failure without a result code
    std::string reason;  // empty: no failure

    bool Failed() const { return !reason.empty(); }
};

// {"hresult": "E_OUTOFMEMORY", "code": "0x8007000E", "meaning": "out of memory",
// "message": REASON}; "hresult" is the code for a result without a name, and
// "meaning" is null for one without a meaning.
nlohmann::ordered_json ErrorJson(const CommandError& error);
