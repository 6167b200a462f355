// Builders for MPEG-2 program streams in tests: PES packets with a PTS, DVD
// sub-stream bytes and payload (PesBuilder), packs and padding (PackBuilder), and
// the first bytes of the elementary streams the probe recognises.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "winapi/WinTypes.h"

using Bytes = std::vector<BYTE>;

inline void AppendBytes(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// ISO/IEC 13818-1 PES packet. Stream ids without an optional PES header (program
// stream map, padding, private stream 2, ECM, EMM, DSM-CC, type E, directory)
// get the 6-byte packet header only.
class PesBuilder {
public:
    explicit PesBuilder(BYTE bStreamId) : m_bStreamId(bStreamId) {}

    PesBuilder& Pts(ULONGLONG llPts)
    {
        m_bHasPts = true;
        m_llPts = llPts;
        return *this;
    }
    // A PTS field with a cleared marker bit.
    PesBuilder& BadPts()
    {
        m_bHasPts = true;
        m_bBadPts = true;
        return *this;
    }
    // DVD private stream 1 header: sub-stream id, one frame, first access unit at 1.
    PesBuilder& SubStream(BYTE bId)
    {
        m_subStream = {bId, 0x01, 0x00, 0x01};
        return *this;
    }
    PesBuilder& Payload(const Bytes& payload)
    {
        AppendBytes(m_payload, payload);
        return *this;
    }
    PesBuilder& Payload(std::initializer_list<BYTE> payload) { return Payload(Bytes(payload)); }
    // n bytes of fill.
    PesBuilder& Filler(std::size_t n, BYTE bFill = 0xAA)
    {
        AppendBytes(m_payload, Bytes(n, bFill));
        return *this;
    }
    // PES_header_data_length as written, whatever the header holds (stuffing bytes
    // are written up to it unless the packet is cut first).
    PesBuilder& HeaderDataLength(BYTE n)
    {
        m_bForceHeaderLength = true;
        m_bHeaderLength = n;
        return *this;
    }
    // Cuts the packet to this many bytes (6-byte header included), length field too.
    PesBuilder& TruncateTo(std::size_t cbTotal)
    {
        m_cbTruncate = cbTotal;
        return *this;
    }

    static bool HasNoPesHeader(BYTE bId)
    {
        return bId == 0xBC || bId == 0xBE || bId == 0xBF || bId == 0xF0 || bId == 0xF1 || bId == 0xF2 ||
               bId == 0xF8 || bId == 0xFF;
    }

    Bytes Build() const
    {
        Bytes body;
        if (!HasNoPesHeader(m_bStreamId)) {
            Bytes fields;
            if (m_bHasPts)
                AppendBytes(fields, Timestamp(0x20, m_llPts, m_bBadPts));
            BYTE bHeaderLength = static_cast<BYTE>(fields.size());
            if (m_bForceHeaderLength) {
                bHeaderLength = m_bHeaderLength;
                while (fields.size() < bHeaderLength)
                    fields.push_back(0xFF);
            }
            body.push_back(0x81);  // '10', original
            body.push_back(m_bHasPts ? 0x80 : 0x00);
            body.push_back(bHeaderLength);
            AppendBytes(body, fields);
        }
        AppendBytes(body, m_subStream);
        AppendBytes(body, m_payload);
        // Sized first, then filled (GCC 12 misreads an insert after a short vector).
        Bytes packet(6 + body.size());
        packet[2] = 0x01;
        packet[3] = m_bStreamId;
        std::copy(body.begin(), body.end(), packet.begin() + 6);
        if (m_cbTruncate)
            packet.resize(m_cbTruncate);
        const std::size_t cbLengthField = packet.size() - 6;
        packet[4] = static_cast<BYTE>(cbLengthField >> 8);
        packet[5] = static_cast<BYTE>(cbLengthField);
        return packet;
    }

    // The 5-byte timestamp field: prefix nibble, PTS[32..30], marker, 15 bits,
    // marker, 15 bits, marker.
    static Bytes Timestamp(BYTE bPrefix, ULONGLONG llValue, bool bBadMarker = false)
    {
        Bytes q(5);
        q[0] = static_cast<BYTE>(bPrefix | ((llValue >> 29) & 0x0E) | 1);
        q[1] = static_cast<BYTE>(llValue >> 22);
        q[2] = static_cast<BYTE>(((llValue >> 14) & 0xFE) | (bBadMarker ? 0 : 1));
        q[3] = static_cast<BYTE>(llValue >> 7);
        q[4] = static_cast<BYTE>(((llValue << 1) & 0xFE) | 1);
        return q;
    }

private:
    BYTE m_bStreamId;
    bool m_bHasPts = false;
    bool m_bBadPts = false;
    ULONGLONG m_llPts = 0;
    Bytes m_subStream;
    Bytes m_payload;
    bool m_bForceHeaderLength = false;
    BYTE m_bHeaderLength = 0;
    std::size_t m_cbTruncate = 0;
};

// A program stream: packs (MPEG-2 pack headers), packets and padding in order.
class PackBuilder {
public:
    // MPEG-2 pack header of 14 + stuffing bytes (stuffing at most 7).
    PackBuilder& Pack(BYTE bStuffing = 0)
    {
        m_packStart = m_bytes.size();
        const Bytes header = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3,
                              static_cast<BYTE>(0xF8 | (bStuffing & 7))};
        AppendBytes(m_bytes, header);
        m_bytes.insert(m_bytes.end(), bStuffing & 7, 0xFF);
        return *this;
    }
    PackBuilder& Add(const PesBuilder& packet) { return Add(packet.Build()); }
    PackBuilder& Add(const Bytes& bytes)
    {
        AppendBytes(m_bytes, bytes);
        return *this;
    }
    // A padding packet of cbTotal bytes (at least 6).
    PackBuilder& Padding(std::size_t cbTotal)
    {
        return Add(PesBuilder(0xBE).Filler(cbTotal - 6, 0xFF).Build());
    }
    // Pads the current pack to cbPack bytes (DVD packs are 2048).
    PackBuilder& PadPackTo(std::size_t cbPack = 2048)
    {
        const std::size_t cbUsed = m_bytes.size() - m_packStart;
        if (cbUsed + 6 <= cbPack)
            Padding(cbPack - cbUsed);
        return *this;
    }
    // The MPEG program end code.
    PackBuilder& End() { return Add(Bytes{0x00, 0x00, 0x01, 0xB9}); }

    Bytes Build() const { return m_bytes; }
    std::size_t Size() const { return m_bytes.size(); }

private:
    Bytes m_bytes;
    std::size_t m_packStart = 0;
};

