// Small builders for MPEG-1 system streams (ISO/IEC 11172-1 packs and packets) and
// the elementary-stream headers inside them, so each test shows its case in a
// few lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "winapi/WinTypes.h"

using Bytes = std::vector<BYTE>;

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The first cb bytes.
inline Bytes Head(Bytes bytes, std::size_t cb)
{
    bytes.resize(std::min(cb, bytes.size()));
    return bytes;
}

// A 5-byte timestamp field: prefix nibble ('0010' PTS only, '0011' PTS of a
// PTS/DTS pair, '0001' the DTS after it), value, marker bits set.
inline Bytes TimestampField(BYTE prefix, ULONGLONG value)
{
    return {static_cast<BYTE>(prefix << 4 | (value >> 30 & 7) << 1 | 1), static_cast<BYTE>(value >> 22),
            static_cast<BYTE>((value >> 15 & 0x7F) << 1 | 1), static_cast<BYTE>(value >> 7),
            static_cast<BYTE>((value & 0x7F) << 1 | 1)};
}

// The optional fields of an 11172-1 packet header, in stream order:
// Fields().Stuffing(10).Std().Pts(900).Dts(800).
struct PacketFields {
    int cbStuffing = 0;  // 0xFF stuffing bytes
    bool bStd = false;   // STD_buffer_scale / STD_buffer_size field
    std::optional<ULONGLONG> pts;
    std::optional<ULONGLONG> dts;  // only with a PTS

    PacketFields Stuffing(int cb) const { PacketFields f = *this; f.cbStuffing = cb; return f; }
    PacketFields Std() const { PacketFields f = *this; f.bStd = true; return f; }
    PacketFields Pts(ULONGLONG v) const { PacketFields f = *this; f.pts = v; return f; }
    PacketFields Dts(ULONGLONG v) const { PacketFields f = *this; f.dts = v; return f; }
};
inline PacketFields Fields() { return PacketFields(); }

// 00 00 01 id, packet_length, header fields, payload. lengthAdjust shifts the
// packet_length field away from the true length (to make it point past the data).
inline Bytes SystemPacket(BYTE id, const Bytes& payload, const PacketFields& f = {}, int lengthAdjust = 0)
{
    Bytes header(static_cast<std::size_t>(f.cbStuffing), 0xFF);
    if (f.bStd)
        header.insert(header.end(), {0x60, 0x2E});
    if (f.pts && f.dts)
        header = Concat({header, TimestampField(0x3, *f.pts), TimestampField(0x1, *f.dts)});
    else if (f.pts)
        header = Concat({header, TimestampField(0x2, *f.pts)});
    else
        header.push_back(0x0F);
    const std::size_t length = header.size() + payload.size() + static_cast<std::size_t>(lengthAdjust);
    return Concat({{0x00, 0x00, 0x01, id, static_cast<BYTE>(length >> 8), static_cast<BYTE>(length)}, header, payload});
}

// 11172-1 pack header: SCR and mux_rate with their markers, 12 bytes.
inline Bytes PackHeader(ULONGLONG scr = 0, DWORD muxRate = 2000)
{
    return Concat({{0x00, 0x00, 0x01, 0xBA}, TimestampField(0x2, scr),
                   {static_cast<BYTE>(0x80 | (muxRate >> 15 & 0x7F)), static_cast<BYTE>(muxRate >> 7),
                    static_cast<BYTE>((muxRate & 0x7F) << 1 | 1)}});
}

// 11172-2 sequence header of 12 bytes (no quantiser matrices unless flags says so:
// bit 1 load_intra_quantiser_matrix, bit 0 load_non_intra_quantiser_matrix).
inline Bytes SequenceHeader(DWORD width, DWORD height, BYTE aspectCode, BYTE frameRateCode,
                            DWORD bitRateValue = 0x3FFFF, BYTE flags = 0)
{
    return {0x00,
            0x00,
            0x01,
            0xB3,
            static_cast<BYTE>(width >> 4),
            static_cast<BYTE>((width & 15) << 4 | (height >> 8 & 15)),
            static_cast<BYTE>(height),
            static_cast<BYTE>(aspectCode << 4 | frameRateCode),
            static_cast<BYTE>(bitRateValue >> 10),
            static_cast<BYTE>(bitRateValue >> 2),
            static_cast<BYTE>((bitRateValue & 3) << 6 | 0x20),
            static_cast<BYTE>(0x18 | (flags & 3))};
}

inline Bytes Mpeg1SequenceHeader() { return SequenceHeader(352, 240, 1, 4, 2875); }

inline Bytes GopHeader() { return {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x00}; }

// An MPEG-1 audio frame start: the 4 header bytes (Layer II, 128 kbit/s, 48 kHz
// by default) and some frame bytes.
inline Bytes AudioFrame(Bytes header = {0xFF, 0xFD, 0x84, 0x04}, std::size_t cbFrame = 64)
{
    header.resize(std::max(cbFrame, header.size()), 0x55);
    return header;
}

// A heap copy of exactly the given bytes, so a read past them is caught by the
// address sanitizer rather than landing in a neighbour.
class CExactSpan {
public:
    explicit CExactSpan(const Bytes& bytes) : m_cb(static_cast<DWORD>(bytes.size())), m_p(new BYTE[bytes.size()])
    {
        std::copy(bytes.begin(), bytes.end(), m_p.get());
    }
    const BYTE* data() const { return m_p.get(); }
    DWORD size() const { return m_cb; }

private:
    DWORD m_cb;
    std::unique_ptr<BYTE[]> m_p;
};

class CSystemStreamBuilder {
public:
    CSystemStreamBuilder& Pack(ULONGLONG scr = 0) { return Append(PackHeader(scr)); }
    CSystemStreamBuilder& Packet(BYTE id, const Bytes& payload, const PacketFields& f = {})
    {
        return Append(SystemPacket(id, payload, f));
    }
    CSystemStreamBuilder& Append(const Bytes& bytes)
    {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Padding packets (and zero bytes for a tail too short for one) up to cbTotal.
    CSystemStreamBuilder& PadTo(std::size_t cbTotal)
    {
        while (m_bytes.size() + 7 <= cbTotal) {
            const std::size_t cb = std::min<std::size_t>(cbTotal - m_bytes.size(), 4096);
            Append(SystemPacket(0xBE, Bytes(cb - 7, 0xFF)));
        }
        m_bytes.resize(std::max(m_bytes.size(), cbTotal), 0x00);
        return *this;
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
};
