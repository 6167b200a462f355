#include "parser/PacketHeaders.h"

namespace {

constexpr DWORD PACKET_HEADER_SIZE = 6;     // start code and PES_packet_length
constexpr DWORD MPEG2_PES_FIXED_SIZE = 9;   // up to PES_header_data_length
constexpr DWORD TIMESTAMP_SIZE = 5;
constexpr ULONGLONG BAD_PTS = ~ULONGLONG{0};

DWORD TotalPacketLength(const BYTE* p)
{
    return (DWORD{p[4]} << 8 | p[5]) + PACKET_HEADER_SIZE;
}

// Stream ids that ISO/IEC 13818-1 gives no optional PES header.
bool HasNoPesHeader(BYTE code)
{
    switch (code) {
    case 0xBC:  // program stream map
    case 0xBE:  // padding
    case 0xBF:  // private stream 2
    case 0xF0:  // ECM
    case 0xF1:  // EMM
    case 0xF2:  // DSM-CC
    case 0xF8:  // H.222.1 type E
    case 0xFF:  // program stream directory
        return true;
    default:
        return false;
    }
}

// ISO/IEC 13818-1 PES packet; cbLookAhead bytes must follow the packet in the span.
DWORD ReadPesPacket(const BYTE* p, DWORD cbAvailable, DWORD cbLookAhead, PesPacketInfo* pInfo)
{
    *pInfo = PesPacketInfo{};
    if (cbAvailable < PACKET_HEADER_SIZE)
        return PACKET_NEED_MORE_DATA;
    const DWORD total = TotalPacketLength(p);
    if (cbAvailable < total || cbAvailable - total < cbLookAhead)
        return PACKET_NEED_MORE_DATA;

    if (HasNoPesHeader(p[3])) {
        pInfo->dwPacketLength = total;
        pInfo->dwPayloadOffset = PACKET_HEADER_SIZE;
        return total;
    }

    // The '10' marker bits of p[6] are not checked.
    if (total < MPEG2_PES_FIXED_SIZE)
        return PACKET_NOT_A_PACKET;
    pInfo->dwPacketLength = total;
    pInfo->dwPayloadOffset = DWORD{p[8]} + MPEG2_PES_FIXED_SIZE;
    if (p[7] & 0x80) {
        pInfo->bHasPts = TRUE;
        // A PTS field that runs past the packet is as bad as one with a cleared marker.
        const bool bInPacket = total - MPEG2_PES_FIXED_SIZE >= TIMESTAMP_SIZE;
        if (!bInPacket || !ReadTimestamp(p + MPEG2_PES_FIXED_SIZE, &pInfo->llPts))
            pInfo->llPts = BAD_PTS;
    }
    return total;
}

}  // namespace

DWORD ParsePesPacket(const BYTE* p, DWORD cbAvailable, PesPacketInfo* pInfo)
{
    return ReadPesPacket(p, cbAvailable, PES_LOOK_AHEAD, pInfo);
}

DWORD ParsePesPacketAtEnd(const BYTE* p, DWORD cbAvailable, PesPacketInfo* pInfo)
{
    return ReadPesPacket(p, cbAvailable, 0, pInfo);
}

// ISO/IEC 11172-1 packet: stuffing, STD buffer fields, then the timestamp fields.
DWORD ParseSystemPacket(const BYTE* p, DWORD cbAvailable, PesPacketInfo* pInfo)
{
    *pInfo = PesPacketInfo{};
    if (cbAvailable < PACKET_HEADER_SIZE)
        return PACKET_NEED_MORE_DATA;
    const DWORD total = TotalPacketLength(p);
    if (total > cbAvailable)
        return PACKET_NEED_MORE_DATA;
    pInfo->dwPacketLength = total;

    if (p[3] == 0xBF) {  // private stream 2 has no packet header fields
        pInfo->dwPayloadOffset = PACKET_HEADER_SIZE;
        return total;
    }

    // Invariant: pos < total <= cbAvailable whenever p[pos] is read.
    DWORD pos = PACKET_HEADER_SIZE;
    while (pos < total) {
        const BYTE b = p[pos];
        if (b & 0x80) {
            if (b != 0xFF)
                return PACKET_NOT_A_PACKET;
            pos += 1;  // stuffing_byte
        } else if ((b & 0xC0) == 0x40) {
            pos += 2;  // '01' STD_buffer_scale STD_buffer_size
        } else if (b == 0x0F) {
            pInfo->dwPayloadOffset = pos + 1;
            return total;
        } else if ((b & 0xF0) == 0x20 || (b & 0xF0) == 0x30) {
            const DWORD cbFields = (b & 0xF0) == 0x20 ? TIMESTAMP_SIZE : 2 * TIMESTAMP_SIZE;
            if (total - pos < cbFields)
                return PACKET_NOT_A_PACKET;
            ULONGLONG pts = 0;
            if (!ReadTimestamp(p + pos, &pts))  // the PTS comes first in both forms
                return PACKET_NOT_A_PACKET;
            pInfo->bHasPts = TRUE;
            pInfo->llPts = pts;
            pInfo->dwPayloadOffset = pos + cbFields;
            return total;
        } else {
            return PACKET_NOT_A_PACKET;
        }
    }
    return PACKET_NOT_A_PACKET;
}

