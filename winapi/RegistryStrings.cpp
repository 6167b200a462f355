/*
 * Routes text conversions through Unicode code points: the decoders turn bytes into a vector of
 * them, and the appenders encode one at a time onto the caller's buffer. Malformed input is
 * replaced rather than refused, so such text does not come back with the same bytes. Name
 * comparison and path splitting work on plain bytes, which suits UTF-8 because its multibyte
 * sequences contain no byte below 0x80. Nothing is kept between calls.
 */
#include "winapi/RegistryStrings.h"

namespace registry {

// Folds only A to Z, exactly as LessNoCase does, so value lookup and the subkey map agree on which
// names are equal.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    return true;
}

void AppendUtf8(std::string& out, std::uint32_t cp)
{
    // Surrogates and values past U+10FFFF have no UTF-8 form; writing U+FFFD keeps the output
    // decodable.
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
        // A stray continuation byte leaves len at 0, and a sequence cut off by the end of s fails
        // here before the loop can read past it.
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (b & 0x3F);
        }
        // The minimum rejects overlong forms: C0 80 yields 0, below 0x80, so it decodes as U+00C0
        // and U+0080 instead of a hidden NUL.
        if (ok && len > 1 && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(b0);
            // Skipping one byte, not len, keeps what follows: E9 41 gives U+00E9 and then 'A'.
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
        // U+1F600 leaves 0xF600, giving units D83D and DE00, stored as 3D D8 00 DE.
        cp -= 0x10000;
        unit(0xD800 | (cp >> 10));
        unit(0xDC00 | (cp & 0x3FF));
    }
}

std::vector<std::uint32_t> DecodeUtf16le(const BYTE* data, std::size_t cb, bool* clean)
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
                // Skips the low half just used; without a valid low half, only u is replaced and
                // the next unit is judged by itself.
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

std::vector<std::string> SplitPath(std::string_view s)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // After the last part start is s.size() + 1, which ends the loop; an empty s yields no parts.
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

}  // namespace registry
