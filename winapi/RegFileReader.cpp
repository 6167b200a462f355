// Reading the .reg text into a hive.
#include "winapi/RegFile.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace registry {
namespace {

std::string_view TrimLeft(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

// Carriage returns are dropped too, because ParseRegFile splits at '\n' alone and each line of a
// CRLF file still ends in '\r'. Otherwise the header comparison and the test for a closing ']'
// would fail on such files.
std::string_view TrimRight(std::string_view s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// The root a key line names: the canonical name, "" when the text is no root.
std::string RootName(std::string_view text)
{
    if (EqualNoCase(text, "HKEY_CLASSES_ROOT") || EqualNoCase(text, "HKCR"))
        return kRootNames[kRootClasses];
    if (EqualNoCase(text, "HKEY_LOCAL_MACHINE") || EqualNoCase(text, "HKLM"))
        return kRootNames[kRootMachine];
    // Any other root starting with HKEY_ is kept under its upper-case spelling, so hkey_users and
    // HKEY_USERS share one entry in hive->roots. A bare "HKEY_" is no root, as more than 5
    // characters are needed.
    if (text.size() > 5 && EqualNoCase(text.substr(0, 5), "HKEY_")) {
        std::string upper(text);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return upper;
    }
    return {};
}

// A quoted string at the start of s (s[0] is '"'), with \\ and \" escapes; any
// other backslash stands for itself. Returns the characters after the closing quote.
std::optional<std::string_view> ReadQuoted(std::string_view s, std::string* out)
{
    out->clear();
    std::size_t i = 1;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"')
            return s.substr(i + 1);
        // The text a\\b\"c reads as a\b"c, while C:\temp keeps its single backslash because 't' is
        // not escapable.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            *out += s[i + 1];
            i += 2;
            continue;
        }
        *out += c;
        ++i;
    }
    return std::nullopt;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 1 to maxDigits hex digits, the whole of s.
bool ParseHexNumber(std::string_view s, std::size_t maxDigits, std::uint32_t* out)
{
    // The length limit keeps the shifts below from losing digits: callers ask for 8 at most, which
    // fill the 32 bits of v exactly. Empty text is refused, so "dword:" without digits is an
    // error.
    if (s.empty() || s.size() > maxDigits)
        return false;
    std::uint32_t v = 0;
    for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    *out = v;
    return true;
}

// "01,ff, 3a" (an empty list and a trailing comma are accepted).
bool ParseHexBytes(std::string_view s, std::vector<BYTE>* out)
{
    out->clear();
    s = Trim(s);
    while (!s.empty()) {
        std::size_t comma = s.find(',');
        std::string_view item = Trim(s.substr(0, comma));
        std::uint32_t b = 0;
        // An empty item between commas fails here, so "01,,02" is refused; after a trailing comma
        // s is already empty and the loop ends first.
        if (!ParseHexNumber(item, 2, &b))
            return false;
        out->push_back(static_cast<BYTE>(b));
        if (comma == std::string_view::npos)
            break;
        s = TrimLeft(s.substr(comma + 1));
    }
    return true;
}

// Builds the stored form of a REG_SZ value: UTF-16LE units and a two-byte terminating zero. "A"
// becomes 41 00 00 00, and empty text still gives 00 00, which AsQuotedString turns back into an
// empty string.
std::vector<BYTE> StringData(std::string_view utf8)
{
    std::vector<BYTE> data;
    for (std::uint32_t cp : DecodeUtf8(utf8))
        AppendUtf16le(data, cp);
    data.push_back(0);
    data.push_back(0);
    return data;
}

// Parses the data part of a value line ("text", dword:, hex:, hex(n):); false when
// it is none of them.
bool ParseValueData(std::string_view s, DWORD* type, std::vector<BYTE>* data)
{
    if (!s.empty() && s.front() == '"') {
        std::string text;
        auto rest = ReadQuoted(s, &text);
        if (!rest || !Trim(*rest).empty())
            return false;
        *type = REG_SZ;
        *data = StringData(text);
        return true;
    }
    // Quoted strings were dealt with above, so a colon inside text such as "C:\\x" is not taken
    // for the end of a kind.
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view kind = Trim(s.substr(0, colon));
    const std::string_view body = s.substr(colon + 1);
    if (EqualNoCase(kind, "dword")) {
        std::uint32_t v = 0;
        // Short numbers are accepted and stored low byte first: dword:1f gives 1f 00 00 00.
        if (!ParseHexNumber(Trim(body), 8, &v))
            return false;
        *type = REG_DWORD;
        *data = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                 static_cast<BYTE>(v >> 24)};
        return true;
    }
    if (EqualNoCase(kind, "hex")) {
        *type = REG_BINARY;
        return ParseHexBytes(body, data);
    }
    // For "hex(2)" the size is 6, so the digits are substr(4, 1), that is "2"; "hex()" has size 5
    // and is refused. The type is read as hexadecimal, matching WriteValue: hex(b) is type 11,
    // REG_QWORD.
    if (kind.size() > 5 && EqualNoCase(kind.substr(0, 4), "hex(") && kind.back() == ')') {
        std::uint32_t t = 0;
        if (!ParseHexNumber(kind.substr(4, kind.size() - 5), 8, &t))
            return false;
        *type = t;
        return ParseHexBytes(body, data);
    }
    return false;
}

// Text of the file as UTF-8: a UTF-16LE file (regedit's own export) is converted,
// a UTF-8 byte-order mark dropped.
std::string DecodeFileText(const std::string& raw)
{
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
        std::string out;
        for (std::uint32_t cp : DecodeUtf16le(reinterpret_cast<const BYTE*>(raw.data()) + 2, raw.size() - 2))
            AppendUtf8(out, cp);
        return out;
    }
    if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return raw.substr(3);
    return raw;
}

}  // namespace

