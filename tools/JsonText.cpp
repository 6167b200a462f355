#include "tools/JsonText.h"

#include <cstddef>

namespace {

// What JsonBytes puts in place of a byte that is not UTF-8: U+FDD0 (a
// noncharacter) followed by the byte's value in two hex digits. A U+FDD0 of
// the input itself is the mark followed by "00" (never a bad byte: every byte
// below 0x80 is UTF-8).
constexpr std::string_view kMark = "\xEF\xB7\x90";
constexpr char kHex[] = "0123456789abcdef";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when there is none.
std::size_t SequenceLength(std::string_view s, std::size_t i)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char b0 = at(0);
    if (b0 < 0x80)
        return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - i < len || at(1) < lo || at(1) > hi)
        return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (at(k) < 0x80 || at(k) > 0xBF)
            return 0;
    return len;
}

}  // namespace

std::string JsonBytes(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = SequenceLength(bytes, i);
        if (len == 0) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            out += kMark;
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
            ++i;
        } else if (bytes.substr(i, len) == kMark) {
            out += kMark;
            out += "00";
            i += len;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string JsonDump(const nlohmann::ordered_json& j, int indent)
{
    const std::string text = j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = text.find(kMark, i);
        if (at == std::string::npos || at + kMark.size() + 2 > text.size()) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, at - i);
        const std::string digits = text.substr(at + kMark.size(), 2);
        if (digits != "00" && IsHex(digits[0]) && IsHex(digits[1])) {
            out += "\\udc" + digits;
            i = at + kMark.size() + 2;
        } else {
            // The input's own U+FDD0 (a mark JsonBytes did not make stays one).
            out += "\\ufdd0";
            i = at + kMark.size() + (digits == "00" ? 2 : 0);
        }
    }
    return out;
}

std::string JsonWithoutByteEscapes(std::string text)
{
    for (std::size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 1)) {
        if (at + 6 <= text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D') &&
            (text[at + 3] == 'c' || text[at + 3] == 'C') && IsHex(text[at + 4]) && IsHex(text[at + 5]))
            text.replace(at + 2, 4, "fffd");
    }
    return text;
}
