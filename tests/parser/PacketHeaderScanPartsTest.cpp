// What the packet walk gives a visitor beside whole packets: each pack header at
// its offset, and, to a visitor that takes them, the packets it does not hand
// over whole with their headers: one that runs past the range, one cut by the
// window (stepped over unread, the walk going on after it) and an unbounded PES
// packet (PES_packet_length 0). A header cut by the window's end is carried
// into the next window, never read in part. A visitor that does not take them
// sees what it always saw.
#include "parser/CPacketHeaderScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "parser/StreamTiming.h"
#include "tests/parser/PesBuilder.h"
#include "tests/parser/SystemStreamBuilder.h"

namespace {

class VectorReader final : public IPositionedReader {
public:
    explicit VectorReader(const Bytes& bytes) : m_bytes(bytes) {}
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override
    {
        *pcbRead = 0;
        if (llPosition < 0 || cb < 0)
            return E_INVALIDARG;
        if (static_cast<std::size_t>(llPosition) >= m_bytes.size())
            return S_OK;
        const std::size_t cbCopy = std::min<std::size_t>(static_cast<std::size_t>(cb), m_bytes.size() - llPosition);
        std::copy_n(m_bytes.begin() + llPosition, cbCopy, pBuffer);
        *pcbRead = static_cast<LONG>(cbCopy);
        return S_OK;
    }

private:
    const Bytes& m_bytes;
};

struct SeenPart {
    LONGLONG llOffset;
    DWORD cbHeld;
    DWORD dwPacketLength;
    BYTE bStreamId;
    Bytes held;
};

class PartsRecorder final : public IPacketHeaderVisitor {
public:
    explicit PartsRecorder(bool bTakesParts) : m_bTakesParts(bTakesParts) {}
    BOOL OnPacket(const ScannedPacket& p) override
    {
        m_packets.push_back(p.llOffset);
        return TRUE;
    }
    void OnMap(const BYTE*, DWORD) override {}
    void OnPack(const ScannedPack& pack) override
    {
        m_packs.push_back({pack.llOffset, pack.dwPackLength, pack.bMpeg1 != FALSE});
    }
    BOOL TakesPartialPackets() const override { return m_bTakesParts ? TRUE : FALSE; }
    void OnPartialPacket(const PartialPacket& part) override
    {
        m_parts.push_back({part.llOffset, part.cbHeld, part.dwPacketLength, part.bStreamId,
                           Bytes(part.pPacket, part.pPacket + part.cbHeld)});
    }

    struct SeenPack {
        LONGLONG llOffset;
        DWORD dwLength;
        bool bMpeg1;
    };
    bool m_bTakesParts;
    std::vector<LONGLONG> m_packets;
    std::vector<SeenPack> m_packs;
    std::vector<SeenPart> m_parts;
};

// The bytes of a packet with PES_packet_length 0.
Bytes Unbounded(const PesBuilder& pes)
{
    Bytes packet = pes.Build();
    packet[4] = 0;
    packet[5] = 0;
    return packet;
}

}  // namespace

TEST(PacketHeaderScanParts, EachPackHeaderIsReportedWithItsLengthAndSyntax)
{
    PackBuilder program;
    program.Pack(3).Add(PesBuilder(0xE0).Pts(1).Filler(100)).Pack(0).Add(PesBuilder(0xC0).Pts(2).Filler(50));
    const Bytes mpeg2 = program.Build();
    const Bytes stream = Concat({mpeg2, PackHeader(9000), SystemPacket(0xC0, Bytes(40, 0x11))});
    VectorReader reader(stream);
    PartsRecorder recorder(false);
    CPacketHeaderScan scan(&reader, CPacketHeaderScan::BY_PACK_HEADER);
    ASSERT_EQ(S_OK, scan.Scan(0, static_cast<LONGLONG>(stream.size()), &recorder));
    ASSERT_EQ(3u, recorder.m_packs.size());
    EXPECT_EQ(0, recorder.m_packs[0].llOffset);
    EXPECT_EQ(17u, recorder.m_packs[0].dwLength);
    EXPECT_FALSE(recorder.m_packs[0].bMpeg1);
    EXPECT_EQ(14u, recorder.m_packs[1].dwLength);
    EXPECT_EQ(static_cast<LONGLONG>(mpeg2.size()), recorder.m_packs[2].llOffset);
    EXPECT_EQ(12u, recorder.m_packs[2].dwLength);
    EXPECT_TRUE(recorder.m_packs[2].bMpeg1);
    EXPECT_EQ(3u, recorder.m_packets.size());
}

