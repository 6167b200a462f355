/*
 * Supplies the 16 subtitle colours from a fixed table, from YCrCb entries or from text. The parser
 * fills a local palette and copies it out only once exactly 16 entries have been accepted, so a
 * failure leaves the caller's palette as it was and sets only the message.
 */
#include "tools/VobSubPalette.h"

#include <algorithm>
#include <cmath>

VobSubPalette DefaultVobSubPalette()
{
    return {0x000000, 0xf0f0f0, 0xcccccc, 0x999999, 0x3333fa, 0x1111bb, 0xfa3333, 0xbb1111,
            0x33fa33, 0x11bb11, 0xfafa33, 0xbbbb11, 0xfa33fa, 0xbb11bb, 0x33fafa, 0x11bbbb};
}

VobSubPalette VobSubPaletteFromYCrCb(const std::array<std::uint32_t, 16>& ycrcb)
{
    // Limiting to 0-255 keeps a channel from spilling into its neighbour when shifted. Y 235 with
    // Cr 240 gives 235 + 1.402 * 112 = 392 for red, which becomes 255.
    auto channel = [](double v) {
        return static_cast<std::uint32_t>(std::clamp(std::lround(v), 0L, 255L));
    };
    VobSubPalette rgb{};
    for (std::size_t i = 0; i < ycrcb.size(); ++i) {
        const double y = (ycrcb[i] >> 16) & 0xFFu;
        const double cr = static_cast<double>((ycrcb[i] >> 8) & 0xFFu) - 128.0;
        const double cb = static_cast<double>(ycrcb[i] & 0xFFu) - 128.0;
        rgb[i] = channel(y + 1.402 * cr) << 16 | channel(y - 0.344 * cb - 0.714 * cr) << 8 | channel(y + 1.772 * cb);
    }
    return rgb;
}

bool ParseVobSubPalette(std::string_view text, VobSubPalette* pPalette, std::string* pWhy)
{
    VobSubPalette palette{};
    std::size_t n = 0;
    std::size_t i = 0;
    auto separator = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    while (i < text.size()) {
        // Runs of separators are skipped whole, so "a,,b" holds no empty entry, and an empty text
        // reaches the final count with 0.
        if (separator(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !separator(text[end]))
            ++end;
        const std::string_view entry = text.substr(i, end - i);
        std::uint32_t v = 0;
        // Six digits of four bits fill exactly the 24 bits of 0x00RRGGBB.
        bool bHex = entry.size() == 6;
        for (std::size_t k = 0; bHex && k < entry.size(); ++k) {
            const char c = entry[k];
            const int d = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            bHex = d >= 0;
            v = v << 4 | static_cast<std::uint32_t>(d < 0 ? 0 : d);
        }
        if (!bHex) {
            *pWhy = "palette entry " + std::to_string(n + 1) + " is \"" + std::string(entry) +
                    "\", not 6 hexadecimal digits (rrggbb)";
            return false;
        }
        // Checked before the store, so a seventeenth entry never writes past the array. A
        // malformed one is reported for its digits instead.
        if (n == palette.size()) {
            *pWhy = "a palette has 16 entries, not more";
            return false;
        }
        palette[n++] = v;
        i = end;
    }
    if (n != palette.size()) {
        *pWhy = "a palette has 16 entries (rrggbb, comma-separated), not " + std::to_string(n);
        return false;
    }
    *pPalette = palette;
    return true;
}
