// A walk over the packets of a span of a program or system stream with the
// parser's header readers: each complete packet (not padding, not a map or a
// system header) is handed to a callback with its ids, its payload and its PTS.
// Packs are stepped over by their header length, packets by their length, and
// bytes that are neither are skipped to the next start code.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "parser/PacketHeaders.h"
#include "parser/StreamTiming.h"

struct WalkedPacket {
    DWORD dwOffset;       // of its start code within the span
    DWORD dwPackOffset;   // of the pack header before it (its own offset when none was seen)
    BYTE bStreamId;
    bool bHasSubStream;   // private stream 1 of a program stream
    BYTE bSubStreamId;
    const BYTE* pPayload; // after the PES header (the sub-stream id included)
    DWORD cbPayload;
    bool bHasPts;
    ULONGLONG llPts;
};

// onPacket(const WalkedPacket&) returns false to stop the walk; onMap(const
// BYTE*, DWORD) gets each program stream map packet whole. Returns the offset
// the walk stopped at: the start of a pack or packet that runs past the span
// (or that onPacket refused), or where fewer than four bytes are left. A caller
// reading a stream in pieces carries the bytes from there into the next piece,
// with *pbMpeg1 (when given) carrying the syntax of the last pack header.
template <typename OnPacket, typename OnMap>
DWORD WalkPackets(const BYTE* p, DWORD cb, OnPacket onPacket, OnMap onMap, bool* pbMpeg1 = nullptr)
{
    bool bMpeg1 = pbMpeg1 && *pbMpeg1;
    const auto stopAt = [&](DWORD dwOffset) {
        if (pbMpeg1)
            *pbMpeg1 = bMpeg1;
        return dwOffset;
    };
    bool bPackSeen = false;
    DWORD dwPack = 0;
    DWORD i = 0;
    while (i + 4 <= cb) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) {
            ++i;
            continue;
        }
        const BYTE id = p[i + 3];
        const DWORD cbLeft = cb - i;
        if (id == 0xBA) {
            if (cbLeft < 5)
                return stopAt(i);
            bMpeg1 = (p[i + 4] & 0xF0) == 0x20;
            const DWORD cbPack = bMpeg1 ? 12 : PackHeaderLength(p + i, cbLeft);
            if (cbPack == 0 || cbPack > cbLeft)
                return stopAt(i);
            dwPack = i;
            bPackSeen = true;
            i += cbPack;
            continue;
        }
        if (id < 0xBB) {
            i += 3;
            continue;
        }
        PesPacketInfo info{};
        const bool bPlain = id == 0xBB || id == 0xBC;
        const DWORD cbPacket = bMpeg1 && !bPlain ? ParseSystemPacket(p + i, cbLeft, &info)
                                                 : ParsePesPacketAtEnd(p + i, cbLeft, &info);
        if (cbPacket == PACKET_NEED_MORE_DATA)
            return stopAt(i);  // runs past the span
        if (cbPacket == PACKET_NOT_A_PACKET) {
            i += 3;
            continue;
        }
        if (id == 0xBC) {
            onMap(p + i, cbPacket);
        } else if (id != 0xBB && id != 0xBE) {
            WalkedPacket w{};
            w.dwOffset = i;
            w.dwPackOffset = bPackSeen ? dwPack : i;
            w.bStreamId = id;
            const DWORD payload = std::min(info.dwPayloadOffset, cbPacket);
            w.pPayload = p + i + payload;
            w.cbPayload = cbPacket - payload;
            w.bHasSubStream = id == 0xBD && !bMpeg1 && w.cbPayload > 0;
            w.bSubStreamId = w.bHasSubStream ? w.pPayload[0] : 0;
            w.bHasPts = info.bHasPts && info.llPts != ~ULONGLONG{0};
            w.llPts = info.llPts;
            if (!onPacket(w))
                return stopAt(i);
        }
        i += cbPacket;
    }
    return stopAt(i);
}

// The packets of [llFrom, llTo) of a source, walked in pieces of at most cbPiece
// bytes read through one buffer (not zero-filled): what the walk has not passed
// (an unfinished pack or packet) moves to the front and the next piece is read
// behind it, so each byte is read once and the walk ends where one walk over the
// whole range would end it, or where onPacket returns false. cbPiece must hold
// the longest PES packet after a pack header. *pllRead: the bytes read.
template <typename OnPacket, typename OnMap>
HRESULT WalkPacketsInPieces(IPositionedReader* pReader, LONGLONG llFrom, LONGLONG llTo, DWORD cbPiece,
                            OnPacket onPacket, OnMap onMap, LONGLONG* pllRead)
{
    *pllRead = 0;
    const DWORD cbBuffer = static_cast<DWORD>(std::clamp<LONGLONG>(llTo - llFrom, 0, cbPiece));
    if (cbBuffer == 0)
        return S_OK;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[cbBuffer]);
    if (!buffer)
        return E_OUTOFMEMORY;
    bool bStopped = false;
    const auto onEach = [&](const WalkedPacket& w) {
        bStopped = !onPacket(w);
        return !bStopped;
    };
    LONGLONG llAt = llFrom;
    DWORD cbHeld = 0;
    bool bMpeg1 = false;
    while (llAt < llTo) {
        const LONG cbWant = static_cast<LONG>(std::min<LONGLONG>(cbBuffer - cbHeld, llTo - llAt));
        LONG cbGot = 0;
        const HRESULT hr = pReader->ReadAt(llAt, cbWant, buffer.get() + cbHeld, &cbGot);
        if (FAILED(hr))
            return hr;
        cbGot = std::clamp<LONG>(cbGot, 0, cbWant);
        llAt += cbGot;
        *pllRead += cbGot;
        cbHeld += static_cast<DWORD>(cbGot);
        const DWORD cbWalked = WalkPackets(buffer.get(), cbHeld, onEach, onMap, &bMpeg1);
        // Stopped, the end of the source, or a pack or packet the walk cannot step over.
        if (bStopped || cbGot < cbWant || (cbWalked == 0 && cbHeld == cbBuffer))
            break;
        std::memmove(buffer.get(), buffer.get() + cbWalked, cbHeld - cbWalked);
        cbHeld -= cbWalked;
    }
    return S_OK;
}