TEST(PacketHeaderScanParts, APacketRunningPastTheRangeGivesItsHeaderToAVisitorThatTakesIt)
{
    PackBuilder b;
    b.Pack().Add(PesBuilder(0xE0).Pts(1).Filler(3000)).Pack().Add(PesBuilder(0xC0).Pts(2).Filler(3000));
    const Bytes stream = b.Build();
    const LONGLONG llLast = static_cast<LONGLONG>(stream.size()) - 3000 - 14;
    const LONGLONG llCut = llLast + 1000;
    for (const bool bTakes : {false, true}) {
        SCOPED_TRACE(bTakes ? "takes partial packets" : "whole packets only");
        VectorReader reader(stream);
        PartsRecorder recorder(bTakes);
        CPacketHeaderScan scan(&reader, CPacketHeaderScan::BY_PACK_HEADER);
        ASSERT_EQ(S_OK, scan.Scan(0, llCut, &recorder));
        EXPECT_EQ(llCut, scan.Reached());
        EXPECT_EQ(1u, recorder.m_packets.size());
        ASSERT_EQ(bTakes ? 1u : 0u, recorder.m_parts.size());
        if (bTakes) {
            EXPECT_EQ(llLast, recorder.m_parts[0].llOffset);
            EXPECT_EQ(1000u, recorder.m_parts[0].cbHeld);
            EXPECT_EQ(3014u, recorder.m_parts[0].dwPacketLength);
            EXPECT_EQ(0xC0, recorder.m_parts[0].bStreamId);
            EXPECT_TRUE(std::equal(recorder.m_parts[0].held.begin(), recorder.m_parts[0].held.end(),
                                   stream.begin() + llLast));
        }
    }
}

TEST(PacketHeaderScanParts, APacketCutByTheWindowIsSteppedOverUnreadAndTheWalkGoesOn)
{
    // Packets of 60000 bytes: the smallest window's edge cuts the third one far
    // from its header; the next window holds the rest.
    PackBuilder b;
    std::vector<LONGLONG> offsets;
    for (int i = 0; i < 5; ++i) {
        b.Pack();
        offsets.push_back(static_cast<LONGLONG>(b.Size()));
        b.Add(PesBuilder(0xE0).Pts(3003 * i).Filler(60000));
    }
    const Bytes stream = b.Build();
    const LONGLONG llWindow = CPacketHeaderScan::MIN_WINDOW_BYTES;
    ASSERT_LT(offsets[2] + 512, llWindow);
    ASSERT_GT(offsets[3], llWindow);
    ASSERT_LT(stream.size() - (offsets[3] - 14), static_cast<std::size_t>(llWindow));
    for (const bool bTakes : {false, true}) {
        SCOPED_TRACE(bTakes ? "takes partial packets" : "whole packets only");
        VectorReader reader(stream);
        PartsRecorder recorder(bTakes);
        CPacketHeaderScan scan(&reader, CPacketHeaderScan::BY_PACK_HEADER, CPacketHeaderScan::MIN_WINDOW_BYTES);
        ASSERT_EQ(S_OK, scan.Scan(0, static_cast<LONGLONG>(stream.size()), &recorder));
        EXPECT_EQ(static_cast<LONGLONG>(stream.size()), scan.Reached());
        std::vector<LONGLONG> expected = offsets;
        if (bTakes) {
            // The cut packet's header is given, its bytes past the window are not read.
            expected.erase(expected.begin() + 2);
            ASSERT_EQ(1u, recorder.m_parts.size());
            EXPECT_EQ(offsets[2], recorder.m_parts[0].llOffset);
            EXPECT_EQ(static_cast<DWORD>(llWindow - offsets[2]), recorder.m_parts[0].cbHeld);
            EXPECT_EQ(static_cast<LONGLONG>(stream.size()) - (offsets[3] - 14 - llWindow), scan.BytesRead());
        } else {
            EXPECT_TRUE(recorder.m_parts.empty());
            EXPECT_EQ(static_cast<LONGLONG>(stream.size()), scan.BytesRead());
        }
        EXPECT_EQ(expected, recorder.m_packets);
        EXPECT_EQ(offsets.size(), recorder.m_packs.size());
    }
}