// Makes one pass over the lines, with current as the key that value lines go to. It stops at the
// first fault and puts the line number and a message in err; hive then still holds what earlier
// lines added, so its contents count only when the result is true.
bool ParseRegFile(const std::string& raw, Hive* hive, ParseError* err)
{
    // The views in lines point into this string, so it has to live as long as they are used.
    const std::string text = DecodeFileText(raw);
    std::vector<std::string_view> lines;
    {
        std::string_view all(text);
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            if (end == std::string_view::npos)
                end = all.size();
            lines.push_back(all.substr(start, end - start));
            start = end + 1;
        }
    }

    bool haveHeader = false;
    Key* current = nullptr;
    bool inDeletedSection = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Taken before continuation lines advance i, so a fault in a wrapped byte list is reported
        // at the line where the value starts.
        const std::size_t lineNo = i + 1;
        std::string_view line = Trim(lines[i]);
        if (line.empty() || line.front() == ';')
            continue;
        if (!haveHeader) {
            if (line != kHeader5 && line != kHeader4) {
                *err = {lineNo,
                        "the file does not start with \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\""};
                return false;
            }
            haveHeader = true;
            continue;
        }
        if (line.front() == '[') {
            // A lone "[" is caught here too, as its last character is the opening bracket. Past
            // this test the line has at least two characters, so the size minus 2 below cannot
            // wrap around.
            if (line.back() != ']') {
                *err = {lineNo, "key line without closing ']'"};
                return false;
            }
            std::string_view inner = line.substr(1, line.size() - 2);
            const bool deletion = !inner.empty() && inner.front() == '-';
            if (deletion)
                inner.remove_prefix(1);
            std::vector<std::string> parts = SplitPath(inner);
            const std::string root = parts.empty() ? std::string() : RootName(parts.front());
            if (root.empty()) {
                *err = {lineNo, "key line does not name a root such as HKEY_LOCAL_MACHINE"};
                return false;
            }
            // The root does not count as a level, hence the minus one. CreateKey applies the same
            // limit to handle paths, which leave the root out as well.
            if (parts.size() - 1 > kMaxKeyDepth) {
                *err = {lineNo, "key nested deeper than 512 levels"};
                return false;
            }
            Key& rootKey = hive->roots[root];
            if (rootKey.name.empty())
                rootKey.name = root;
            parts.erase(parts.begin());
            if (deletion) {
                // A root is emptied, not removed: [-HKEY_LOCAL_MACHINE] clears its values and
                // subkeys.
                if (parts.empty()) {
                    rootKey.values.clear();
                    rootKey.subkeys.clear();
                } else {
                    const std::string last = parts.back();
                    parts.pop_back();
                    if (Key* parent = Walk(&rootKey, parts))
                        parent->subkeys.erase(last);
                }
                current = nullptr;
                inDeletedSection = true;
            } else {
                current = &rootKey;
                for (const std::string& p : parts)
                    current = current->ChildOrCreate(p);
                inDeletedSection = false;
            }
            continue;
        }
        if (line.front() != '"' && line.front() != '@') {
            *err = {lineNo, "line is neither a key, a value nor a comment"};
            return false;
        }
        // A value line, with its continuation lines joined.
        std::string joined(line);
        while (!joined.empty() && joined.back() == '\\' && i + 1 < lines.size()) {
            joined.pop_back();
            ++i;
            joined += Trim(lines[i]);
        }
        std::string_view v(joined);
        std::string name;
        std::string_view rest;
        if (v.front() == '@') {
            // The name stays empty, which is how the default value is stored; WriteValue turns an
            // empty name back into '@'.
            rest = v.substr(1);
        } else {
            auto after = ReadQuoted(v, &name);
            if (!after) {
                *err = {lineNo, "value name without closing quote"};
                return false;
            }
            rest = *after;
        }
        rest = TrimLeft(rest);
        if (rest.empty() || rest.front() != '=') {
            *err = {lineNo, "value line without '='"};
            return false;
        }
        rest = Trim(rest.substr(1));
        // This comes after the name and '=' are parsed, so both must be well formed even under a
        // deleted key, while the data there is not looked at.
        if (!current) {
            if (inDeletedSection)
                continue;  // values under a deleted key are ignored, as by regedit
            *err = {lineNo, "value line before any key"};
            return false;
        }
        if (rest == "-") {
            current->DeleteValue(name);
            continue;
        }
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
        if (!ParseValueData(rest, &type, &data)) {
            *err = {lineNo, "value data is not a string, dword:, hex: or hex(n): list"};
            return false;
        }
        current->SetValue(name, type, std::move(data));
    }
    // A file of blank lines and comments only is an empty registry.
    return true;
}

}  // namespace registry
