// Stateless readers of the multiplex headers, shared by both parsers. They read in
// place and never past the count they are given: a length field that points past
// the span gives "need more data", never a read beyond it.
#pragma once

#include "parser/StreamParser.h"

// Result convention of the packet readers.
constexpr DWORD PACKET_NEED_MORE_DATA = 0;
constexpr DWORD PACKET_NOT_A_PACKET = 4;

// Bytes the PES reader wants after a packet before it calls the packet complete.
constexpr DWORD PES_LOOK_AHEAD = 4;

// ISO/IEC 13818-1 PES packet: 0 (need more data: the packet and 4 bytes after it
// must be present), 4 (not a packet), or the total packet length. The payload
// offset may lie beyond the packet length (a PES header longer than its packet);
// a PTS field that does not lie inside the packet reads as a bad PTS (all ones).
DWORD ParsePesPacket(const BYTE* p, DWORD cbAvailable, PesPacketInfo* pInfo);
// Same, but a packet that ends exactly at cbAvailable is complete (end of input).
DWORD ParsePesPacketAtEnd(const BYTE* p, DWORD cbAvailable, PesPacketInfo* pInfo);
// ISO/IEC 11172-1 packet: 0, 4, or the total packet length (no look-ahead needed).
// On success the payload offset is never beyond the packet length.
DWORD ParseSystemPacket(const BYTE* p, DWORD cbAvailable, PesPacketInfo* pInfo);
// ISO/IEC 13818-1 / 11172-1 33-bit timestamp field of 5 bytes (the caller
// guarantees all 5 are readable).
bool ReadTimestamp(const BYTE* q, ULONGLONG* pValue);
// Advances *pp while more than 4 bytes remain and no 00 00 01 is at *pp; true when
// at least 4 bytes remain (the caller checks the code itself).
bool FindStartCode(const BYTE** pp, LONG* pcbRemaining);
// ISO/IEC 13818-1 pack header at p: its length (14 + stuffing) when bit 0 of p[9]
// is set and the whole header is in the span; 10 for a header without that
// marker; 0 when more data is needed (fewer than 10 bytes, fewer than 14 with the
// marker, or stuffing that runs past the span).
DWORD PackHeaderLength(const BYTE* p, DWORD cbAvailable);
// ISO/IEC 13818-1 / 11172-1 pack header at p (p[0..3] = 00 00 01 BA) whose
// marker bits are set, whose reserved/stuffing-length byte is not 0 and whose
// stuffing bytes are 0xFF: its length. No 00 00 01 can begin inside such a
// header after p, so a scan for start codes may step over it whole. 0 for any
// other header, or one not wholly in the span.
DWORD PackHeaderFreeOfStartCodes(const BYTE* p, DWORD cbAvailable);