// First bytes of the elementary streams.
namespace es {

// ISO/IEC 13818-2 sequence header (720x480, aspect code 2, 29.97 Hz, variable bit
// rate) followed by a sequence extension and the start of a picture.
inline Bytes Mpeg2SequenceStart()
{
    return {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x01, 0xE0, 0x24, 0xFF, 0xFF, 0xE0, 0x18,  // sequence header
            0x00, 0x00, 0x01, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00,              // sequence extension
            0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x00,                          // group of pictures
            0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8};                         // picture
}
// ISO/IEC 11172-2 sequence header without an MPEG-2 extension.
inline Bytes Mpeg1SequenceStart()
{
    return {0x00, 0x00, 0x01, 0xB3, 0x16, 0x00, 0xF0, 0x14, 0xFF, 0xFF, 0xE0, 0x18,
            0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
            0x00, 0x0F, 0xFF, 0xF8, 0x00, 0x00, 0x00, 0x00};
}
// Video data that is not a sequence start (a picture, then a slice).
inline Bytes VideoPicture()
{
    return {0x00, 0x00, 0x01, 0x00, 0x00, 0x57, 0xFF, 0xF8, 0x00, 0x00, 0x01, 0x01,
            0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44};
}
// ISO/IEC 11172-3 Layer II frame header: 128 kbit/s, 48 kHz, stereo, with CRC.
inline Bytes MpegAudioFrame()
{
    return {0xFF, 0xFD, 0x84, 0x04, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
}
// count whole frames of MpegAudioFrame's header (384 bytes each: its length at
// 128 kbit/s, 48 kHz), each header confirming the one before.
inline Bytes MpegAudioFrames(std::size_t count)
{
    Bytes frames;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes frame = MpegAudioFrame();
        frame.resize(384, 0x00);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}
// The start of an AC-3 frame (sync word 0x0B77).
inline Bytes Ac3Frame()
{
    return {0x0B, 0x77, 0x3C, 0x4E, 0x14, 0x40, 0x2F, 0xE1, 0x01, 0x02, 0x03, 0x04};
}

// DVD LPCM frame header (frame number 12; 16-bit, 48 kHz, mono; dynamic range
// 0x80) and the first samples.
inline Bytes LpcmFrame()
{
    return {0x0C, 0x00, 0x80, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
}
// DTS core frame header: 16 blocks, frame size 1024, stereo, 48 kHz, 768 kbit/s,
// no LFE.
inline Bytes DtsFrame()
{
    return {0x7F, 0xFE, 0x80, 0x01, 0xFC, 0x3C, 0x3F, 0xF0, 0xB5, 0xE0, 0x01, 0x38, 0x00, 0x03, 0xEF, 0x7F};
}
// The start of a DVD subpicture unit: its size, then the offset of its control
// sequence, then pixel data.
inline Bytes SubpictureUnit()
{
    return {0x00, 0x26, 0x00, 0x08, 0x41, 0x41, 0x41, 0x41, 0x00, 0x00, 0x00, 0x20};
}

}  // namespace es
