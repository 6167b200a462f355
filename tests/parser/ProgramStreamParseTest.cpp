// Routing program-stream packets to their pins: which bytes each delivery spans,
// when packets are complete, and the stream times made from their PTS.
#include <gtest/gtest.h>

#include <limits>

#include "tests/parser/ProgramStreamFixtures.h"

namespace {

constexpr REFERENCE_TIME kOffset = CProgramStreamParser::TIME_OFFSET;  // 524288
const Bytes kEndCode = {0x00, 0x00, 0x01, 0xB9};

class ProgramStreamParse : public ::testing::Test {
protected:
    void SetUp() override
    {
        AddStream(0x1E0, es::Mpeg2SequenceStart());
        AddStream(0x1C0, es::MpegAudioFrame());
        Bytes ac3 = {0x80, 0x01, 0x00, 0x01};
        AppendBytes(ac3, es::Ac3Frame());
        AddStream(0x1BD, ac3);
        AddStream(0x1BF, Bytes{});
        m_parser.m_bVideoClassId = 0xE0;
        m_pVideo = m_callback.Named(L"Video").at(0);
        m_pAudio = m_callback.Named(L"Audio").at(0);
        m_pAc3 = m_callback.Named(L"AC3").at(0);
        m_pPrivate2 = m_callback.Named(L"Private_2").at(0);
    }

    void AddStream(DWORD dwCode, const Bytes& payload)
    {
        ASSERT_EQ(S_OK, m_parser.SetupStream(dwCode, payload.data(), static_cast<LONG>(payload.size())));
    }

    // All packets in one Parse call, followed by an end code so that the last
    // packet has its 4 bytes of look-ahead.
    void ParseAll(const std::vector<PesBuilder>& packets)
    {
        m_input.clear();
        for (const PesBuilder& packet : packets)
            AppendBytes(m_input, packet.Build());
        AppendBytes(m_input, kEndCode);
        LONG lConsumed = -1;
        ASSERT_EQ(S_OK, m_parser.Parse(m_input.data(), static_cast<LONG>(m_input.size()), &lConsumed));
        EXPECT_EQ(static_cast<LONG>(m_input.size() - 4), lConsumed);
    }

    void ConnectWithPes(CRecordingSink* pSink)
    {
        pSink->m_connected = PesConnectionType();
        m_parser.UpdateDeliveryModes();
    }

    static std::vector<REFERENCE_TIME> Times(const CRecordingSink* pSink)
    {
        std::vector<REFERENCE_TIME> times;
        for (const RecordedDelivery& d : pSink->m_deliveries) {
            EXPECT_TRUE(d.bTimeValid);
            times.push_back(d.rtTime);
        }
        return times;
    }

