// Text for the registry stand-in: names compared without regard to case, as
// Windows compares key and value names, and the UTF-8 and UTF-16LE conversions
// between the names (UTF-8 in memory) and string data (UTF-16LE, as Windows holds it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winapi/Registry.h"

namespace registry {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b);

struct LessNoCase {
    bool operator()(const std::string& a, const std::string& b) const
    {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
            const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

void AppendUtf8(std::string& out, std::uint32_t cp);
// Decodes UTF-8; a byte that does not start a valid sequence stands for the Latin-1
// character of its value, so text from older tools keeps its characters.
std::vector<std::uint32_t> DecodeUtf8(std::string_view s);
std::string WideToUtf8(const wchar_t* s);
std::wstring Utf8ToWide(std::string_view s);
void AppendUtf16le(std::vector<BYTE>& out, std::uint32_t cp);
// Code points of UTF-16LE bytes; an odd last byte is dropped, an unpaired surrogate
// becomes U+FFFD. *clean is cleared when either happened.
std::vector<std::uint32_t> DecodeUtf16le(const BYTE* data, std::size_t cb, bool* clean = nullptr);

inline bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The parts of a key path between its backslashes; empty parts are dropped.
std::vector<std::string> SplitPath(std::string_view s);

}  // namespace registry
