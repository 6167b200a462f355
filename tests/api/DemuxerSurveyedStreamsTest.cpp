// What the survey of a source's start tells through the public Demuxer: each
// stream's surveyed facts and ids, the streams no pin delivers with their
// facts and why, an open that keeps a file whose streams all lack a pin, and a
// seek to a byte offset a caller found itself.
#include <mpegsplit/Demuxer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "common/ScopedRegistry.h"

namespace {

using mpegsplit::Demuxer;

std::string SamplePath(const char* name) { return std::string(MPEGSPLIT_SAMPLES_DIR) + "/" + name; }

mpegsplit::OpenOptions Keeping()
{
    mpegsplit::OpenOptions options;
    options.keep_without_streams = true;
    return options;
}

struct SurveyCase {
    const char* label;
    const char* file;
    bool bWithoutExtendedStreams;  // H.264 and AAC get no pin
    std::size_t cStreams;
    std::size_t cSurveyed;
};

void PrintTo(const SurveyCase& c, std::ostream* os) { *os << c.label; }

class DemuxerSurveyedStreamsTest : public ::testing::TestWithParam<SurveyCase> {
protected:
    ScopedRegistry m_registry;
};

// Each stream's surveyed facts are the ones its ids and codec come from; the
// streams without a pin are the surveyed ones no stream took, each with its
// facts and a reason.
TEST_P(DemuxerSurveyedStreamsTest, SurveyedFactsAgreeWithThePublicStreams)
{
    const SurveyCase& c = GetParam();
    if (c.bWithoutExtendedStreams)
        m_registry.SetSplitterValue("ExtendedStreams", 0);
    Demuxer d = Demuxer::open(SamplePath(c.file), Keeping());
    ASSERT_EQ(d.streams().size(), c.cStreams);
    EXPECT_GT(d.surveyed_bytes(), 0u);
    for (const mpegsplit::Stream& s : d.streams()) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(s.surveyed);
        ASSERT_TRUE(s.stream_id);
        EXPECT_EQ(s.surveyed->codec, s.codec);
        EXPECT_EQ(s.surveyed->kind, s.kind);
        EXPECT_EQ(s.surveyed->summary, s.summary);
        EXPECT_GT(s.surveyed->packets, 0u);
    }
    ASSERT_EQ(d.undelivered_streams().size(), c.cSurveyed - c.cStreams);
    for (const mpegsplit::UndeliveredStream& u : d.undelivered_streams()) {
        SCOPED_TRACE(u.codec);
        EXPECT_EQ(u.facts.codec, u.codec);
        EXPECT_EQ(u.facts.packets, u.packets);
        EXPECT_FALSE(u.facts.summary.empty());
        EXPECT_FALSE(u.reason.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DemuxerSurveyedStreamsTest,
                         ::testing::Values(SurveyCase{"Dvd", "dvd_ac3_mp2.vob", false, 3, 3},
                                           SurveyCase{"SystemStream", "mpeg1_sys.mpg", false, 2, 2},
                                           SurveyCase{"LpcmAndDtsWithoutPins", "dvd_lpcm_dts.vob", true, 1, 3},
                                           SurveyCase{"NoStreamWithAPin", "h264_aac_psm.mpg", true, 0, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

// A file without a stream to deliver is refused, unless the open keeps it so
// that what it holds can be named.
TEST_F(DemuxerSurveyedStreamsTest, FileWithoutADeliverableStreamIsRefusedUnlessKept)
{
    m_registry.SetSplitterValue("ExtendedStreams", 0);
    try {
        Demuxer::open(SamplePath("h264_aac_psm.mpg"));
        FAIL() << "a file without a stream to deliver was opened";
    } catch (const mpegsplit::Error& e) {
        EXPECT_EQ(e.name(), "VFW_E_TYPE_NOT_ACCEPTED") << e.what();
    }
    Demuxer d = Demuxer::open(SamplePath("h264_aac_psm.mpg"), Keeping());
    EXPECT_TRUE(d.streams().empty());
    ASSERT_EQ(d.undelivered_streams().size(), 2u);
    EXPECT_EQ(d.undelivered_streams()[0].codec, "h264");
    EXPECT_EQ(d.undelivered_streams()[0].facts.kind, mpegsplit::StreamKind::Video);
    EXPECT_NE(d.undelivered_streams()[0].reason.find("probe did not set it up"), std::string::npos)
        << d.undelivered_streams()[0].reason;
}

// seek_to_offset moves the reader to a byte at or before the one given, and
// the run from there ends where the whole file's does.
TEST_F(DemuxerSurveyedStreamsTest, SeekToAnOffsetStartsAtOrBeforeIt)
{
    std::uint64_t cbWhole = 0;
    {
        Demuxer d = Demuxer::open(SamplePath("dvd_ac3_mp2.vob"));
        while (auto s = d.next())
            cbWhole += s->bytes.size();
    }
    Demuxer d = Demuxer::open(SamplePath("dvd_ac3_mp2.vob"));
    const std::uint64_t half = d.file_size() / 2;
    const std::uint64_t at = d.seek_to_offset(half);
    EXPECT_LE(at, half);
    EXPECT_GT(at, half - half / 50);  // within the byte rate's rounding
    EXPECT_FALSE(d.segment_start());
    std::uint64_t cbFrom = 0;
    while (auto s = d.next())
        cbFrom += s->bytes.size();
    EXPECT_GT(cbFrom, 0u);
    EXPECT_LT(cbFrom, cbWhole);
}

// An input read once cannot be moved back or forth by an offset either.
TEST_F(DemuxerSurveyedStreamsTest, SeekToAnOffsetOfAnInputReadOnceIsRefused)
{
    std::ifstream in(SamplePath("dvd_ac3_mp2.vob"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Demuxer d = Demuxer::open([&bytes, at = std::size_t{0}](std::span<std::byte> to) mutable {
        const std::size_t n = std::min(to.size(), bytes.size() - at);
        std::memcpy(to.data(), bytes.data() + at, n);
        at += n;
        return n;
    });
    try {
        d.seek_to_offset(bytes.size() / 2);
        ADD_FAILURE() << "the seek was taken";
    } catch (const mpegsplit::Error& e) {
        EXPECT_EQ(e.name(), "E_INVALIDARG");
        EXPECT_NE(e.message().find("cannot seek in an input read once"), std::string::npos) << e.what();
    }
    std::size_t cb = 0;
    while (auto s = d.next())
        cb += s->bytes.size();
    EXPECT_GT(cb, 0u);
}

}  // namespace
