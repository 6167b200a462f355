#include "parser/CPacketHeaderScan.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "parser/PacketHeaders.h"
#include "parser/StreamTiming.h"

HRESULT CPacketHeaderScan::Scan(LONGLONG llFrom, LONGLONG llTo, IPacketHeaderVisitor* pVisitor)
{
    m_llRead = 0;
    m_bMpeg1 = FALSE;
    if (!m_pReader || !pVisitor)
        return E_POINTER;
    if (llFrom < 0 || llTo <= llFrom)
        return S_OK;
    if (!m_window) {
        m_window.reset(new (std::nothrow) BYTE[WINDOW_BYTES]);
        if (!m_window)
            return E_OUTOFMEMORY;
    }
    // The window holds the source's bytes [llAt - cbHeld, llAt): what the last
    // walk did not pass was moved to its front, and the next read goes behind it.
    LONGLONG llAt = llFrom;
    DWORD cbHeld = 0;
    while (llAt < llTo) {
        const LONG cbWant = static_cast<LONG>(std::min<LONGLONG>(WINDOW_BYTES - cbHeld, llTo - llAt));
        LONG cbGot = 0;
        const HRESULT hr = m_pReader->ReadAt(llAt, cbWant, m_window.get() + cbHeld, &cbGot);
        if (FAILED(hr))
            return hr;
        cbGot = std::clamp<LONG>(cbGot, 0, cbWant);
        llAt += cbGot;
        m_llRead += cbGot;
        cbHeld += static_cast<DWORD>(cbGot);
        BOOL bStopped = FALSE;
        DWORD cbWalked = WalkWindow(llAt - cbHeld, cbHeld, pVisitor, &bStopped);
        // The end of what the source holds, or of the range the caller gave.
        if (bStopped || cbGot < cbWant)
            break;
        // Every pack and packet fits in the window (a PES packet is at most 65541
        // bytes), so a full window the walk cannot enter holds none at its start.
        if (cbWalked == 0 && cbHeld == WINDOW_BYTES)
            cbWalked = 1;
        std::memmove(m_window.get(), m_window.get() + cbWalked, cbHeld - cbWalked);
        cbHeld -= cbWalked;
    }
    return S_OK;
}

DWORD CPacketHeaderScan::WalkWindow(LONGLONG llWindow, DWORD cbHeld, IPacketHeaderVisitor* pVisitor, BOOL* pbStopped)
{
    const BYTE* p = m_window.get();
    DWORD i = 0;
    while (i + 4 <= cbHeld) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) {
            // With p[i + 2] above 1 no start code begins at i, i + 1 or i + 2.
            i += p[i + 2] > 1 ? 3 : 1;
            continue;
        }
        const BYTE bId = p[i + 3];
        const DWORD cbLeft = cbHeld - i;
        if (bId == 0xBA) {
            if (cbLeft < 5)
                return i;
            if (m_syntax == BY_PACK_HEADER)
                m_bMpeg1 = (p[i + 4] & 0xF0) == 0x20 ? TRUE : FALSE;
            const DWORD cbPack = m_bMpeg1 ? 12 : PackHeaderLength(p + i, cbLeft);
            if (cbPack == 0 || cbPack > cbLeft)
                return i;
            i += cbPack;
            continue;
        }
        // A system header, the end code, or a start code of an elementary stream
        // seen where no packet header is: none holds another packet's header.
        if (bId < 0xBC) {
            i += 3;
            continue;
        }
        PesPacketInfo info{};
        const DWORD cbPacket = m_bMpeg1 && bId != 0xBC ? ParseSystemPacket(p + i, cbLeft, &info)
                                                       : ParsePesPacketAtEnd(p + i, cbLeft, &info);
        if (cbPacket == PACKET_NEED_MORE_DATA)
            return i;
        if (cbPacket == PACKET_NOT_A_PACKET) {
            i += 3;
            continue;
        }
        if (bId == 0xBC) {
            pVisitor->OnMap(p + i, cbPacket);
        } else if (bId != 0xBE) {
            ScannedPacket packet{};
            packet.llOffset = llWindow + i;
            packet.pPacket = p + i;
            packet.dwPacketLength = cbPacket;
            packet.dwPayloadOffset = std::min(info.dwPayloadOffset, cbPacket);
            packet.bStreamId = bId;
            packet.bHasSubStream = bId == 0xBD && !m_bMpeg1 && packet.dwPayloadOffset < cbPacket ? TRUE : FALSE;
            packet.bSubStreamId = packet.bHasSubStream ? p[i + packet.dwPayloadOffset] : 0;
            packet.bHasPts = info.bHasPts && info.llPts != ~ULONGLONG{0} ? TRUE : FALSE;
            packet.llPts = info.llPts;
            if (!pVisitor->OnPacket(packet)) {
                *pbStopped = TRUE;
                return i;
            }
        }
        i += cbPacket;
    }
    return i;
}
