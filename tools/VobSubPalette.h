// The 16-colour palette of a VobSub index: as RGB (0x00RRGGBB), from a DVD
// program chain's YCrCb entries, from the command line, or the default one
// used when the source names none.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using VobSubPalette = std::array<std::uint32_t, 16>;

// A palette for streams whose program chain is unknown (a plain VOB): black,
// greys and light/dark pairs of blue, red, green, yellow, magenta and cyan.
VobSubPalette DefaultVobSubPalette();

// A program chain's palette, each entry 0x00YYCrCb, to RGB by ITU-R BT.601:
// R = Y + 1.402 (Cr - 128), G = Y - 0.344 (Cb - 128) - 0.714 (Cr - 128),
// B = Y + 1.772 (Cb - 128), each rounded and clamped to 0-255.
VobSubPalette VobSubPaletteFromYCrCb(const std::array<std::uint32_t, 16>& ycrcb);

// "rrggbb,rrggbb,..." (16 entries of 6 hex digits, separated by commas and/or
// spaces). false with *pWhy when the text is not that.
bool ParseVobSubPalette(std::string_view text, VobSubPalette* pPalette, std::string* pWhy);
