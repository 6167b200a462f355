// The survey of a file's start, which reads its range in pieces: packets that
// straddle two pieces, and MPEG-1 packets after a single pack header (where
// private stream 1 has no sub-stream id), must be counted as a whole read of the
// range counts them. The range is the probe's: a stream the splitter's look
// further reaches is listed, one beyond it is not.
#include "analysis/StreamSurvey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/ScopedRegistry.h"
#include "parser/PesBuilder.h"
#include "common/MemoryByteSource.h"

namespace {

struct SurveyCase {
    const char* name;
    bool bMpeg1;          // one MPEG-1 pack header, then MPEG-1 packets only
    std::size_t cbLead;   // bytes before the first pack header
    std::size_t cbTotal;  // about how long the stream is
};

// ISO/IEC 11172-1 packet without timestamps: the '0000 1111' byte, then data.
Bytes Mpeg1Packet(BYTE bStreamId, std::size_t cbData)
{
    const std::size_t cbLength = 1 + cbData;
    Bytes b = {0x00, 0x00, 0x01, bStreamId, static_cast<BYTE>(cbLength >> 8), static_cast<BYTE>(cbLength), 0x0F};
    b.insert(b.end(), cbData, 0xAA);
    return b;
}

class StreamSurveyPieces : public ::testing::TestWithParam<SurveyCase> {};

TEST_P(StreamSurveyPieces, EveryPacketInTheRangeIsCountedOnce)
{
    const SurveyCase& c = GetParam();
    ScopedRegistry registry;
    registry.SetSplitterValue("ProbeScanBytes", 2 << 20);
    const LONGLONG llRange = SurveyRange();
    ASSERT_EQ(llRange, 2 << 20);
    Bytes stream(c.cbLead, 0x00);
    if (c.bMpeg1)
        AppendBytes(stream, {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x91});
    const BYTE bSecond = c.bMpeg1 ? 0xBD : 0xC0;
    ULONGLONG cVideo = 0, cAudio = 0;  // packets that end inside the surveyed range
    for (std::size_t i = 0; stream.size() < c.cbTotal; ++i) {
        // Sizes that put the piece boundaries at ever different places in a packet.
        const std::size_t cbData = 900 + (i * 337) % 4000;
        const BYTE bId = i % 3 == 2 ? bSecond : 0xE0;
        Bytes packet;
        if (c.bMpeg1) {
            packet = Mpeg1Packet(bId, cbData);
        } else {
            PackBuilder pack;
            pack.Pack().Add(PesBuilder(bId).Filler(cbData));
            packet = pack.Build();
        }
        AppendBytes(stream, packet);
        if (stream.size() <= static_cast<std::size_t>(llRange))
            ++(bId == 0xE0 ? cVideo : cAudio);
    }

    CMemoryRangeReader reader(stream);
    StreamSurvey survey;
    ASSERT_EQ(SurveyStreams(&reader, static_cast<LONGLONG>(stream.size()), &survey), S_OK);
    EXPECT_EQ(survey.cbSurveyed, std::min<LONGLONG>(static_cast<LONGLONG>(stream.size()), llRange));
    ASSERT_EQ(survey.streams.size(), 2u) << StreamIdText(survey.streams.back());
    EXPECT_EQ(survey.streams[0].bStreamId, 0xE0);
    EXPECT_EQ(survey.streams[0].cPackets, cVideo);
    EXPECT_EQ(survey.streams[1].bStreamId, bSecond);
    EXPECT_FALSE(survey.streams[1].bHasSubStream);
    EXPECT_EQ(survey.streams[1].cPackets, cAudio);
}

INSTANTIATE_TEST_SUITE_P(
    Surveys, StreamSurveyPieces,
    ::testing::Values(SurveyCase{"ProgramStream", false, 0, 1500000},
                      SurveyCase{"ProgramStreamAfterLeadingBytes", false, 2047, 1500000},
                      SurveyCase{"ProgramStreamLongerThanTheRange", false, 1, 3000000},
                      SurveyCase{"SystemStreamOfOnePack", true, 0, 1500000},
                      SurveyCase{"SystemStreamOfOnePackLongerThanTheRange", true, 333, 3000000},
                      SurveyCase{"ShorterThanOnePiece", false, 5, 100000}),
    [](const ::testing::TestParamInfo<SurveyCase>& info) { return std::string(info.param.name); });

struct LateCase {
    const char* name;
    std::optional<DWORD> scanBytes;  // "ProbeScanBytes"
    bool bListed;
};

class LateStreamSurvey : public ::testing::TestWithParam<LateCase> {};

// A subtitle stream first met 5 MiB in, well past the probe's chunks.
TEST_P(LateStreamSurvey, IsListedWithinTheProbesBound)
{
    ScopedRegistry registry;
    if (GetParam().scanBytes)
        registry.SetSplitterValue("ProbeScanBytes", *GetParam().scanBytes);
    PackBuilder builder;
    while (builder.Size() < (5u << 20))
        builder.Pack().Add(PesBuilder(0xE0).Pts(90000).Filler(1500)).PadPackTo(2048);
    builder.Pack().Add(PesBuilder(0xBD).Pts(90000).Payload({0x20, 0x00, 0x26, 0x00, 0x08}).Filler(300)).PadPackTo(2048);
    builder.Pack().Add(PesBuilder(0xE0).Pts(90000).Filler(1500)).PadPackTo(2048);
    const Bytes stream = builder.Build();
    CMemoryRangeReader reader(stream);
    StreamSurvey survey;
    ASSERT_EQ(SurveyStreams(&reader, static_cast<LONGLONG>(stream.size()), &survey), S_OK);
    const bool bListed = std::any_of(survey.streams.begin(), survey.streams.end(), [](const SurveyedStream& s) {
        return s.bStreamId == 0xBD && s.bHasSubStream && s.bSubStreamId == 0x20 && s.cPackets == 1;
    });
    EXPECT_EQ(GetParam().bListed, bListed);
    EXPECT_EQ(survey.cbSurveyed, std::min<LONGLONG>(static_cast<LONGLONG>(stream.size()), SurveyRange()));
}

INSTANTIATE_TEST_SUITE_P(Surveys, LateStreamSurvey,
                         ::testing::Values(LateCase{"DefaultBound", std::nullopt, true},
                                           LateCase{"EightMiB", 8 << 20, true},
                                           LateCase{"FourMiB", 4 << 20, false},
                                           LateCase{"LookFurtherOffKeepsTheChunksRange", 0, false}),
                         [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });
// A stream cut mid-GOP: its first payloads (more than the head the survey
// keeps) hold slices only, and its first sequence header comes later, at any
// offset of a payload or split across two.
struct LateHeaderCase {
    const char* name;
    std::size_t cbBeforeHeader;  // video payload bytes before the sequence header
    std::size_t cbPacket;        // video payload bytes per packet
};

void PrintTo(const LateHeaderCase& c, std::ostream* os) { *os << c.name; }

class SurveyLateSequenceHeader : public ::testing::TestWithParam<LateHeaderCase> {};

TEST_P(SurveyLateSequenceHeader, NamesTheVideoFromIt)
{
    const LateHeaderCase& c = GetParam();
    // Slices 0x01 to 0x1E, over and over: what H.264 would read as NAL units.
    Bytes video;
    for (BYTE slice = 1; video.size() < c.cbBeforeHeader; slice = static_cast<BYTE>(slice % 0x1E + 1))
        AppendBytes(video, {0x00, 0x00, 0x01, slice, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
    video.resize(c.cbBeforeHeader);
    AppendBytes(video, es::Mpeg2SequenceStart());
    video.resize(video.size() + 3000, 0x5A);
    PackBuilder pack;
    for (std::size_t at = 0; at < video.size(); at += c.cbPacket) {
        const std::size_t cb = std::min(c.cbPacket, video.size() - at);
        pack.Pack().Add(PesBuilder(0xE0).Payload(Bytes(video.begin() + static_cast<std::ptrdiff_t>(at),
                                                       video.begin() + static_cast<std::ptrdiff_t>(at + cb))));
        pack.Pack().Add(PesBuilder(0xC0).Pts(90000).Payload(es::MpegAudioFrame()));
    }
    const Bytes stream = pack.Build();
    CMemoryRangeReader reader(stream);
    StreamSurvey survey;
    ASSERT_EQ(SurveyStreams(&reader, static_cast<LONGLONG>(stream.size()), &survey), S_OK);
    ASSERT_FALSE(survey.streams.empty());
    EXPECT_EQ(survey.streams[0].bStreamId, 0xE0);
    EXPECT_EQ(StreamFactsSummary(survey.streams[0].facts), "mpeg2video Main@Main, 720x480, 30000/1001 fps");
}

INSTANTIATE_TEST_SUITE_P(
    Surveys, SurveyLateSequenceHeader,
    ::testing::Values(LateHeaderCase{"InTheHead", 5000, 2000},
                      LateHeaderCase{"AfterTheHeadMidPacket", 40000, 2000},
                      // 00 00 01 at the end of one payload, B3 at the start of the next.
                      LateHeaderCase{"AfterTheHeadSplitAcrossPackets", 2000 * 20 - 3, 2000},
                      LateHeaderCase{"StraddlingTheHeadsEnd", 16384 - 2, 2000}),
    [](const ::testing::TestParamInfo<LateHeaderCase>& info) { return std::string(info.param.name); });

// The second VOB of a title, a file cut with dd: the MPEG-2 video is named as
// what it is, never H.264 for its slice start codes.
TEST(SurveyOfACutFile, NamesTheMpeg2Video)
{
    std::ifstream file(std::string(MPEGSPLIT_SAMPLES_DIR) + "/dvd_ac3_mp2.vob", std::ios::binary);
    const Bytes whole((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(whole.size(), 400000u);
    for (const std::size_t cut : {std::size_t{100 * 2048}, std::size_t{37 * 2048 + 1001}, std::size_t{160 * 2048 + 5}}) {
        const Bytes stream(whole.begin() + static_cast<std::ptrdiff_t>(cut), whole.end());
        CMemoryRangeReader reader(stream);
        StreamSurvey survey;
        ASSERT_EQ(SurveyStreams(&reader, static_cast<LONGLONG>(stream.size()), &survey), S_OK);
        bool bVideo = false;
        for (const SurveyedStream& s : survey.streams) {
            EXPECT_NE(s.facts.codec, "h264") << cut;
            if (s.bStreamId == 0xE0) {
                bVideo = true;
                EXPECT_EQ(StreamFactsSummary(s.facts), "mpeg2video Main@Main, 720x480, 30000/1001 fps") << cut;
            }
        }
        EXPECT_TRUE(bVideo) << cut;
    }
}

}  // namespace