    CRecordingCallback m_callback;
    TestProgramStreamParser m_parser{&m_callback};
    CRecordingSink* m_pVideo = nullptr;
    CRecordingSink* m_pAudio = nullptr;
    CRecordingSink* m_pAc3 = nullptr;
    CRecordingSink* m_pPrivate2 = nullptr;
    Bytes m_input;
};

PesBuilder VideoAt(ULONGLONG pts) { return PesBuilder(0xE0).Pts(pts).Payload(es::VideoPicture()); }
PesBuilder AudioAt(ULONGLONG pts) { return PesBuilder(0xC0).Pts(pts).Payload(es::MpegAudioFrame()); }

TEST_F(ProgramStreamParse, PayloadSpansPointIntoTheInput)
{
    ParseAll({VideoAt(900000), AudioAt(900000)});
    ASSERT_EQ(1u, m_pVideo->m_deliveries.size());
    ASSERT_EQ(1u, m_pAudio->m_deliveries.size());
    // 6-byte packet header, 3 header bytes, 5 PTS bytes.
    EXPECT_EQ(m_input.data() + 14, m_pVideo->m_deliveries[0].pData);
    EXPECT_EQ(es::VideoPicture(), m_pVideo->m_deliveries[0].data);
    EXPECT_EQ(es::MpegAudioFrame(), m_pAudio->m_deliveries[0].data);
}

struct Stamped {
    BYTE bId;
    ULONGLONG llPts;
};

struct TimestampCase {
    const char* name;
    bool bWholePackets;
    std::vector<Stamped> packets;
    std::vector<REFERENCE_TIME> video;
    std::vector<REFERENCE_TIME> audio;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const TimestampCase& c, std::ostream* os) { *os << c.name; }

class StreamTimes : public ProgramStreamParse, public ::testing::WithParamInterface<TimestampCase> {};

TEST_P(StreamTimes, FollowTheUnwrappedRebasedPts)
{
    const TimestampCase& c = GetParam();
    if (c.bWholePackets) {
        m_pVideo->m_connected = PesConnectionType();
        ConnectWithPes(m_pAudio);
    }
    std::vector<PesBuilder> packets;
    for (const Stamped& s : c.packets)
        packets.push_back(s.bId == 0xE0 ? VideoAt(s.llPts) : AudioAt(s.llPts));
    ParseAll(packets);
    EXPECT_EQ(c.video, Times(m_pVideo));
    EXPECT_EQ(c.audio, Times(m_pAudio));
}

INSTANTIATE_TEST_SUITE_P(
    ProgramStreamParse, StreamTimes,
    ::testing::Values(
        // 90000 ticks are one second.
        TimestampCase{"BaseFromFirstPts", false, {{0xE0, 900000}, {0xE0, 990000}}, {0, 10000000 + kOffset}, {}},
        TimestampCase{"BaseFromFirstPtsWhole", true, {{0xE0, 900000}, {0xE0, 990000}}, {kOffset, 10000000 + kOffset}, {}},
        // 1000 ticks are 111111 units; 9000 ticks are 1000000.
        TimestampCase{"SlightlyBeforeBaseKept", false, {{0xE0, 900000}, {0xC0, 899000}}, {0}, {413177}},
        TimestampCase{"BeforeBaseClampedToZero", false, {{0xE0, 900000}, {0xC0, 891000}}, {0}, {0}},
        TimestampCase{"BeforeBaseWholeStaysNegative", true, {{0xE0, 900000}, {0xC0, 891000}}, {kOffset}, {-475712}},
        // 500 ticks: 55555; 792 ticks: 88000.
        TimestampCase{"ForwardWrap",
                      false,
                      {{0xE0, 8589934000}, {0xE0, 8589934500}, {0xE0, 200}},
                      {0, 55555 + kOffset, 88000 + kOffset},
                      {}},
        // The late packet (550 ticks after the base, before the wrap) leaves the wrap
        // reference, so PTS 300 is 892 ticks after the base (99111 units).
        TimestampCase{"LatePacketAfterWrap",
                      false,
                      {{0xE0, 8589934000}, {0xE0, 8589934500}, {0xE0, 200}, {0xC0, 8589934550}, {0xE0, 300}},
                      {0, 55555 + kOffset, 88000 + kOffset, 99111 + kOffset},
                      {61111 + kOffset}},
        TimestampCase{"LateVideoPacketInPayloadMode",
                      false,
                      {{0xE0, 8589934000}, {0xE0, 8589934500}, {0xE0, 200}, {0xE0, 8589934550}, {0xE0, 300}},
                      {0, 55555 + kOffset, 88000 + kOffset, 61111 + kOffset, 99111 + kOffset},
                      {}},
        TimestampCase{"LateAudioPacketWhole",
                      true,
                      {{0xE0, 8589934000}, {0xE0, 8589934500}, {0xE0, 200}, {0xC0, 8589934550}, {0xE0, 300}},
                      {kOffset, 55555 + kOffset, 88000 + kOffset, 99111 + kOffset},
                      {61111 + kOffset}},
        // Whole video packets move the wrap reference even when late: PTS 300 then
        // counts as a second wrap, 2 * 2^33 + 300 - 8589934000 ticks after the base.
        // The wrap window is 0x4000000 ticks (67108864, 7456540444 units) each way:
        // a jump back by exactly the window is a step back, one tick more is a wrap;
        // a jump forward by one tick less is a step forward, by the window a packet
        // stamped before a wrap not yet counted.
        TimestampCase{"BackByTheWindowIsNoWrap",
                      true,
                      {{0xE0, 900000000}, {0xE0, 900000000 - 0x4000000}},
                      {kOffset, -7456540444 + kOffset},
                      {}},
        TimestampCase{"BackByMoreThanTheWindowIsAWrap",
                      true,
                      {{0xE0, 900000000}, {0xE0, 900000000 - 0x4000000 - 1}},
                      {kOffset, (8589934592 - 0x4000000 - 1) * 1000 / 9 + kOffset},
                      {}},
        TimestampCase{"ForwardByLessThanTheWindowMovesOn",
                      true,
                      {{0xE0, 900000000}, {0xE0, 900000000 + 0x4000000 - 1}, {0xE0, 900000000 + 2 * 0x4000000 - 2}},
                      {kOffset, 7456540333 + kOffset, 14913080666 + kOffset},
                      {}},
        TimestampCase{"ForwardByTheWindowIsBeforeAWrap",
                      true,
                      {{0xE0, 900000000}, {0xE0, 900000000 + 0x4000000}, {0xE0, 900000001}},
                      {kOffset, (0x4000000 - 8589934592) * 1000 / 9 + kOffset, 111 + kOffset},
                      {}},
        TimestampCase{"LateVideoPacketWholeMovesTheReference",
                      true,
                      {{0xE0, 8589934000}, {0xE0, 8589934500}, {0xE0, 200}, {0xE0, 8589934550}, {0xE0, 300}},
                      {kOffset, 55555 + kOffset, 88000 + kOffset, 61111 + kOffset, 954437276000 + kOffset},
                      {}}),
    [](const auto& info) { return std::string(info.param.name); });

// After a restart the packets before the next timestamp are delivered untimed
// (a decoder or the command's window decides where to start); the first one
// with a PTS is the new base.
TEST_F(ProgramStreamParse, RestartDeliversPacketsWithoutPtsUntimedUntilTheNewBase)
{
    ParseAll({VideoAt(900000)});
    m_parser.Restart(123456);
    ParseAll({PesBuilder(0xE0).Payload(es::VideoPicture()), PesBuilder(0xC0).Payload(es::MpegAudioFrame()),
              VideoAt(4500000), VideoAt(4509000), PesBuilder(0xE0).Payload({0x01, 0x02})});
    ASSERT_EQ(5u, m_pVideo->m_deliveries.size());
    ASSERT_EQ(1u, m_pAudio->m_deliveries.size());
    const auto& d = m_pVideo->m_deliveries;
    EXPECT_EQ(es::VideoPicture(), d[1].data);
    EXPECT_FALSE(d[1].bTimeValid);
    EXPECT_EQ(0, d[1].rtTime);
    EXPECT_FALSE(m_pAudio->m_deliveries[0].bTimeValid);
    EXPECT_EQ(es::MpegAudioFrame(), m_pAudio->m_deliveries[0].data);
    EXPECT_EQ(0, d[2].rtTime);
    EXPECT_TRUE(d[2].bTimeValid);
    EXPECT_EQ(1000000 + kOffset, d[3].rtTime);
    EXPECT_EQ(0, d[4].rtTime);
    EXPECT_FALSE(d[4].bTimeValid);
    EXPECT_EQ((Bytes{0x01, 0x02}), d[4].data);
}

// What a muxer that stamps only later packets writes (GStreamer's mpegpsmux
// leaves the first video packets, sequence header and all, without a PTS), and
// a DVD whose first navigation pack comes before any timestamp: every packet is
// delivered, the ones before the first timestamp untimed, and the time base is
// still the first timestamped packet's.
class UntimedHead : public ProgramStreamParse, public ::testing::WithParamInterface<bool> {};

TEST_P(UntimedHead, IsDeliveredUntimedAndTheBaseStaysTheFirstPts)
{
    const bool bWhole = GetParam();
    if (bWhole) {
        m_pVideo->m_connected = PesConnectionType();
        m_pAudio->m_connected = PesConnectionType();
        ConnectWithPes(m_pPrivate2);
    }
    const PesBuilder nav = PesBuilder(0xBF).Payload({0x00, 0x01, 0x02, 0x03});
    const PesBuilder sequence = PesBuilder(0xE0).Payload(es::Mpeg2SequenceStart());
    const PesBuilder picture = PesBuilder(0xE0).Payload(es::VideoPicture());
    ParseAll({nav, sequence, picture, AudioAt(900000), VideoAt(909000), nav});

    const auto& video = m_pVideo->m_deliveries;
    ASSERT_EQ(3u, video.size());
    EXPECT_EQ(bWhole ? sequence.Build() : es::Mpeg2SequenceStart(), video[0].data);
    EXPECT_EQ(bWhole ? picture.Build() : es::VideoPicture(), video[1].data);
    for (int i : {0, 1}) {
        EXPECT_FALSE(video[i].bTimeValid) << i;
        EXPECT_EQ(0, video[i].rtTime) << i;
    }
    EXPECT_TRUE(video[2].bTimeValid);
    EXPECT_EQ(1000000 + kOffset, video[2].rtTime);
    EXPECT_EQ((std::vector<REFERENCE_TIME>{bWhole ? kOffset : 0}), Times(m_pAudio));

    const auto& navs = m_pPrivate2->m_deliveries;
    ASSERT_EQ(2u, navs.size());
    EXPECT_EQ(bWhole ? nav.Build() : Bytes({0x00, 0x01, 0x02, 0x03}), navs[0].data);
    EXPECT_FALSE(navs[0].bTimeValid);
}

INSTANTIATE_TEST_SUITE_P(ProgramStreamParse, UntimedHead, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "WholePackets" : "Payloads"); });

