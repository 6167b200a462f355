// The registry over a .reg text file.
//
// In memory the registry is a tree of keys per root; REG_SZ, REG_EXPAND_SZ and
// REG_MULTI_SZ data is held as the Windows registry holds it, UTF-16LE bytes, so
// the W calls pass it through and the A calls convert it. Names are UTF-8.
//
// Reads parse the file afresh on every call. Writes run under an in-process mutex
// and an exclusive flock on "<file>.lock" (removed again by its holder): read,
// parse, change, write a temporary file beside the target, fsync, rename over it, fsync the folder. A file that does
// not parse makes every call fail with ERROR_REGISTRY_CORRUPT and is never written.
#include "winapi/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

// A key handle: a root and the path below it, valid whether or not the key exists.
struct HKEY__ {
    std::uint32_t magic;
    int root;
    std::vector<std::string> path;
    REGSAM access;
};

namespace {

constexpr std::uint32_t kKeyMagic = 0x52454B59u;
constexpr int kRootClasses = 0;
constexpr int kRootMachine = 1;
constexpr const char* kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_LOCAL_MACHINE"};
constexpr const char* kHeader5 = "Windows Registry Editor Version 5.00";
constexpr const char* kHeader4 = "REGEDIT4";
// Windows' limits: keys nest at most 512 deep, a key name has at most 255 characters.
// The depth limit also bounds the recursion of writing and freeing the tree.
constexpr std::size_t kMaxKeyDepth = 512;
constexpr std::size_t kMaxKeyNameChars = 255;

// ---------------------------------------------------------------------------
// Text conversions

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    return true;
}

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

void AppendUtf8(std::string& out, std::uint32_t cp)
{
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes UTF-8; a byte that does not start a valid sequence stands for the Latin-1
// character of its value, so text from older tools keeps its characters.
std::vector<std::uint32_t> DecodeUtf8(std::string_view s)
{
    std::vector<std::uint32_t> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        std::uint32_t minimum = 0;
        if (b0 < 0x80) {
            len = 1;
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2;
            cp = b0 & 0x1F;
            minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3;
            cp = b0 & 0x0F;
            minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4;
            cp = b0 & 0x07;
            minimum = 0x10000;
        }
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (b & 0x3F);
        }
        if (ok && len > 1 && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(b0);
            i += 1;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

std::string WideToUtf8(const wchar_t* s)
{
    std::string out;
    if (s)
        for (; *s; ++s)
            AppendUtf8(out, static_cast<std::uint32_t>(*s));
    return out;
}

std::wstring Utf8ToWide(std::string_view s)
{
    std::wstring out;
    for (std::uint32_t cp : DecodeUtf8(s))
        out += static_cast<wchar_t>(cp);
    return out;
}

void AppendUtf16le(std::vector<BYTE>& out, std::uint32_t cp)
{
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<BYTE>(u & 0xFF));
        out.push_back(static_cast<BYTE>((u >> 8) & 0xFF));
    };
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x10000) {
        unit(cp);
    } else {
        cp -= 0x10000;
        unit(0xD800 | (cp >> 10));
        unit(0xDC00 | (cp & 0x3FF));
    }
}