// '001x' prefix, PTS[32..30], marker, PTS[29..15], marker, PTS[14..0], marker.
bool ReadTimestamp(const BYTE* q, ULONGLONG* pValue)
{
    if ((q[0] & 0xE0) != 0x20 || !(q[2] & 1) || !(q[4] & 1))
        return false;
    *pValue = (ULONGLONG{q[0]} >> 1 & 7) << 30 | ULONGLONG{q[1]} << 22 | (ULONGLONG{q[2]} >> 1) << 15 |
              ULONGLONG{q[3]} << 7 | ULONGLONG{q[4]} >> 1;
    return true;
}

bool FindStartCode(const BYTE** pp, LONG* pcbRemaining)
{
    const BYTE* p = *pp;
    LONG cb = *pcbRemaining;
    while (cb > 4 && !(p[0] == 0 && p[1] == 0 && p[2] == 1)) {
        ++p;
        --cb;
    }
    *pp = p;
    *pcbRemaining = cb;
    return cb >= 4;
}

// ISO/IEC 13818-1 / 11172-1 pack header, read for its marker bits and stuffing.
DWORD PackHeaderFreeOfStartCodes(const BYTE* p, DWORD cbAvailable)
{
    // A 00 00 01 needs two zero bytes followed by 01. The bytes checked below are
    // never zero, no two unchecked bytes are adjacent, and where two could be
    // (the MPEG-2 mux rate's first bytes) the byte after them ends in the
    // markers '11' and so is not 01.
    if (cbAvailable < 12)
        return 0;
    if ((p[4] & 0xF1) == 0x21) {  // MPEG-1: '0010', markers after each field
        const bool bMarkers = (p[6] & 0x01) && (p[8] & 0x01) && (p[9] & 0x80) && (p[11] & 0x01);
        return bMarkers ? 12 : 0;
    }
    if ((p[4] & 0xC4) != 0x44 || cbAvailable < 14)  // MPEG-2: '01' and the SCR's first marker
        return 0;
    const bool bMarkers = (p[6] & 0x04) && (p[8] & 0x04) && (p[9] & 0x01) && (p[12] & 0x03) == 0x03;
    if (!bMarkers || p[13] == 0)
        return 0;
    const DWORD length = 14 + (p[13] & 7);
    if (length > cbAvailable)
        return 0;
    for (DWORD i = 14; i < length; ++i)
        if (p[i] != 0xFF)
            return 0;
    return length;
}

// ISO/IEC 13818-1 pack header: the '1' marker after the SCR extension is bit 0 of
// byte 9; pack_stuffing_length is the low 3 bits of byte 13.
DWORD PackHeaderLength(const BYTE* p, DWORD cbAvailable)
{
    constexpr DWORD MPEG1_STEP = 10;
    constexpr DWORD MPEG2_FIXED_SIZE = 14;
    if (cbAvailable < MPEG1_STEP)
        return 0;
    if (!(p[9] & 1))
        return MPEG1_STEP;
    if (cbAvailable < MPEG2_FIXED_SIZE)
        return 0;
    const DWORD length = MPEG2_FIXED_SIZE + (p[13] & 7);
    return length <= cbAvailable ? length : 0;
}