TEST_F(ProgramStreamParse, UnroutedPacketIsSkippedWhole)
{
    // A packet of a stream without a route, whose payload holds what looks like a
    // routed packet, sets no time base either.
    const PesBuilder hidden = PesBuilder(0xC1).Pts(100).Payload(AudioAt(200).Build());
    ParseAll({hidden, VideoAt(900000), VideoAt(909000)});
    EXPECT_TRUE(m_pAudio->m_deliveries.empty());
    EXPECT_EQ((std::vector<REFERENCE_TIME>{0, 1000000 + kOffset}), Times(m_pVideo));
}

TEST_F(ProgramStreamParse, PacketSplitAcrossTwoBlocksIsDeliveredOnce)
{
    PackBuilder stream;
    stream.Pack().Add(VideoAt(900000).Filler(2000)).End();
    const Bytes all = stream.Build();
    const std::size_t cbPacketEnd = all.size() - 4;

    LONG lConsumed = -1;
    ASSERT_EQ(S_OK, m_parser.Parse(all.data(), 1000, &lConsumed));
    EXPECT_EQ(14, lConsumed);  // the pack header
    EXPECT_TRUE(m_pVideo->m_deliveries.empty());

    // All of the packet but not the 4 bytes after it: still waiting.
    Bytes pending(all.begin() + lConsumed, all.begin() + static_cast<std::ptrdiff_t>(cbPacketEnd));
    ASSERT_EQ(S_OK, m_parser.Parse(pending.data(), static_cast<LONG>(pending.size()), &lConsumed));
    EXPECT_EQ(0, lConsumed);
    EXPECT_TRUE(m_pVideo->m_deliveries.empty());

    pending.insert(pending.end(), all.end() - 4, all.end());
    ASSERT_EQ(S_OK, m_parser.Parse(pending.data(), static_cast<LONG>(pending.size()), &lConsumed));
    EXPECT_EQ(static_cast<LONG>(pending.size() - 4), lConsumed);
    ASSERT_EQ(1u, m_pVideo->m_deliveries.size());
    EXPECT_EQ(pending.data() + 14, m_pVideo->m_deliveries[0].pData);
    EXPECT_EQ(es::VideoPicture().size() + 2000, m_pVideo->m_deliveries[0].data.size());
}