TEST(PacketHeaderScanParts, AHeaderCutByTheWindowIsCarriedIntoTheNextWindow)
{
    // A pack, then filler up to a few bytes before the window's end, where an
    // unbounded packet and then a long one begin.
    const DWORD cbWindow = CPacketHeaderScan::MIN_WINDOW_BYTES;
    for (const DWORD cbBeforeEnd : {8u, 20u, 300u}) {
        SCOPED_TRACE(cbBeforeEnd);
        PackBuilder b;
        b.Pack();
        const Bytes padding = PesBuilder(0xBE).Filler(cbWindow - cbBeforeEnd - b.Size() - 6, 0xFF).Build();
        b.Add(padding);
        const LONGLONG llUnbounded = static_cast<LONGLONG>(b.Size());
        b.Add(Unbounded(PesBuilder(0xE0).Pts(12345).Payload({0x00, 0x00, 0x01, 0xB3})));
        const LONGLONG llLong = static_cast<LONGLONG>(b.Size());
        b.Add(PesBuilder(0xC0).Pts(777).Filler(5000));
        const Bytes stream = b.Build();
        VectorReader reader(stream);
        PartsRecorder recorder(true);
        CPacketHeaderScan scan(&reader, CPacketHeaderScan::BY_PACK_HEADER, cbWindow);
        ASSERT_EQ(S_OK, scan.Scan(0, static_cast<LONGLONG>(stream.size()), &recorder));
        // The unbounded packet's whole header is given once; the long packet is whole.
        ASSERT_EQ(1u, recorder.m_parts.size());
        EXPECT_EQ(llUnbounded, recorder.m_parts[0].llOffset);
        EXPECT_EQ(0u, recorder.m_parts[0].dwPacketLength);
        EXPECT_GE(recorder.m_parts[0].cbHeld, 14u);
        EXPECT_EQ(std::vector<LONGLONG>{llLong}, recorder.m_packets);
    }
}

TEST(PacketHeaderScanParts, AnUnboundedPacketIsGivenOnlyToAVisitorThatTakesIt)
{
    PackBuilder b;
    b.Pack().Add(Unbounded(PesBuilder(0xE0).Pts(90000).Filler(200))).Pack();
    const LONGLONG llNext = static_cast<LONGLONG>(b.Size());
    b.Add(PesBuilder(0xC0).Pts(90000).Filler(100));
    const Bytes stream = b.Build();
    for (const bool bTakes : {false, true}) {
        SCOPED_TRACE(bTakes ? "takes partial packets" : "whole packets only");
        VectorReader reader(stream);
        PartsRecorder recorder(bTakes);
        CPacketHeaderScan scan(&reader, CPacketHeaderScan::BY_PACK_HEADER);
        ASSERT_EQ(S_OK, scan.Scan(0, static_cast<LONGLONG>(stream.size()), &recorder));
        EXPECT_EQ(std::vector<LONGLONG>{llNext}, recorder.m_packets);
        ASSERT_EQ(bTakes ? 1u : 0u, recorder.m_parts.size());
        if (bTakes) {
            EXPECT_EQ(14, recorder.m_parts[0].llOffset);
            EXPECT_EQ(0u, recorder.m_parts[0].dwPacketLength);
            EXPECT_EQ(0xE0, recorder.m_parts[0].bStreamId);
        }
    }
}

// The timing walk on the packet walk: the time of an unbounded video packet,
// of a packet cut by the span's end and of every pack are collected.
TEST(CollectTimeReferences, TakesTheTimesOfUnboundedAndCutPacketsAndEveryPack)
{
    PackBuilder b;
    b.Pack().Add(Unbounded(PesBuilder(0xE0).Pts(90000).Filler(200))).Pack();
    b.Add(PesBuilder(0xC0).Pts(93000).Filler(100)).Pack();
    const LONGLONG llCut = static_cast<LONGLONG>(b.Size());
    b.Add(PesBuilder(0xE0).Pts(96000).Filler(4000));
    const Bytes whole = b.Build();
    const Bytes stream(whole.begin(), whole.begin() + llCut + 30);
    TimeReferences refs;
    CollectTimeReferences(stream.data(), stream.size(), 1000, &refs);
    EXPECT_EQ(3u, refs.scrs.size());
    ASSERT_EQ(3u, refs.ptss.size());
    EXPECT_EQ(1014, refs.ptss[0].llOffset);
    EXPECT_EQ(90000u, refs.ptss[0].llTicks);
    EXPECT_EQ(93000u, refs.ptss[1].llTicks);
    EXPECT_EQ(1000 + llCut, refs.ptss[2].llOffset);
    EXPECT_EQ(96000u, refs.ptss[2].llTicks);
}
