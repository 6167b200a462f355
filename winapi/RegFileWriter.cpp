// Writing a hive as .reg text.
#include "winapi/RegFile.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace registry {
namespace {

// ReadQuoted undoes these escapes, so the two must change together.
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
    // Data refused here is not lost: WriteValue falls back to a hex(1): list. An empty string, 00
    // 00, passes with a single zero unit and leaves text empty.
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
    // A REG_DWORD of any other size goes out as hex(4): bytes, since dword: can only stand for
    // four.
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
            // The test runs after a comma and only when another byte follows, so the last line
            // gets no backslash. A continuation line starts with 2 spaces and grows by 3
            // characters a byte: 25 bytes make 77, and the backslash 78.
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
    // A root without values gets no section of its own, as the paths of its subkeys already name
    // it. Other keys are written even when empty, or they would be missing at the next read.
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

}  // namespace

std::string SerializeHive(const Hive& hive)
{
    // ParseRegFile demands this header before anything but blank lines and comments.
    std::string out = kHeader5;
    out += "\n";
    for (const auto& [name, root] : hive.roots)
        WriteKey(out, root, name, true);
    return out;
}

}  // namespace registry