TEST_F(ProgramStreamParse, LastPacketOfTheInputIsDeliveredAtTheEnd)
{
    Bytes input = VideoAt(900000).Build();
    AppendBytes(input, AudioAt(900000).Build());
    LONG lConsumed = -1;
    ASSERT_EQ(S_OK, m_parser.Parse(input.data(), static_cast<LONG>(input.size()), &lConsumed));
    EXPECT_EQ(1u, m_pVideo->m_deliveries.size());
    EXPECT_TRUE(m_pAudio->m_deliveries.empty());

    const Bytes tail(input.begin() + lConsumed, input.end());
    ASSERT_EQ(S_OK, m_parser.ParseAtEnd(tail.data(), static_cast<LONG>(tail.size()), &lConsumed));
    EXPECT_EQ(static_cast<LONG>(tail.size()), lConsumed);
    ASSERT_EQ(1u, m_pAudio->m_deliveries.size());
    EXPECT_EQ(es::MpegAudioFrame(), m_pAudio->m_deliveries[0].data);
}

TEST_F(ProgramStreamParse, IncompletePacketIsNeverDelivered)
{
    ParseAll({VideoAt(900000)});
    Bytes cut = AudioAt(900000).Build();
    cut.pop_back();
    LONG lConsumed = -1;
    ASSERT_EQ(S_OK, m_parser.ParseAtEnd(cut.data(), static_cast<LONG>(cut.size()), &lConsumed));
    EXPECT_TRUE(m_pAudio->m_deliveries.empty());
}

