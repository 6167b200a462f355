// A Video CD's MPEG track as a file (MPEGAV/AVSEQnn.DAT): a RIFF "CDXA" header,
// then the raw 2352-byte CD-ROM XA Mode 2 sectors as the disc holds them (IEC
// 10149 / CD-ROM XA): 12 sync bytes, a 4-byte header, the 8-byte subheader
// (file, channel, submode, coding information, twice) and, in a Form 2 sector,
// 2324 bytes of data (one pack of the MPEG-1 system stream) and a 4-byte EDC.
//
// The splitter's resync steps over the sector framing between packs, so the
// sectors are left in place; only a sector that carries no real-time Form 2
// data (its submode lacks the real-time or the Form 2 bit: a Form 1 data
// sector, the disc's own files) is blanked when it is read, so that its bytes
// are never taken for packs. Nothing here knows of the filter graph.
#pragma once

#include <cstddef>

#include "winapi/WinTypes.h"

constexpr LONG CDXA_SECTOR_BYTES = 2352;
// Where the submode byte lies in a sector.
constexpr LONG CDXA_SUBMODE_OFFSET = 18;
constexpr BYTE CDXA_SUBMODE_REAL_TIME = 0x40;
constexpr BYTE CDXA_SUBMODE_FORM2 = 0x20;

// RIFF "CDXA": the file offset of its "data" chunk's contents (the first
// sector), found by walking the chunks in the cb bytes at p; false when the
// span holds no RIFF CDXA header or no "data" chunk.
bool FindCdxaSectors(const BYTE* p, std::size_t cb, DWORD* pdwFirstSector);

// True for the submode of a sector whose data is real-time Form 2 data.
inline bool IsRealTimeSector(BYTE bSubmode)
{
    return (bSubmode & (CDXA_SUBMODE_REAL_TIME | CDXA_SUBMODE_FORM2)) == (CDXA_SUBMODE_REAL_TIME | CDXA_SUBMODE_FORM2);
}

// A sector's submode byte that lies outside a read, from the source: S_OK with
// the byte, S_FALSE when the source does not hold it (not yet, or beyond its end).
class ISubmodeSource {
public:
    virtual HRESULT ReadByteAt(LONGLONG llPosition, BYTE* pb) = 0;

protected:
    ~ISubmodeSource() = default;
};

// Blanks (zeroes) the bytes of every sector that is not real-time data within
// the cb bytes read at llPosition into p, so that reads of any length and
// position blank the same bytes. A sector whose submode byte lies outside the
// read is looked up in *pSource; one whose submode the source does not hold
// (a last sector cut before it) is left as it is.
HRESULT BlankNonRealTimeSectors(LONGLONG llFirstSector, LONGLONG llPosition, BYTE* p, LONG cb, ISubmodeSource* pSource);
