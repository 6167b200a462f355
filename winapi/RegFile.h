// The registry stand-in's file format: the text of a .reg export (regedit's
// "Windows Registry Editor Version 5.00", or "REGEDIT4"), read into a hive and
// written from one.
#pragma once

#include <cstddef>
#include <string>

#include "winapi/RegistryTree.h"

namespace registry {

constexpr const char* kHeader5 = "Windows Registry Editor Version 5.00";
constexpr const char* kHeader4 = "REGEDIT4";

// Where and why a file did not parse.
struct ParseError {
    std::size_t line = 0;
    std::string what;
};

// Applies the file's sections in order to an empty hive: later sections add to or
// replace earlier ones, "[-key]" deletes a tree and "name"=- deletes a value.
bool ParseRegFile(const std::string& raw, Hive* hive, ParseError* err);
// The .reg text of the hive (version 5.00), every root it holds included.
std::string SerializeHive(const Hive& hive);

}  // namespace registry