TEST_F(ProgramStreamParse, SubStreamWithoutItsOwnRouteIsSkipped)
{
    auto ac3 = [](BYTE sub) { return PesBuilder(0xBD).Pts(900000).SubStream(sub).Payload(es::Ac3Frame()); };
    ParseAll({ac3(0x81), ac3(0x80), ac3(0x81)});
    ASSERT_EQ(1u, m_pAc3->m_deliveries.size());
    // The 4 sub-stream header bytes are not delivered.
    EXPECT_EQ(es::Ac3Frame(), m_pAc3->m_deliveries[0].data);
}

TEST_F(ProgramStreamParse, PayloadOffsetBeyondThePacketGivesNoPayload)
{
    // PES_header_data_length 200 in a 100-byte packet: payload offset 209.
    auto beyond = [](BYTE id) { return PesBuilder(id).Pts(900000).HeaderDataLength(200).TruncateTo(100).Build(); };
    LONG lConsumed = -1;
    for (BYTE id : {0xE0, 0xBD}) {
        // Exactly the packet: the leak and bounds checkers see any read past it.
        const Bytes packet = beyond(id);
        ASSERT_EQ(S_OK, m_parser.ParseAtEnd(packet.data(), static_cast<LONG>(packet.size()), &lConsumed));
        EXPECT_EQ(100, lConsumed);
    }
    EXPECT_TRUE(m_pVideo->m_deliveries.empty());
    EXPECT_TRUE(m_pAc3->m_deliveries.empty());

    // Delivered whole, such a packet is intact.
    ConnectWithPes(m_pVideo);
    const Bytes packet = beyond(0xE0);
    ASSERT_EQ(S_OK, m_parser.ParseAtEnd(packet.data(), static_cast<LONG>(packet.size()), &lConsumed));
    ASSERT_EQ(1u, m_pVideo->m_deliveries.size());
    EXPECT_EQ(packet, m_pVideo->m_deliveries[0].data);
}

