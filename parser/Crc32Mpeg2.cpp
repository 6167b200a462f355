/*
 * Checks a block a byte at a time against a 256-entry table worked out at compile time, so no call
 * pays for the setup.
 */
#include "parser/Crc32Mpeg2.h"

#include <array>

namespace {

constexpr std::array<DWORD, 256> MakeTable()
{
    std::array<DWORD, 256> table{};
    for (DWORD i = 0; i < 256; ++i) {
        DWORD c = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<DWORD, 256> CRC_TABLE = MakeTable();

}  // namespace

DWORD Crc32Mpeg2(const BYTE* p, DWORD cb)
{
    // An empty block returns this preset unchanged.
    DWORD crc = 0xFFFFFFFFu;
    for (DWORD i = 0; i < cb; ++i)
        crc = (crc << 8) ^ CRC_TABLE[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}
