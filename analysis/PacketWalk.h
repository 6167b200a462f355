// The packets of a span of a program or system stream held in memory, or of a
// range of a source read in pieces, walked by the one packet walk
// (CPacketHeaderScan, ISO/IEC 11172-1 packets after an MPEG-1 pack header and
// ISO/IEC 13818-1 PES packets otherwise): each complete packet (not padding, not
// a map or a system header) is handed to a callback with its ids, its payload
// and its PTS.
#pragma once

#include "parser/CPacketHeaderScan.h"
#include "parser/StreamTiming.h"

struct WalkedPacket {
    DWORD dwOffset;       // of its start code within the span (the range)
    DWORD dwPackOffset;   // of the pack header before it (its own offset when none was seen)
    BYTE bStreamId;
    bool bHasSubStream;   // private stream 1 (program or system stream)
    BYTE bSubStreamId;
    const BYTE* pPayload; // after the PES header (the sub-stream id included)
    DWORD cbPayload;
    bool bHasPts;
    ULONGLONG llPts;
};

namespace packet_walk_detail {

// Hands the walk's packets to the callbacks, with offsets from llOrigin.
template <typename PacketFn, typename MapFn>
class CCallbackVisitor final : public IPacketHeaderVisitor {
public:
    CCallbackVisitor(LONGLONG llOrigin, PacketFn& onPacket, MapFn& onMap)
        : m_llOrigin(llOrigin), m_onPacket(onPacket), m_onMap(onMap)
    {
    }
    BOOL OnPacket(const ScannedPacket& packet) override
    {
        WalkedPacket w{};
        w.dwOffset = static_cast<DWORD>(packet.llOffset - m_llOrigin);
        w.dwPackOffset = static_cast<DWORD>(packet.llPackOffset - m_llOrigin);
        w.bStreamId = packet.bStreamId;
        w.bHasSubStream = packet.bHasSubStream != FALSE;
        w.bSubStreamId = packet.bSubStreamId;
        w.pPayload = packet.pPacket + packet.dwPayloadOffset;
        w.cbPayload = packet.dwPacketLength - packet.dwPayloadOffset;
        w.bHasPts = packet.bHasPts != FALSE;
        w.llPts = packet.llPts;
        return m_onPacket(w) ? TRUE : FALSE;
    }
    void OnMap(const BYTE* pPacket, DWORD dwPacketLength) override { m_onMap(pPacket, dwPacketLength); }

private:
    LONGLONG m_llOrigin;
    PacketFn& m_onPacket;
    MapFn& m_onMap;
};

}  // namespace packet_walk_detail

// onPacket(const WalkedPacket&) returns false to stop the walk; onMap(const
// BYTE*, DWORD) gets each program stream map packet whole. Returns the offset
// the walk stopped at: the start of a pack or packet that runs past the span
// (or that onPacket refused), or where fewer than four bytes are left. A caller
// reading a stream in pieces carries the bytes from there into the next piece,
// with *pbMpeg1 (when given) carrying the syntax of the last pack header.
template <typename OnPacket, typename OnMap>
DWORD WalkPackets(const BYTE* p, DWORD cb, OnPacket onPacket, OnMap onMap, bool* pbMpeg1 = nullptr)
{
    packet_walk_detail::CCallbackVisitor<OnPacket, OnMap> visitor(0, onPacket, onMap);
    PacketWalkState state;
    state.bMpeg1 = pbMpeg1 && *pbMpeg1 ? TRUE : FALSE;
    BOOL bStopped = FALSE;
    const DWORD dwStop =
        CPacketHeaderScan::WalkSpan(p, cb, 0, CPacketHeaderScan::BY_PACK_HEADER, &state, &visitor, &bStopped);
    if (pbMpeg1)
        *pbMpeg1 = state.bMpeg1 != FALSE;
    return dwStop;
}

// The packets of [llFrom, llTo) of a source, read through one window of
// cbPiece bytes (CPacketHeaderScan): each byte is read once, and the walk ends
// where one walk over the whole range would end it, or where onPacket returns
// false. Offsets are from llFrom. *pllRead: the bytes read.
template <typename OnPacket, typename OnMap>
HRESULT WalkPacketsInPieces(IPositionedReader* pReader, LONGLONG llFrom, LONGLONG llTo, DWORD cbPiece,
                            OnPacket onPacket, OnMap onMap, LONGLONG* pllRead)
{
    *pllRead = 0;
    if (llTo <= llFrom)
        return S_OK;
    packet_walk_detail::CCallbackVisitor<OnPacket, OnMap> visitor(llFrom, onPacket, onMap);
    CPacketHeaderScan scan(pReader, CPacketHeaderScan::BY_PACK_HEADER, cbPiece);
    const HRESULT hr = scan.Scan(llFrom, llTo, &visitor);
    *pllRead = scan.BytesRead();
    return hr;
}
