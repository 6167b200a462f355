// A walk over the packet headers of a range of a program or system stream, read
// at positions through one window: packs are stepped over by their header
// length and packets by their packet length, with the multiplex header readers;
// bytes that are neither are passed to the next start code. Each packet is handed
// to a visitor whole, in place in the window (nothing is copied out of it), so a
// visitor that needs a payload reads it there. The probe looks further into a
// source than its chunks reach with it, and the stream survey, the seek locator
// and the command's walks over spans held in memory (analysis/PacketWalk.h) are
// uses of it. (The timing measurement, StreamTiming, reads the clock references
// of packets whose bytes run past its windows, which this walk does not report,
// and keeps its own walk.)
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

    // Walks the cb bytes at p, which lie at llBase in the source; returns where
    // it stopped: the start of a pack or packet that runs past them, where fewer
    // than 4 bytes are left, or where the visitor ended the walk (*pbStopped
    // then). *pState carries the last pack header met from one span of a source
    // to the next.
    static DWORD WalkSpan(const BYTE* p, DWORD cb, LONGLONG llBase, Syntax syntax, PacketWalkState* pState,
                          IPacketHeaderVisitor* pVisitor, BOOL* pbStopped);

private:
    IPositionedReader* m_pReader;
    Syntax m_syntax;
    DWORD m_cbWindow;
    PacketWalkState m_state;
    LONGLONG m_llRead = 0;
    std::unique_ptr<BYTE[]> m_window;
};
