// The walk over packet headers read at positions through a window: every packet
// of the range is reported once, at its own offset and whole, wherever the
// window's edges fall in it; one that runs past the end of the range or of what
// the source holds is not; the visitor can end the walk.
#include "parser/CPacketHeaderScan.h"

#include <gtest/gtest.h>

#include <vector>

#include "parser/StreamTiming.h"
#include "tests/common/MemoryByteSource.h"
#include "tests/parser/PesBuilder.h"

namespace {

struct Seen {
    LONGLONG llOffset;
    BYTE bStreamId;
    BOOL bHasSubStream;
    BYTE bSubStreamId;
    Bytes packet;
};

class Recorder final : public IPacketHeaderVisitor {
public:
    BOOL OnPacket(const ScannedPacket& p) override
    {
        m_seen.push_back({p.llOffset, p.bStreamId, p.bHasSubStream, p.bSubStreamId,
                          Bytes(p.pPacket, p.pPacket + p.dwPacketLength)});
        return m_seen.size() < m_cStopAfter;
    }
    void OnMap(const BYTE*, DWORD) override { ++m_cMaps; }
    std::vector<Seen> m_seen;
    std::size_t m_cStopAfter = ~std::size_t{0};
    int m_cMaps = 0;
};

// Packs of one packet each, of sizes that put the window's edges at ever
// different places in a packet; the offsets and bytes of each packet.
struct Built {
    Bytes stream;
    std::vector<std::pair<LONGLONG, Bytes>> packets;
};

Built BuildStream(std::size_t cbTotal)
{
    Built b;
    for (std::size_t i = 0; b.stream.size() < cbTotal; ++i) {
        PackBuilder pack;
        pack.Pack(static_cast<BYTE>(i % 3));
        const BYTE bId = i % 4 == 3 ? 0xBD : (i % 4 == 1 ? 0xC0 : 0xE0);
        PesBuilder pes = PesBuilder(bId).Pts(90000 + i);
        if (bId == 0xBD)
            pes.Payload({static_cast<BYTE>(0x20 + i % 2)});
        const Bytes packet = pes.Filler(500 + (i * 7919) % 60000, 0x11).Build();
        AppendBytes(b.stream, pack.Build());
        b.packets.emplace_back(static_cast<LONGLONG>(b.stream.size()), packet);
        AppendBytes(b.stream, packet);
        if (i % 5 == 0)
            AppendBytes(b.stream, PesBuilder(0xBE).Filler(100, 0xFF).Build());  // padding: not reported
    }
    return b;
}

TEST(PacketHeaderScan, EveryPacketIsReportedOnceWholeAtItsOffset)
{
    const Built b = BuildStream(3 << 20);
    CMemoryRangeReader reader(b.stream);
    Recorder recorder;
    CPacketHeaderScan scan(&reader, CPacketHeaderScan::PES_ONLY);
    ASSERT_EQ(S_OK, scan.Scan(0, static_cast<LONGLONG>(b.stream.size()), &recorder));
    EXPECT_EQ(static_cast<LONGLONG>(b.stream.size()), scan.BytesRead());
    ASSERT_EQ(b.packets.size(), recorder.m_seen.size());
    for (std::size_t i = 0; i < b.packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b.packets[i].first, recorder.m_seen[i].llOffset);
        EXPECT_EQ(b.packets[i].second, recorder.m_seen[i].packet);
        if (recorder.m_seen[i].bStreamId == 0xBD) {
            EXPECT_TRUE(recorder.m_seen[i].bHasSubStream);
            EXPECT_EQ(0x20 + (i % 2), recorder.m_seen[i].bSubStreamId);
        }
    }
}

TEST(PacketHeaderScan, APacketRunningPastTheRangeOrTheSourceIsNotReported)
{
    const Built b = BuildStream(1 << 20);
    const auto& last = b.packets.back();
    const LONGLONG llCut = last.first + static_cast<LONGLONG>(last.second.size()) - 1;
    for (const bool bShortSource : {false, true}) {
        SCOPED_TRACE(bShortSource ? "source ends mid-packet" : "range ends mid-packet");
        const Bytes shorter(b.stream.begin(), b.stream.begin() + llCut);
        CMemoryRangeReader reader(bShortSource ? shorter : b.stream);
        Recorder recorder;
        CPacketHeaderScan scan(&reader, CPacketHeaderScan::PES_ONLY);
        ASSERT_EQ(S_OK, scan.Scan(0, bShortSource ? (1LL << 40) : llCut, &recorder));
        EXPECT_EQ(llCut, scan.BytesRead());
        EXPECT_EQ(b.packets.size() - 1, recorder.m_seen.size());
    }
}

