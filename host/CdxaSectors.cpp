/*
 * Finds where the sectors of a RIFF CDXA file begin, and zeroes in a buffer those not marked
 * real-time. The blanking works in place for any position and length, and asks pSource for a
 * submode byte that lies outside the buffer.
 */
#include "host/CdxaSectors.h"

#include <algorithm>
#include <cstring>

namespace {

DWORD ReadLe32(const BYTE* p) { return DWORD{p[0]} | DWORD{p[1]} << 8 | DWORD{p[2]} << 16 | DWORD{p[3]} << 24; }

}  // namespace

bool FindCdxaSectors(const BYTE* p, std::size_t cb, DWORD* pdwFirstSector)
{
    if (!p || cb < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "CDXA", 4) != 0)
        return false;
    // RIFF chunks: a 4-byte id, a 4-byte little-endian size, the contents
    // padded to an even length.
    std::size_t at = 12;
    while (at + 8 <= cb) {
        const DWORD cbChunk = ReadLe32(p + at + 4);
        if (std::memcmp(p + at, "data", 4) == 0) {
            *pdwFirstSector = static_cast<DWORD>(at + 8);
            return true;
        }
        // A 16-byte chunk at 12 leads to 12 + 8 + 16 = 36; a data chunk there puts the first
        // sector at 44.
        const std::size_t next = at + 8 + std::size_t{cbChunk} + (cbChunk & 1);
        // Where size_t has 32 bits a huge size can wrap the sum, and the walk would go backwards.
        if (next <= at)
            return false;
        at = next;
    }
    return false;
}

HRESULT BlankNonRealTimeSectors(LONGLONG llFirstSector, LONGLONG llPosition, BYTE* p, LONG cb, ISubmodeSource* pSource)
{
    const LONGLONG llEnd = llPosition + cb;
    if (cb <= 0 || llEnd <= llFirstSector)
        return S_OK;
    LONGLONG llSector = llFirstSector;
    // Rounds down to the start of the sector that holds llPosition, so a read beginning inside a
    // sector is still judged by that sector's submode byte.
    if (llPosition > llFirstSector)
        llSector += (llPosition - llFirstSector) / CDXA_SECTOR_BYTES * CDXA_SECTOR_BYTES;
    for (; llSector < llEnd; llSector += CDXA_SECTOR_BYTES) {
        const LONGLONG llSubmode = llSector + CDXA_SUBMODE_OFFSET;
        BYTE bSubmode = 0;
        if (llSubmode >= llPosition && llSubmode < llEnd) {
            bSubmode = p[llSubmode - llPosition];
        } else {
            const HRESULT hr = pSource->ReadByteAt(llSubmode, &bSubmode);
            if (FAILED(hr))
                return hr;
            if (hr == S_FALSE)
                continue;  // not there: nothing of the sector to tell by
        }
        if (IsRealTimeSector(bSubmode))
            continue;
        const LONGLONG llFrom = std::max(llSector, llPosition);
        const LONGLONG llTo = std::min(llSector + CDXA_SECTOR_BYTES, llEnd);
        std::memset(p + (llFrom - llPosition), 0, static_cast<std::size_t>(llTo - llFrom));
    }
    return S_OK;
}