// Code points of UTF-16LE bytes; an odd last byte is dropped, an unpaired surrogate
// becomes U+FFFD. *clean is cleared when either happened.
std::vector<std::uint32_t> DecodeUtf16le(const BYTE* data, std::size_t cb, bool* clean = nullptr)
{
    std::vector<std::uint32_t> out;
    const std::size_t units = cb / 2;
    if (clean)
        *clean = (cb % 2) == 0;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = data[2 * i] | (static_cast<std::uint32_t>(data[2 * i + 1]) << 8);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            const std::uint32_t v = data[2 * i + 2] | (static_cast<std::uint32_t>(data[2 * i + 3]) << 8);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                out.push_back(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            out.push_back(0xFFFD);
            if (clean)
                *clean = false;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// ---------------------------------------------------------------------------
// The tree

struct Value {
    std::string name;  // empty: the default value
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    std::string name;
    std::vector<Value> values;  // in the order they were first set
    std::map<std::string, std::unique_ptr<Key>, LessNoCase> subkeys;

    Key* Child(const std::string& n) const
    {
        auto it = subkeys.find(n);
        return it == subkeys.end() ? nullptr : it->second.get();
    }
    Key* ChildOrCreate(const std::string& n, bool* created = nullptr)
    {
        auto it = subkeys.find(n);
        if (it != subkeys.end())
            return it->second.get();
        auto k = std::make_unique<Key>();
        k->name = n;
        Key* p = k.get();
        subkeys.emplace(n, std::move(k));
        if (created)
            *created = true;
        return p;
    }
    Value* FindValue(std::string_view n)
    {
        for (Value& v : values)
            if (EqualNoCase(v.name, n))
                return &v;
        return nullptr;
    }
    void SetValue(const std::string& n, DWORD type, std::vector<BYTE> data)
    {
        if (Value* v = FindValue(n)) {
            v->type = type;
            v->data = std::move(data);
            return;
        }
        values.push_back(Value{n, type, std::move(data)});
    }
    bool DeleteValue(std::string_view n)
    {
        for (auto it = values.begin(); it != values.end(); ++it)
            if (EqualNoCase(it->name, n)) {
                values.erase(it);
                return true;
            }
        return false;
    }
};

// Every root found in the file is kept, so that keys of roots this registry does
// not serve (HKEY_CURRENT_USER from another tool) survive a write.
struct Hive {
    std::map<std::string, Key, LessNoCase> roots;

    Key& Root(int index)
    {
        Key& k = roots[kRootNames[index]];
        if (k.name.empty())
            k.name = kRootNames[index];
        return k;
    }
};

Key* Walk(Key* k, const std::vector<std::string>& path)
{
    for (const std::string& part : path) {
        if (!k)
            return nullptr;
        k = k->Child(part);
    }
    return k;
}

// ---------------------------------------------------------------------------
// Reading the .reg text

std::string_view TrimLeft(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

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
    if (text.size() > 5 && EqualNoCase(text.substr(0, 5), "HKEY_")) {
        std::string upper(text);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return upper;
    }
    return {};
}

std::vector<std::string> SplitPath(std::string_view s)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find('\\', start);
        if (end == std::string_view::npos)
            end = s.size();
        if (end > start)
            parts.emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
    return parts;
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
        if (!ParseHexNumber(item, 2, &b))
            return false;
        out->push_back(static_cast<BYTE>(b));
        if (comma == std::string_view::npos)
            break;
        s = TrimLeft(s.substr(comma + 1));
    }
    return true;
}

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
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view kind = Trim(s.substr(0, colon));
    const std::string_view body = s.substr(colon + 1);
    if (EqualNoCase(kind, "dword")) {
        std::uint32_t v = 0;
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

struct ParseError {
    std::size_t line = 0;
    std::string what;
};

// Applies the file's sections in order to an empty hive: later sections add to or
// replace earlier ones, "[-key]" deletes a tree and "name"=- deletes a value.
bool ParseRegFile(const std::string& raw, Hive* hive, ParseError* err)
{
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
        const std::size_t lineNo = i + 1;
        std::string_view line = Trim(lines[i]);
        if (line.empty() || line.front() == ';')
            continue;
        if (!haveHeader) {
            if (line != kHeader5 && line != kHeader4) {
                *err = {lineNo, "the file does not start with \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\""};
                return false;
            }
            haveHeader = true;
            continue;
        }
        if (line.front() == '[') {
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
            if (parts.size() - 1 > kMaxKeyDepth) {
                *err = {lineNo, "key nested deeper than 512 levels"};
                return false;
            }
            Key& rootKey = hive->roots[root];
            if (rootKey.name.empty())
                rootKey.name = root;
            parts.erase(parts.begin());
            if (deletion) {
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

// ---------------------------------------------------------------------------
// Writing the .reg text

std::string Quote(std::string_view s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// REG_SZ data that a quoted string reproduces exactly: whole UTF-16 units, one
// terminating zero at the end and none before it, no surrogate fault, no line break.
bool AsQuotedString(const Value& v, std::string* text)
{
    if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0)
        return false;
    bool clean = true;
    std::vector<std::uint32_t> cps = DecodeUtf16le(v.data.data(), v.data.size(), &clean);
    if (!clean || cps.empty() || cps.back() != 0)
        return false;
    cps.pop_back();
    text->clear();
    for (std::uint32_t cp : cps) {
        if (cp == 0 || cp == '\r' || cp == '\n')
            return false;
        AppendUtf8(*text, cp);
    }
    return true;
}

void WriteValue(std::string& out, const Value& v)
{
    std::string line = v.name.empty() ? std::string("@") : Quote(v.name);
    line += '=';
    std::string text;
    if (AsQuotedString(v, &text)) {
        out += line + Quote(text) + "\n";
        return;
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        const std::uint32_t d = v.data[0] | (static_cast<std::uint32_t>(v.data[1]) << 8) |
                                (static_cast<std::uint32_t>(v.data[2]) << 16) |
                                (static_cast<std::uint32_t>(v.data[3]) << 24);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += line + buf + "\n";
        return;
    }
    char prefix[24];
    if (v.type == REG_BINARY)
        std::snprintf(prefix, sizeof prefix, "hex:");
    else
        std::snprintf(prefix, sizeof prefix, "hex(%x):", v.type);
    line += prefix;
    // Byte lists wrap before 80 columns with a trailing backslash, as regedit does.
    for (std::size_t i = 0; i < v.data.size(); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", v.data[i]);
        line += b;
        if (i + 1 < v.data.size()) {
            line += ',';
            if (line.size() >= 76) {
                out += line + "\\\n";
                line = "  ";
            }
        }
    }
    out += line + "\n";
}

void WriteKey(std::string& out, const Key& k, const std::string& path, bool isRoot)
{
    if (!isRoot || !k.values.empty()) {
        out += "\n[" + path + "]\n";
        // The default value leads, as in regedit's exports.
        for (const Value& v : k.values)
            if (v.name.empty())
                WriteValue(out, v);
        for (const Value& v : k.values)
            if (!v.name.empty())
                WriteValue(out, v);
    }
    for (const auto& [name, child] : k.subkeys)
        WriteKey(out, *child, path + "\\" + child->name, false);
}

std::string SerializeHive(const Hive& hive)
{
    std::string out = kHeader5;
    out += "\n";
    for (const auto& [name, root] : hive.roots)
        WriteKey(out, root, name, true);
    return out;
}

// ---------------------------------------------------------------------------
// The file

std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return {};
}

// The file a write replaces: a symbolic link is followed, so the link stays.
std::string WriteTarget(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            std::string r = real;
            std::free(real);
            return r;
        }
    }
    return path;
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool MakeFolders(const std::string& folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const std::string parent = FolderOf(folder);
    if (parent != folder && !MakeFolders(parent))
        return false;
    return mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

// Reads the whole file; a missing file reads as empty.
LONG ReadFileText(const std::string& path, std::string* out)
{
    out->clear();
    if (path.empty())
        return ERROR_SUCCESS;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ERROR_SUCCESS : ERROR_CANTREAD;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return ERROR_CANTREAD;
        }
        if (n == 0)
            break;
        out->append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return ERROR_SUCCESS;
}

LONG LoadHive(const std::string& path, Hive* hive, ParseError* err = nullptr)
{
    std::string raw;
    if (LONG r = ReadFileText(path, &raw); r != ERROR_SUCCESS)
        return r;
    ParseError local;
    if (!ParseRegFile(raw, hive, err ? err : &local))
        return ERROR_REGISTRY_CORRUPT;
    return ERROR_SUCCESS;
}

bool WriteAll(int fd, const std::string& s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

LONG ReplaceFile(const std::string& target, const std::string& text)
{
    const std::string folder = FolderOf(target);
    std::string tmpl = target + ".XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd < 0)
        return ERROR_CANTWRITE;
    struct stat st;
    fchmod(fd, stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
    const bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0 || !ok || rename(tmpl.c_str(), target.c_str()) != 0) {
        unlink(tmpl.c_str());
        return ERROR_CANTWRITE;
    }
    const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return ERROR_SUCCESS;
}

// Serialises writers of this process; the flock serialises processes.
std::mutex g_writeLock;

// The exclusive lock on "<file>.lock", held while a read-modify-write runs. The
// holder removes the lock file before it unlocks, so none is left behind; a
// waiter that then gets the lock on the removed file sees that the name no
// longer leads to its file and starts again on the current one.
class CFileLock {
public:
    CFileLock() = default;
    ~CFileLock() { Release(); }
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    LONG Acquire(const std::string& target)
    {
        if (!MakeFolders(FolderOf(target)))
            return ERROR_CANTWRITE;
        const std::string path = target + ".lock";
        for (;;) {
            m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (m_fd < 0)
                return ERROR_CANTWRITE;
            while (flock(m_fd, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    close(m_fd);
                    m_fd = -1;
                    return ERROR_CANTWRITE;
                }
            }
            struct stat held {};
            struct stat named {};
            if (fstat(m_fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino)
                break;
            close(m_fd);
            m_fd = -1;
        }
        m_path = path;
        return ERROR_SUCCESS;
    }
    void Release()
    {
        if (m_fd >= 0) {
            unlink(m_path.c_str());
            flock(m_fd, LOCK_UN);
            close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
    std::string m_path;
};

// A batch of this thread's writes (CRegistryBatch): the contents read when it
// began, with the changes made since, held under both locks until it ends.
struct BatchState {
    std::unique_lock<std::mutex> guard;
    CFileLock lock;
    std::string target;
    Hive hive;
    bool dirty = false;
    int depth = 0;
};
thread_local BatchState* t_batch = nullptr;

// The contents a call works on: the open batch's, or the file's as it is now.
LONG CurrentHive(Hive* storage, Hive** out)
{
    if (t_batch) {
        *out = &t_batch->hive;
        return ERROR_SUCCESS;
    }
    *out = storage;
    return LoadHive(RegistryFilePath(), storage);
}

// Runs change on the current contents and stores the result when it reports a
// change. change returns the call's result; a failed result changes nothing.
template <typename Change>
LONG ModifyHive(Change&& change)
{
    if (t_batch) {
        bool changed = false;
        const LONG result = change(t_batch->hive, changed);
        if (result == ERROR_SUCCESS && changed)
            t_batch->dirty = true;
        return result;
    }
    const std::string path = RegistryFilePath();
    if (path.empty())
        return ERROR_CANTWRITE;
    const std::string target = WriteTarget(path);
    std::lock_guard<std::mutex> guard(g_writeLock);
    CFileLock lock;
    if (LONG r = lock.Acquire(target); r != ERROR_SUCCESS)
        return r;
    Hive hive;
    LONG result = LoadHive(target, &hive);
    if (result == ERROR_SUCCESS) {
        bool changed = false;
        result = change(hive, changed);
        if (result == ERROR_SUCCESS && changed)
            result = ReplaceFile(target, SerializeHive(hive));
    }
    return result;
}

// ---------------------------------------------------------------------------
// Handles

constexpr REGSAM kAccessMask = 0x000F003Fu | 0x00020000u;  // rights; WOW64 view bits are ignored

int PredefinedRoot(HKEY h)
{
    if (h == HKEY_CLASSES_ROOT)
        return kRootClasses;
    if (h == HKEY_LOCAL_MACHINE)
        return kRootMachine;
    return -1;
}

struct KeyRef {
    int root = -1;
    std::vector<std::string> path;
    REGSAM access = 0;
};

bool Resolve(HKEY h, KeyRef* out)
{
    const int root = PredefinedRoot(h);
    if (root >= 0) {
        *out = {root, {}, KEY_ALL_ACCESS};
        return true;
    }
    if (!h || h->magic != kKeyMagic)
        return false;
    *out = {h->root, h->path, h->access};
    return true;
}

bool HasRight(const KeyRef& k, REGSAM right) { return (k.access & right) == right; }

// Names cannot hold line breaks: the file is line based.
bool ValidName(std::string_view s) { return s.find('\n') == std::string_view::npos && s.find('\r') == std::string_view::npos; }

HKEY NewHandle(int root, std::vector<std::string> path, REGSAM access)
{
    return new (std::nothrow) HKEY__{kKeyMagic, root, std::move(path), access & kAccessMask};
}

// The key a handle names in a freshly read hive; result ERROR_KEY_DELETED when gone.
LONG Locate(Hive& hive, const KeyRef& ref, Key** out)
{
    Key* k = Walk(&hive.Root(ref.root), ref.path);
    if (!k)
        return ERROR_KEY_DELETED;
    *out = k;
    return ERROR_SUCCESS;
}

// What a handle refers to, once it is known to be a key handle that holds right
// (0 for none).
LONG CheckHandle(HKEY h, REGSAM right, KeyRef* out)
{
    if (!Resolve(h, out))
        return ERROR_INVALID_HANDLE;
    if (!HasRight(*out, right))
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// The key a handle with right names, in the contents as they are now: the open
// batch's hive, or the file read into storage.
LONG FindKey(HKEY h, REGSAM right, Hive* storage, KeyRef* ref, Key** out)
{
    if (LONG r = CheckHandle(h, right, ref); r != ERROR_SUCCESS)
        return r;
    Hive* current = nullptr;
    if (LONG r = CurrentHive(storage, &current); r != ERROR_SUCCESS)
        return r;
    return Locate(*current, *ref, out);
}

// ModifyHive on the key ref names: change(key, changed) runs only while the key
// still exists.
template <typename Change>
LONG ModifyKey(const KeyRef& ref, Change&& change)
{
    return ModifyHive([&](Hive& hive, bool& changed) -> LONG {
        Key* k = nullptr;
        if (LONG r = Locate(hive, ref, &k); r != ERROR_SUCCESS)
            return r;
        return change(*k, changed);
    });
}

// A new handle on the key parts names below the key ref names.
HKEY SubKeyHandle(const KeyRef& ref, const std::vector<std::string>& parts, REGSAM sam)
{
    std::vector<std::string> path = ref.path;
    path.insert(path.end(), parts.begin(), parts.end());
    return NewHandle(ref.root, std::move(path), sam);
}

// The key that holds the last of parts below base (null when a key on the way is
// missing), and that last part; parts is not empty.
Key* ParentKey(Key* base, std::vector<std::string> parts, std::string* last)
{
    *last = parts.back();
    parts.pop_back();
    return Walk(base, parts);
}

// ---------------------------------------------------------------------------
// Shared bodies of the A and W calls. Names arrive as UTF-8.

LONG OpenKey(HKEY hKey, const std::string& subKey, REGSAM sam, HKEY* phkResult)
{
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef ref;
    Hive storage;
    Key* base = nullptr;
    if (LONG r = FindKey(hKey, 0, &storage, &ref, &base); r != ERROR_SUCCESS)
        return r;
    const std::vector<std::string> parts = SplitPath(subKey);
    if (!Walk(base, parts))
        return ERROR_FILE_NOT_FOUND;
    *phkResult = SubKeyHandle(ref, parts, sam);
    return *phkResult ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

LONG CreateKey(HKEY hKey, const std::string& subKey, REGSAM sam, HKEY* phkResult, DWORD* lpdwDisposition)
{
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef ref;
    if (!Resolve(hKey, &ref))
        return ERROR_INVALID_HANDLE;
    if (!ValidName(subKey))
        return ERROR_INVALID_PARAMETER;
    const std::vector<std::string> parts = SplitPath(subKey);
    if (ref.path.size() + parts.size() > kMaxKeyDepth)
        return ERROR_INVALID_PARAMETER;
    for (const std::string& p : parts)
        if (Utf8ToWide(p).size() > kMaxKeyNameChars)
            return ERROR_INVALID_PARAMETER;
    bool created = false;
    const LONG r = ModifyKey(ref, [&](Key& base, bool& changed) -> LONG {
        if (!Walk(&base, parts) && !HasRight(ref, KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
        Key* k = &base;
        for (const std::string& p : parts)
            k = k->ChildOrCreate(p, &created);
        changed = created;
        return ERROR_SUCCESS;
    });
    if (r != ERROR_SUCCESS)
        return r;
    *phkResult = SubKeyHandle(ref, parts, sam);
    if (!*phkResult)
        return ERROR_OUTOFMEMORY;
    if (lpdwDisposition)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// Copies data out with the platform's size protocol.
LONG CopyOut(const std::vector<BYTE>& data, BYTE* lpData, DWORD* lpcbData)
{
    if (data.size() > UINT32_MAX)
        return ERROR_MORE_DATA;
    const auto size = static_cast<DWORD>(data.size());
    if (lpData) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        if (size)
            std::memcpy(lpData, data.data(), size);
    }
    if (lpcbData)
        *lpcbData = size;
    return ERROR_SUCCESS;
}

// String data as the narrow calls see it: each UTF-16 unit converted to UTF-8.
std::vector<BYTE> NarrowData(const Value& v)
{
    if (!IsStringType(v.type))
        return v.data;
    std::string s;
    for (std::uint32_t cp : DecodeUtf16le(v.data.data(), v.data.size()))
        AppendUtf8(s, cp);
    return std::vector<BYTE>(s.begin(), s.end());
}

LONG QueryValue(HKEY hKey, const std::string& name, bool narrow, DWORD* lpType, BYTE* lpData, DWORD* lpcbData)
{
    if (lpData && !lpcbData)
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    Hive storage;
    Key* k = nullptr;
    if (LONG r = FindKey(hKey, KEY_QUERY_VALUE, &storage, &ref, &k); r != ERROR_SUCCESS)
        return r;
    Value* v = k->FindValue(name);
    if (!v)
        return ERROR_FILE_NOT_FOUND;
    if (lpType)
        *lpType = v->type;
    return CopyOut(narrow ? NarrowData(*v) : v->data, lpData, lpcbData);
}

LONG SetValue(HKEY hKey, const std::string& name, bool narrow, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    if (!lpData && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    if (!ValidName(name))
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    if (LONG r = CheckHandle(hKey, KEY_SET_VALUE, &ref); r != ERROR_SUCCESS)
        return r;
    std::vector<BYTE> data(lpData, lpData + cbData);
    if (narrow && IsStringType(dwType)) {
        std::vector<BYTE> wide;
        for (std::uint32_t cp : DecodeUtf8(std::string_view(reinterpret_cast<const char*>(lpData), cbData)))
            AppendUtf16le(wide, cp);
        data = std::move(wide);
    }
    return ModifyKey(ref, [&](Key& k, bool& changed) -> LONG {
        k.SetValue(name, dwType, std::move(data));
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG DeleteValue(HKEY hKey, const std::string& name)
{
    KeyRef ref;
    if (LONG r = CheckHandle(hKey, KEY_SET_VALUE, &ref); r != ERROR_SUCCESS)
        return r;
    return ModifyKey(ref, [&](Key& k, bool& changed) -> LONG {
        if (!k.DeleteValue(name))
            return ERROR_FILE_NOT_FOUND;
        changed = true;
        return ERROR_SUCCESS;
    });
}

std::string Narrow(const char* s) { return s ? std::string(s) : std::string(); }

// Copies a name into a caller's buffer of *lpcch characters; on success *lpcch is
// the length without the terminating zero, when too small the size needed with it.
LONG CopyName(const std::string& utf8, LPWSTR lpName, DWORD* lpcch)
{
    const std::wstring w = Utf8ToWide(utf8);
    if (w.size() + 1 > *lpcch) {
        *lpcch = static_cast<DWORD>(w.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpName, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    *lpcch = static_cast<DWORD>(w.size());
    return ERROR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------

CRegistryBatch::CRegistryBatch()
{
    if (t_batch) {
        ++t_batch->depth;
        return;
    }
    const std::string path = RegistryFilePath();
    if (path.empty())
        return;
    auto state = std::make_unique<BatchState>();
    state->target = WriteTarget(path);
    state->guard = std::unique_lock<std::mutex>(g_writeLock);
    // When the batch cannot begin (no lock, a corrupt file) every call goes its
    // own way and reports the fault itself.
    if (state->lock.Acquire(state->target) != ERROR_SUCCESS || LoadHive(state->target, &state->hive) != ERROR_SUCCESS)
        return;
    state->depth = 1;
    m_pState = state.release();
    t_batch = static_cast<BatchState*>(m_pState);
}

CRegistryBatch::~CRegistryBatch() { Commit(); }

LONG CRegistryBatch::Commit()
{
    if (!m_pState) {
        if (t_batch && !m_bCommitted) {
            m_bCommitted = true;
            --t_batch->depth;
        }
        return ERROR_SUCCESS;
    }
    auto* state = static_cast<BatchState*>(m_pState);
    m_pState = nullptr;
    m_bCommitted = true;
    t_batch = nullptr;
    const LONG result = state->dirty ? ReplaceFile(state->target, SerializeHive(state->hive)) : ERROR_SUCCESS;
    delete state;  // releases the file lock, then the mutex
    return result;
}

std::string RegistryFilePath()
{
    if (const char* p = std::getenv("MPEGSPLIT_REGISTRY"); p && *p)
        return p;
    // A relative XDG_CONFIG_HOME is ignored, as the base-directory rules say.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
        return std::string(x) + "/mpegsplit/registry.reg";
    const std::string home = HomeFolder();
    if (home.empty())
        return {};
    return home + "/.config/mpegsplit/registry.reg";
}

std::string RegistryFileProblem()
{
    const std::string path = RegistryFilePath();
    Hive hive;
    ParseError err;
    switch (LoadHive(path, &hive, &err)) {
    case ERROR_SUCCESS:
        return {};
    case ERROR_REGISTRY_CORRUPT:
        return path + ":" + std::to_string(err.line) + ": " + err.what;
    default:
        return path + ": cannot be read";
    }
}

std::vector<BYTE> RegStringData(LPCWSTR text)
{
    std::vector<BYTE> data;
    if (text)
        for (const wchar_t* p = text; *p; ++p)
            AppendUtf16le(data, static_cast<std::uint32_t>(*p));
    data.push_back(0);
    data.push_back(0);
    return data;
}

std::wstring RegStringFromData(const BYTE* lpData, DWORD cbData)
{
    std::wstring out;
    if (!lpData)
        return out;
    for (std::uint32_t cp : DecodeUtf16le(lpData, cbData)) {
        if (cp == 0)
            break;
        out += static_cast<wchar_t>(cp);
    }
    return out;
}

std::string RegWideToUtf8(const std::wstring& text) { return WideToUtf8(text.c_str()); }

std::wstring RegUtf8ToWide(const std::string& text) { return Utf8ToWide(text); }

LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD, REGSAM samDesired, HKEY* phkResult)
{
    return OpenKey(hKey, Narrow(lpSubKey), samDesired, phkResult);
}

LONG RegCreateKeyExA(HKEY hKey, const char* lpSubKey, DWORD, char*, DWORD, REGSAM samDesired, void*,
                     HKEY* phkResult, DWORD* lpdwDisposition)
{
    return CreateKey(hKey, Narrow(lpSubKey), samDesired, phkResult, lpdwDisposition);
}

LONG RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD*, DWORD* lpType, BYTE* lpData, DWORD* lpcbData)
{
    return QueryValue(hKey, Narrow(lpValueName), true, lpType, lpData, lpcbData);
}

LONG RegSetValueExA(HKEY hKey, const char* lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    return SetValue(hKey, Narrow(lpValueName), true, dwType, lpData, cbData);
}

LONG RegDeleteValueA(HKEY hKey, const char* lpValueName) { return DeleteValue(hKey, Narrow(lpValueName)); }

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, HKEY* phkResult)
{
    return OpenKey(hKey, WideToUtf8(lpSubKey), samDesired, phkResult);
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired, void*, HKEY* phkResult,
                     DWORD* lpdwDisposition)
{
    return CreateKey(hKey, WideToUtf8(lpSubKey), samDesired, phkResult, lpdwDisposition);
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD*, DWORD* lpType, BYTE* lpData, DWORD* lpcbData)
{
    return QueryValue(hKey, WideToUtf8(lpValueName), false, lpType, lpData, lpcbData);
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    return SetValue(hKey, WideToUtf8(lpValueName), false, dwType, lpData, cbData);
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) { return DeleteValue(hKey, WideToUtf8(lpValueName)); }

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    KeyRef ref;
    if (!Resolve(hKey, &ref))
        return ERROR_INVALID_HANDLE;
    const std::vector<std::string> parts = SplitPath(WideToUtf8(lpSubKey));
    if (parts.empty())
        return ERROR_INVALID_PARAMETER;
    return ModifyKey(ref, [&](Key& base, bool& changed) -> LONG {
        std::string last;
        Key* parent = ParentKey(&base, parts, &last);
        Key* victim = parent ? parent->Child(last) : nullptr;
        if (!victim)
            return ERROR_FILE_NOT_FOUND;
        if (!victim->subkeys.empty())
            return ERROR_ACCESS_DENIED;
        parent->subkeys.erase(last);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey)
{
    KeyRef ref;
    if (!Resolve(hKey, &ref))
        return ERROR_INVALID_HANDLE;
    const std::vector<std::string> parts = SplitPath(WideToUtf8(lpSubKey));
    return ModifyKey(ref, [&](Key& base, bool& changed) -> LONG {
        if (parts.empty()) {
            changed = !base.values.empty() || !base.subkeys.empty();
            base.values.clear();
            base.subkeys.clear();
            return ERROR_SUCCESS;
        }
        std::string last;
        Key* parent = ParentKey(&base, parts, &last);
        if (!parent || !parent->Child(last))
            return ERROR_FILE_NOT_FOUND;
        parent->subkeys.erase(last);
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD*, LPWSTR lpClass,
                   DWORD* lpcchClass, void* lpftLastWriteTime)
{
    if (!lpName || !lpcchName)
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    Hive storage;
    Key* k = nullptr;
    if (LONG r = FindKey(hKey, KEY_ENUMERATE_SUB_KEYS, &storage, &ref, &k); r != ERROR_SUCCESS)
        return r;
    if (dwIndex >= k->subkeys.size())
        return ERROR_NO_MORE_ITEMS;
    auto it = k->subkeys.begin();
    std::advance(it, dwIndex);
    if (LONG r = CopyName(it->second->name, lpName, lpcchName); r != ERROR_SUCCESS)
        return r;
    // Keys carry no class and no write time here.
    if (lpClass && lpcchClass && *lpcchClass > 0)
        lpClass[0] = L'\0';
    if (lpcchClass)
        *lpcchClass = 0;
    if (lpftLastWriteTime)
        std::memset(lpftLastWriteTime, 0, 8);
    return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD*, DWORD* lpType,
                   BYTE* lpData, DWORD* lpcbData)
{
    if (!lpValueName || !lpcchValueName || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    KeyRef ref;
    Hive storage;
    Key* k = nullptr;
    if (LONG r = FindKey(hKey, KEY_QUERY_VALUE, &storage, &ref, &k); r != ERROR_SUCCESS)
        return r;
    if (dwIndex >= k->values.size())
        return ERROR_NO_MORE_ITEMS;
    const Value& v = k->values[dwIndex];
    if (LONG r = CopyName(v.name, lpValueName, lpcchValueName); r != ERROR_SUCCESS)
        return r;
    if (lpType)
        *lpType = v.type;
    return CopyOut(v.data, lpData, lpcbData);
}

LONG RegCloseKey(HKEY hKey)
{
    if (PredefinedRoot(hKey) >= 0)
        return ERROR_SUCCESS;
    if (!hKey || hKey->magic != kKeyMagic)
        return ERROR_INVALID_HANDLE;
    hKey->magic = 0;
    delete hKey;
    return ERROR_SUCCESS;
}
