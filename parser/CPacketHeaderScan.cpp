#include "parser/CPacketHeaderScan.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "parser/PacketHeaders.h"
#include "parser/StreamTiming.h"

HRESULT CPacketHeaderScan::Scan(LONGLONG llFrom, LONGLONG llTo, IPacketHeaderVisitor* pVisitor)
{
    m_llRead = 0;
    m_llReached = llFrom;
    m_state = PacketWalkState{};
    if (!m_pReader || !pVisitor)
        return E_POINTER;
    if (llFrom < 0 || llTo <= llFrom)
        return S_OK;
    if (!m_window) {
        m_window.reset(new (std::nothrow) BYTE[m_cbWindow]);
        if (!m_window)
            return E_OUTOFMEMORY;
    }
    // The window holds the source's bytes [llAt - cbHeld, llAt): what the last
    // walk did not pass was moved to its front, and the next read goes behind it.
    LONGLONG llAt = llFrom;
    DWORD cbHeld = 0;
    while (llAt < llTo) {
        const LONG cbWant = static_cast<LONG>(std::min<LONGLONG>(m_cbWindow - cbHeld, llTo - llAt));
        LONG cbGot = 0;
        const HRESULT hr = m_pReader->ReadAt(llAt, cbWant, m_window.get() + cbHeld, &cbGot);
        if (FAILED(hr))
            return hr;
        cbGot = std::clamp<LONG>(cbGot, 0, cbWant);
        llAt += cbGot;
        m_llRead += cbGot;
        m_llReached = llAt;
        cbHeld += static_cast<DWORD>(cbGot);
        // The end of what the source holds, or of the range the caller gave.
        const BOOL bLast = cbGot < cbWant || llAt >= llTo;
        BOOL bStopped = FALSE;
        DWORD cbWalked =
            WalkSpan(m_window.get(), cbHeld, llAt - cbHeld, m_syntax, &m_state, pVisitor, &bStopped, bLast);
        if (bStopped || bLast)
            break;
        if (cbWalked >= cbHeld) {
            // Stepped over a packet that runs past the window: reading goes on after it.
            llAt += cbWalked - cbHeld;
            m_llReached = std::min(llAt, llTo);
            cbHeld = 0;
            continue;
        }
        // Every pack and packet fits in the window (a PES packet is at most 65541
        // bytes), so a full window the walk cannot enter holds none at its start.
        if (cbWalked == 0 && cbHeld == m_cbWindow)
            cbWalked = 1;
        std::memmove(m_window.get(), m_window.get() + cbWalked, cbHeld - cbWalked);
        cbHeld -= cbWalked;
    }
    return S_OK;
}

DWORD CPacketHeaderScan::WalkSpan(const BYTE* p, DWORD cb, LONGLONG llBase, Syntax syntax, PacketWalkState* pState,
                                  IPacketHeaderVisitor* pVisitor, BOOL* pbStopped, BOOL bLastSpan)
{
    BOOL bMpeg1 = syntax == BY_PACK_HEADER && pState->bMpeg1;
    LONGLONG llPack = pState->llPackOffset;
    const auto stopAt = [&](DWORD i) {
        pState->bMpeg1 = bMpeg1;
        pState->llPackOffset = llPack;
        return i;
    };
    DWORD i = 0;
    while (i + 4 <= cb) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) {
            // With p[i + 2] above 1 no start code begins at i, i + 1 or i + 2.
            i += p[i + 2] > 1 ? 3 : 1;
            continue;
        }
        const BYTE bId = p[i + 3];
        const DWORD cbLeft = cb - i;
        if (bId == 0xBA) {
            if (cbLeft < 5)
                return stopAt(i);
            if (syntax == BY_PACK_HEADER)
                bMpeg1 = (p[i + 4] & 0xF0) == 0x20 ? TRUE : FALSE;
            const DWORD cbPack = bMpeg1 ? 12 : PackHeaderLength(p + i, cbLeft);
            if (cbPack == 0 || cbPack > cbLeft)
                return stopAt(i);
            llPack = llBase + i;
            pVisitor->OnPack({llPack, p + i, cbPack, bMpeg1});
            i += cbPack;
            continue;
        }
        // The end code, or a start code of an elementary stream seen where no
        // packet header is: none holds another packet's header.
        if (bId < 0xBB) {
            i += 3;
            continue;
        }
        // The system header and the map carry a length as PES packets do and
        // no header fields; both are stepped over whole.
        const BOOL bPlain = bId == 0xBB || bId == 0xBC;
        PesPacketInfo info{};
        const DWORD cbPacket = bMpeg1 && !bPlain ? ParseSystemPacket(p + i, cbLeft, &info)
                                                 : ParsePesPacketAtEnd(p + i, cbLeft, &info);
        if (cbPacket == PACKET_NEED_MORE_DATA) {
            // Fewer than 6 bytes give no length to step over.
            if (cbLeft < 6 || (!bLastSpan && cbLeft < CUT_HEADER_BYTES) || !pVisitor->TakesPartialPackets())
                return stopAt(i);
            const DWORD dwLength = 6 + (DWORD{p[i + 4]} << 8 | p[i + 5]);
            pVisitor->OnPartialPacket({llBase + i, p + i, cbLeft, dwLength, bId});
            // The length is past what is held: the reader found the packet cut.
            stopAt(i);
            return i + dwLength;
        }
        if (cbPacket == PACKET_NOT_A_PACKET) {
            // PES_packet_length 0: unbounded, its header read by the visitor.
            if (p[i + 4] == 0 && p[i + 5] == 0 && pVisitor->TakesPartialPackets()) {
                if (!bLastSpan && cbLeft < CUT_HEADER_BYTES)
                    return stopAt(i);
                pVisitor->OnPartialPacket({llBase + i, p + i, cbLeft, 0, bId});
            }
            i += 3;
            continue;
        }
        if (bId == 0xBC) {
            pVisitor->OnMap(p + i, cbPacket);
        } else if (bId != 0xBB && bId != 0xBE) {
            ScannedPacket packet{};
            packet.llOffset = llBase + i;
            packet.llPackOffset = llPack >= 0 ? llPack : packet.llOffset;
            packet.pPacket = p + i;
            packet.dwPacketLength = cbPacket;
            packet.dwPayloadOffset = std::min(info.dwPayloadOffset, cbPacket);
            packet.bStreamId = bId;
            // An MPEG-1 system stream has sub-streams only where FFmpeg's muxer
            // writes AC-3 behind a DVD-style header (sub-stream 0x80 to 0x87).
            packet.bHasSubStream = bId == 0xBD && packet.dwPayloadOffset < cbPacket &&
                                           (!bMpeg1 || (p[i + packet.dwPayloadOffset] & 0xF8) == 0x80)
                                       ? TRUE
                                       : FALSE;
            packet.bSubStreamId = packet.bHasSubStream ? p[i + packet.dwPayloadOffset] : 0;
            packet.bHasPts = info.bHasPts && info.llPts != ~ULONGLONG{0} ? TRUE : FALSE;
            packet.llPts = info.llPts;
            if (!pVisitor->OnPacket(packet)) {
                *pbStopped = TRUE;
                return stopAt(i);
            }
        }
        i += cbPacket;
    }
    return stopAt(i);
}
