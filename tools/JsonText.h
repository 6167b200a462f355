// JSON text for strings that come from outside the program: file names and
// registry strings are bytes, not always UTF-8. Bytes that are not UTF-8 are
// kept: each is written as the escape \udcXX (XX its value), the lone low
// surrogate that Python's "surrogateescape" decoding gives such a byte, so a
// reader that decodes the value back the same way gets the very bytes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// A string value for a JSON object that JsonDump writes losslessly.
std::string JsonBytes(std::string_view bytes);

// The JSON text of j (indented by indent spaces, -1 for one line), with the
// values JsonBytes made escaped as described above. Never throws for a string:
// one that did not go through JsonBytes and is not UTF-8 has its bad bytes
// replaced by U+FFFD.
std::string JsonDump(const nlohmann::ordered_json& j, int indent = 2);

// The text with every \udcXX escape turned into \ufffd, for parsers (like
// nlohmann's) that refuse a lone surrogate.
std::string JsonWithoutByteEscapes(std::string text);
