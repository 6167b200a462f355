#include "parser/ProgramStreamMap.h"

#include "parser/Crc32Mpeg2.h"

namespace {

constexpr DWORD PACKET_HEADER_SIZE = 6;  // start code and program_stream_map_length
constexpr DWORD FIXED_FIELDS_SIZE = 4;   // version byte, marker byte, program_stream_info_length
constexpr DWORD ENTRY_HEADER_SIZE = 4;   // stream_type, elementary_stream_id, info length
constexpr DWORD CRC_SIZE = 4;
// Version byte, marker byte, both loop lengths and the CRC.
constexpr DWORD MIN_MAP_LENGTH = FIXED_FIELDS_SIZE + 2 + CRC_SIZE;

DWORD Read16(const BYTE* q)
{
    return DWORD{q[0]} << 8 | q[1];
}

}  // namespace

bool ReadProgramStreamMap(const BYTE* p, DWORD cbAvailable, ProgramStreamMap* pMap)
{
    if (cbAvailable < PACKET_HEADER_SIZE || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0xBC)
        return false;
    const DWORD cbMap = Read16(p + 4);
    if (cbMap < MIN_MAP_LENGTH || cbMap > MAX_PROGRAM_STREAM_MAP_LENGTH)
        return false;
    const DWORD cbTotal = PACKET_HEADER_SIZE + cbMap;
    if (cbAvailable < cbTotal)
        return false;
    if (!(p[6] & 0x80))  // current_next_indicator: not yet applicable
        return false;
    if (Crc32Mpeg2(p, cbTotal) != 0)
        return false;

    // From here every offset is checked against cbEnd, the first CRC byte.
    const DWORD cbEnd = cbTotal - CRC_SIZE;
    DWORD pos = PACKET_HEADER_SIZE + 2;
    const DWORD cbInfo = Read16(p + pos);
    pos += 2;
    if (cbInfo > cbEnd - pos || cbEnd - pos - cbInfo < 2)
        return false;
    pos += cbInfo;
    const DWORD cbEntries = Read16(p + pos);
    pos += 2;
    if (cbEntries != cbEnd - pos)
        return false;

    ProgramStreamMap map{};
    while (pos < cbEnd) {
        if (cbEnd - pos < ENTRY_HEADER_SIZE)
            return false;
        const BYTE bType = p[pos];
        const BYTE bId = p[pos + 1];
        const DWORD cbEntryInfo = Read16(p + pos + 2);
        pos += ENTRY_HEADER_SIZE;
        if (cbEntryInfo > cbEnd - pos)
            return false;
        pos += cbEntryInfo;
        map.abStreamType[bId] = bType;
    }
    map.bVersion = p[6] & 0x1F;
    map.bValid = TRUE;
    *pMap = map;
    return true;
}
