// A walk over the packet headers of a range of a program or system stream, read
// at positions through one window: packs are stepped over by their header
// length and packets by their packet length, with the multiplex header readers;
// bytes that are neither are passed to the next start code. Each packet is handed
// to a visitor whole, in place in the window (nothing is copied out of it), so a
// visitor that needs a payload reads it there; a visitor may also take the pack
// headers, and packets whose bytes run past the window with their headers
// whole, which it then steps over unread. The probe looks further into a source
// than its chunks reach with it, and the stream survey, the seek locator, the
// timing measurement (StreamTiming) and the command's walks over spans held in
// memory (analysis/PacketWalk.h) are uses of it.
#pragma once

#include <memory>

#include "parser/StreamParser.h"

class IPositionedReader;

// One packet met by the scan (not padding, not a program stream map or a system
// header: those go to OnMap or are stepped over).
struct ScannedPacket {
    LONGLONG llOffset;        // of its start code in the source
    LONGLONG llPackOffset;    // of the last pack header before it in the span walked (llOffset when none)
    const BYTE* pPacket;      // the whole packet, valid during the call only
    DWORD dwPacketLength;     // 6-byte packet header included
    DWORD dwPayloadOffset;    // never beyond dwPacketLength
    BYTE bStreamId;
    BOOL bHasSubStream;       // private stream 1 with a payload byte (MPEG-1: 0x80 to 0x87 only)
    BYTE bSubStreamId;        // that byte (0 without one)
    BOOL bHasPts;             // a PTS field with good markers
    ULONGLONG llPts;
};

// A pack header met by the walk, whole.
struct ScannedPack {
    LONGLONG llOffset;       // of its start code in the source
    const BYTE* pPack;       // valid during the call only
    DWORD dwPackLength;      // stuffing included
    BOOL bMpeg1;             // ISO/IEC 11172-1 syntax (BY_PACK_HEADER only)
};

// A packet the walk does not hand over whole, met where its header lies whole
// in the span: one whose bytes run past the span (at least CUT_HEADER_BYTES of
// it held, or any part when the span is the last of the walk, so that what is
// held may then end within the header), or one of unbounded length
// (PES_packet_length 0, as ISO/IEC 13818-1 allows for video in a transport
// stream), whose end no header gives.
struct PartialPacket {
    LONGLONG llOffset;       // of its start code in the source
    const BYTE* pPacket;     // its first cbHeld bytes, valid during the call only
    DWORD cbHeld;            // the bytes from its start code to the end of the span
    DWORD dwPacketLength;    // more than cbHeld, 6-byte packet header included; 0 unbounded
    BYTE bStreamId;
};

// What a walk carries from one span of a source to the next.
struct PacketWalkState {
    BOOL bMpeg1 = FALSE;          // the last pack header met was an MPEG-1 one (BY_PACK_HEADER)
    LONGLONG llPackOffset = -1;   // of the last pack header met; -1 before the first
};

class IPacketHeaderVisitor {
public:
    // FALSE ends the scan.
    virtual BOOL OnPacket(const ScannedPacket& packet) = 0;
    // A program stream map packet, whole.
    virtual void OnMap(const BYTE* pPacket, DWORD dwPacketLength) = 0;
    // Each pack header; nothing by default.
    virtual void OnPack(const ScannedPack&) {}
    // TRUE: a packet not handed over whole goes to OnPartialPacket; the walk
    // steps over one that runs past the span (a scan does not read its bytes
    // past the window) and goes on after the start code of an unbounded one.
    // FALSE, the default: the walk stops at the start of a packet that runs
    // past the span, which a scan carries into its next window (one that runs
    // past the range is not reported), and passes an unbounded one by.
    virtual BOOL TakesPartialPackets() const { return FALSE; }
    virtual void OnPartialPacket(const PartialPacket&) {}

protected:
    ~IPacketHeaderVisitor() = default;
};

class CPacketHeaderScan {
public:
    // PES_ONLY reads every packet with the ISO/IEC 13818-1 PES reader (the program
    // stream parser's view); BY_PACK_HEADER reads ISO/IEC 11172-1 packets after an
    // MPEG-1 pack header and PES packets otherwise.
    enum Syntax { PES_ONLY, BY_PACK_HEADER };

    // The window holds the longest PES packet after a pack header many times over.
    static constexpr DWORD WINDOW_BYTES = 256 * 1024;

    // The smallest window: it still holds the longest PES packet after a pack header.
    static constexpr DWORD MIN_WINDOW_BYTES = 128 * 1024;

    // A packet header starting this far before the end of a span lies whole in
    // it (an ISO/IEC 13818-1 PES header is at most 9 + 255 bytes).
    static constexpr DWORD CUT_HEADER_BYTES = 512;

    // cbWindow (at least MIN_WINDOW_BYTES) bounds the reads: a visitor that ends
    // the walk early has cost at most one window.
    CPacketHeaderScan(IPositionedReader* pReader, Syntax syntax, DWORD cbWindow = WINDOW_BYTES)
        : m_pReader(pReader), m_syntax(syntax), m_cbWindow(cbWindow < MIN_WINDOW_BYTES ? MIN_WINDOW_BYTES : cbWindow)
    {
    }

    // Walks [llFrom, llTo), or up to the end of what the reader holds when that is
    // nearer: a read that comes back short ends the scan, so a source still being
    // written is scanned as far as it is written, without waiting. A pack or
    // packet that runs past the end is not reported. S_OK (also when the visitor
    // ended it), E_OUTOFMEMORY, or the reader's failure.
    HRESULT Scan(LONGLONG llFrom, LONGLONG llTo, IPacketHeaderVisitor* pVisitor);

    // Bytes read by the last Scan.
    LONGLONG BytesRead() const { return m_llRead; }
    // Where the last Scan's reading ended: after the last byte read or stepped
    // over, at most llTo (llFrom when nothing was read).
    LONGLONG Reached() const { return m_llReached; }

    // Walks the cb bytes at p, which lie at llBase in the source; returns where
    // it stopped: the start of a pack or packet that runs past them, where fewer
    // than 4 bytes are left, or where the visitor ended the walk (*pbStopped
    // then); past cb when it stepped over a packet that runs past them
    // (TakesPartialPackets).
    // *pState carries the last pack header met from one span of a source to the
    // next. bLastSpan: no bytes follow the span in the walk, so a packet that
    // runs past it is a partial packet however little of it is held.
    static DWORD WalkSpan(const BYTE* p, DWORD cb, LONGLONG llBase, Syntax syntax, PacketWalkState* pState,
                          IPacketHeaderVisitor* pVisitor, BOOL* pbStopped, BOOL bLastSpan = FALSE);

private:
    IPositionedReader* m_pReader;
    Syntax m_syntax;
    DWORD m_cbWindow;
    PacketWalkState m_state;
    LONGLONG m_llRead = 0;
    LONGLONG m_llReached = 0;
    std::unique_ptr<BYTE[]> m_window;
};