TEST_F(ProgramStreamParse, DeliveryModesFollowTheConnectedTypes)
{
    m_pAudio->m_connected = PesConnectionType();
    m_pAudio->m_connected.AllocFormatBuffer(40);  // freed by the parser after the look
    m_pVideo->m_connected.SetType(&MEDIATYPE_Video);
    m_parser.UpdateDeliveryModes();
    ParseAll({VideoAt(900000), AudioAt(900000), PesBuilder(0xBF).Payload({1, 2, 3})});
    EXPECT_EQ(es::VideoPicture(), m_pVideo->m_deliveries.at(0).data);
    EXPECT_EQ(AudioAt(900000).Build(), m_pAudio->m_deliveries.at(0).data);
    EXPECT_EQ(kOffset, m_pAudio->m_deliveries[0].rtTime);
    EXPECT_EQ((Bytes{1, 2, 3}), m_pPrivate2->m_deliveries.at(0).data);

    // Disconnected again: back to payloads.
    m_pAudio->m_connected = CMediaType();
    m_parser.UpdateDeliveryModes();
    ParseAll({AudioAt(909000)});
    EXPECT_EQ(es::MpegAudioFrame(), m_pAudio->m_deliveries.at(1).data);
}

TEST_F(ProgramStreamParse, NotAPacketIsSteppedOver)
{
    // A video start code whose packet is too short for a PES header.
    Bytes input = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x01, 0x80};
    AppendBytes(input, VideoAt(900000).Build());
    AppendBytes(input, kEndCode);
    LONG lConsumed = -1;
    ASSERT_EQ(S_OK, m_parser.Parse(input.data(), static_cast<LONG>(input.size()), &lConsumed));
    EXPECT_EQ(1u, m_pVideo->m_deliveries.size());
}

// Pack headers are stepped over whole only when no start code can begin inside
// them; in each of these a video packet begins inside the header's bytes, and
// the scan must find it there as a byte-by-byte scan does.
struct PackOverlapCase {
    const char* name;
    Bytes header;         // what precedes the packet's bytes
    std::size_t cbShared; // bytes at the header's end that are the packet's first
};

void PrintTo(const PackOverlapCase& c, std::ostream* os) { *os << c.name; }

class PacketInsideAPackHeader : public ProgramStreamParse, public ::testing::WithParamInterface<PackOverlapCase> {};

TEST_P(PacketInsideAPackHeader, IsFoundAsByAByteScan)
{
    const PackOverlapCase& c = GetParam();
    const Bytes packet = VideoAt(900000).Build();
    Bytes input(c.header.begin(), c.header.end() - static_cast<std::ptrdiff_t>(c.cbShared));
    AppendBytes(input, packet);
    AppendBytes(input, kEndCode);
    LONG lConsumed = -1;
    ASSERT_EQ(S_OK, m_parser.Parse(input.data(), static_cast<LONG>(input.size()), &lConsumed));
    EXPECT_EQ(static_cast<LONG>(input.size() - 4), lConsumed);
    ASSERT_EQ(1u, m_pVideo->m_deliveries.size());
    EXPECT_EQ(es::VideoPicture(), m_pVideo->m_deliveries[0].data);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, PacketInsideAPackHeader,
    ::testing::Values(
        // Seven stuffing bytes announced; the packet starts where they would.
        PackOverlapCase{"InAnnouncedStuffing",
                        {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xFF},
                        0},
        // Reserved bits and stuffing length all zero: the packet's start code
        // begins at the header's last byte.
        PackOverlapCase{"AtALastByteOfZero",
                        {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0x00},
                        1},
        // A mux rate of zero with the markers after it cleared: 00 00 01 E0 in
        // bytes 10 to 13.
        PackOverlapCase{"InAMuxRateWithoutMarkers",
                        {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x00, 0x00, 0x01, 0xE0}, 4},
        // MPEG-1: the mux rate's leading marker cleared, a start code from byte 9.
        PackOverlapCase{"InAnMpeg1HeaderWithoutMarkers",
                        {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01}, 3}),
    [](const ::testing::TestParamInfo<PackOverlapCase>& info) { return std::string(info.param.name); });

}  // namespace