TEST(PacketHeaderScan, TheVisitorEndsTheWalk)
{
    const Built b = BuildStream(2 << 20);
    CMemoryRangeReader reader(b.stream);
    Recorder recorder;
    recorder.m_cStopAfter = 3;
    CPacketHeaderScan scan(&reader, CPacketHeaderScan::PES_ONLY);
    ASSERT_EQ(S_OK, scan.Scan(0, static_cast<LONGLONG>(b.stream.size()), &recorder));
    EXPECT_EQ(3u, recorder.m_seen.size());
    EXPECT_EQ(1, reader.m_cReads);
}

TEST(PacketHeaderScan, BytesBetweenPacketsArePassedToTheNextStartCode)
{
    Bytes stream = {0x00, 0x00, 0x01, 0x00, 0x12, 0x00, 0x00, 0x00, 0x01};  // a picture start code, stray bytes
    AppendBytes(stream, PesBuilder(0xBC).Filler(20, 0x00).Build());         // a map: to OnMap
    const LONGLONG llPacket = static_cast<LONGLONG>(stream.size()) + 7;
    AppendBytes(stream, Bytes(7, 0x5A));
    AppendBytes(stream, PesBuilder(0xE0).Pts(1).Filler(100).Build());
    CMemoryRangeReader reader(stream);
    Recorder recorder;
    CPacketHeaderScan scan(&reader, CPacketHeaderScan::PES_ONLY);
    ASSERT_EQ(S_OK, scan.Scan(0, static_cast<LONGLONG>(stream.size()), &recorder));
    ASSERT_EQ(1u, recorder.m_seen.size());
    EXPECT_EQ(llPacket, recorder.m_seen[0].llOffset);
    EXPECT_EQ(1, recorder.m_cMaps);
}

// ISO/IEC 13818-1 2.5.3.5: a system header is stepped over by its header_length,
// so bytes inside it that look like a packet start are not taken for one.
TEST(PacketHeaderScan, APacketLookalikeInsideASystemHeaderIsNotReported)
{
    for (const auto syntax : {CPacketHeaderScan::PES_ONLY, CPacketHeaderScan::BY_PACK_HEADER}) {
        SCOPED_TRACE(syntax == CPacketHeaderScan::PES_ONLY ? "PES only" : "by pack header");
        PackBuilder pack;
        pack.Pack(0);
        Bytes stream = pack.Build();
        const Bytes body = {0x80, 0x01, 0x01, 0x04, 0xE1, 0xFF,                          // rate bound, flags
                            0x00, 0x00, 0x01, 0xC0, 0x00, 0x03, 0x80, 0x00, 0x00};       // a packet lookalike
        AppendBytes(stream, {0x00, 0x00, 0x01, 0xBB, 0x00, static_cast<BYTE>(body.size())});
        AppendBytes(stream, body);
        const LONGLONG llPacket = static_cast<LONGLONG>(stream.size());
        AppendBytes(stream, PesBuilder(0xE0).Pts(1).Filler(100).Build());
        CMemoryRangeReader reader(stream);
        Recorder recorder;
        CPacketHeaderScan scan(&reader, syntax);
        ASSERT_EQ(S_OK, scan.Scan(0, static_cast<LONGLONG>(stream.size()), &recorder));
        ASSERT_EQ(1u, recorder.m_seen.size());
        EXPECT_EQ(0xE0, recorder.m_seen[0].bStreamId);
        EXPECT_EQ(llPacket, recorder.m_seen[0].llOffset);
    }
}

TEST(PacketHeaderScan, EachPacketNamesThePackItCameIn)
{
    const Built b = BuildStream(1 << 20);
    CMemoryRangeReader reader(b.stream);
    std::vector<std::pair<LONGLONG, LONGLONG>> got;  // packet, pack
    struct PackRecorder final : IPacketHeaderVisitor {
        std::vector<std::pair<LONGLONG, LONGLONG>>* pGot;
        BOOL OnPacket(const ScannedPacket& p) override
        {
            pGot->emplace_back(p.llOffset, p.llPackOffset);
            return TRUE;
        }
        void OnMap(const BYTE*, DWORD) override {}
    } recorder;
    recorder.pGot = &got;
    CPacketHeaderScan scan(&reader, CPacketHeaderScan::BY_PACK_HEADER);
    ASSERT_EQ(S_OK, scan.Scan(0, static_cast<LONGLONG>(b.stream.size()), &recorder));
    ASSERT_EQ(b.packets.size(), got.size());
    // Each packet right behind its own pack header of 14 bytes and i % 3 stuffing
    // bytes, whichever window the walk held them in.
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].first - 14 - static_cast<LONGLONG>(i % 3), got[i].second);
    }
}

}  // namespace
