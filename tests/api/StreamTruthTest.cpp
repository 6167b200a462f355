// What the library tells of a file, checked against the stream's own headers
// and the probe: each stream's kind, codec (as FFprobe names it) and facts;
// key frames where a decoder can start; times that say what they are.
#include <mpegsplit/Demuxer.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/ScopedRegistry.h"

namespace {

using mpegsplit::Codec;
using mpegsplit::Demuxer;
using mpegsplit::Sample;
using mpegsplit::StreamKind;

std::string SamplePath(const std::string& name) { return std::string(MPEGSPLIT_SAMPLES_DIR) + "/" + name; }

struct FactsCase {
    const char* file;
    int stream;
    const char* codec;
    Codec codecId;
    StreamKind kind;
    int sampleRate;
    int channels;
    int width;
    int height;
};

void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.file << " #" << c.stream; }

// The facts `mpegsplit probe --json` gives these streams.
const FactsCase kFacts[] = {
    {"dvd_ac3_mp2.vob", 0, "mpeg2video", Codec::Mpeg2Video, StreamKind::Video, 0, 0, 720, 480},
    {"dvd_ac3_mp2.vob", 1, "ac3", Codec::Ac3, StreamKind::Audio, 48000, 2, 0, 0},
    {"dvd_ac3_mp2.vob", 2, "mp2", Codec::Mp2, StreamKind::Audio, 48000, 1, 0, 0},
    // A stereo 44.1 kHz AC-3 stream, once described as 48 kHz with 6 channels.
    {"ac3_44k_448k.vob", 0, "ac3", Codec::Ac3, StreamKind::Audio, 44100, 2, 0, 0},
    // ISO/IEC 13818-3 low sampling rates: Layer II at 24 kHz, not Layer III at 44.1 kHz.
    {"lsf_mp2_24k.vob", 0, "mp2", Codec::Mp2, StreamKind::Audio, 24000, 1, 0, 0},
    {"lsf_mp3_22k.vob", 0, "mp3", Codec::Mp3, StreamKind::Audio, 22050, 1, 0, 0},
    {"dts_51.vob", 0, "dts", Codec::Dts, StreamKind::Audio, 48000, 6, 0, 0},
    {"dvd_lpcm_dts.vob", 1, "pcm_dvd", Codec::PcmDvd, StreamKind::Audio, 48000, 1, 0, 0},
    {"dvd_target.vob", 0, "dvd_nav_packet", Codec::DvdNavPacket, StreamKind::Data, 0, 0, 0, 0},
    {"dvd_spu.vob", 2, "dvd_subtitle", Codec::DvdSubtitle, StreamKind::Subtitle, 0, 0, 0, 0},
    {"h264_aac_psm.mpg", 0, "h264", Codec::H264, StreamKind::Video, 0, 0, 640, 360},
    {"h264_aac_psm.mpg", 1, "aac", Codec::Aac, StreamKind::Audio, 48000, 1, 0, 0},
    {"hevc_cra.vob", 0, "hevc", Codec::Hevc, StreamKind::Video, 0, 0, 320, 180},
    {"mpeg1_sys.mpg", 0, "mpeg1video", Codec::Mpeg1Video, StreamKind::Video, 0, 0, 352, 240},
};

class StreamFactsOfTheFile : public ::testing::TestWithParam<FactsCase> {
protected:
    ScopedRegistry m_registry;
};

TEST_P(StreamFactsOfTheFile, AreTheProbesFromTheStreamsHeaders)
{
    const FactsCase& c = GetParam();
    Demuxer d = Demuxer::open(SamplePath(c.file));
    ASSERT_LT(static_cast<std::size_t>(c.stream), d.streams().size());
    const mpegsplit::Stream& s = d.streams()[static_cast<std::size_t>(c.stream)];
    EXPECT_EQ(s.codec, c.codec);
    EXPECT_EQ(s.codec_id, c.codecId);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.sample_rate, c.sampleRate);
    EXPECT_EQ(s.channels, c.channels);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_TRUE(s.language.empty());
}

INSTANTIATE_TEST_SUITE_P(Samples, StreamFactsOfTheFile, ::testing::ValuesIn(kFacts),
                         [](const ::testing::TestParamInfo<FactsCase>& info) {
                             std::string name = info.param.file;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name + "_" + std::to_string(info.param.stream);
                         });

struct KeyFrameCase {
    const char* file;
    // ffprobe -select_streams v -show_entries packet=flags: the video packets
    // flagged K among the first ones.
    bool bFirstVideoKey;
};

void PrintTo(const KeyFrameCase& c, std::ostream* os) { *os << c.file; }

class KeyFramesOfTheFile : public ::testing::TestWithParam<KeyFrameCase> {
protected:
    ScopedRegistry m_registry;
};

// sync_point only says that the packet had a PTS; key_frame says where a
// decoder starts: some video samples, every audio frame, no subtitle packet.
TEST_P(KeyFramesOfTheFile, AreWhereADecoderStartsNotWhereAPtsIs)
{
    Demuxer d = Demuxer::open(SamplePath(GetParam().file));
    std::size_t cVideo = 0;
    std::size_t cVideoKeys = 0;
    std::size_t cTimedVideoNotKey = 0;
    std::optional<bool> firstVideoKey;
    while (std::optional<Sample> s = d.next()) {
        const mpegsplit::Stream& st = d.streams()[static_cast<std::size_t>(s->stream)];
        EXPECT_FALSE(s->stop_time.has_value());
        EXPECT_EQ(s->has_time, s->time.has_value());
        EXPECT_EQ(s->sync_point, s->has_time);
        if (st.kind == StreamKind::Audio) {
            EXPECT_TRUE(s->key_frame);
        } else if (st.kind != StreamKind::Video) {
            EXPECT_FALSE(s->key_frame);
        } else {
            if (!firstVideoKey)
                firstVideoKey = s->key_frame;
            ++cVideo;
            cVideoKeys += s->key_frame ? 1 : 0;
            cTimedVideoNotKey += s->has_time && !s->key_frame ? 1 : 0;
        }
    }
    ASSERT_GT(cVideo, 0u);
    EXPECT_EQ(firstVideoKey, GetParam().bFirstVideoKey);
    EXPECT_GT(cVideoKeys, 0u);
    EXPECT_LT(cVideoKeys, cVideo);
    EXPECT_GT(cTimedVideoNotKey, 0u);  // a PTS is no key frame
}

INSTANTIATE_TEST_SUITE_P(Samples, KeyFramesOfTheFile,
                         ::testing::Values(KeyFrameCase{"dvd_ac3_mp2.vob", true}, KeyFrameCase{"mpeg1_sys.mpg", true},
                                           KeyFrameCase{"h264_idr.vob", true},
                                           KeyFrameCase{"h264_recovery.vob", true},
                                           KeyFrameCase{"hevc_cra.vob", true}),
                         [](const ::testing::TestParamInfo<KeyFrameCase>& info) {
                             std::string name = info.param.file;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

}  // namespace

namespace {

double Seconds(mpegsplit::Duration d) { return std::chrono::duration<double>(d).count(); }

// probe --json's start_time and duration of these files.
struct TimingCase {
    const char* file;
    double startTime;
    double duration;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.file; }

class TimingOfTheFile : public ::testing::TestWithParam<TimingCase> {
protected:
    ScopedRegistry m_registry;
};

// duration() was the file's size over its byte rate (10.43 s for 9.953 s).
TEST_P(TimingOfTheFile, IsTheProbesFromThePts)
{
    Demuxer d = Demuxer::open(SamplePath(GetParam().file));
    ASSERT_TRUE(d.start_time().has_value());
    ASSERT_TRUE(d.duration().has_value());
    EXPECT_NEAR(Seconds(*d.start_time()), GetParam().startTime, 0.0005);
    EXPECT_NEAR(Seconds(*d.duration()), GetParam().duration, 0.0005);
    ASSERT_TRUE(d.segment_start().has_value());
    EXPECT_EQ(*d.segment_start(), mpegsplit::Duration(0));
}

INSTANTIATE_TEST_SUITE_P(Samples, TimingOfTheFile,
                         ::testing::Values(TimingCase{"dvd_ac3_mp2.vob", 0.523, 9.953},
                                           TimingCase{"mpeg1_sys.mpg", 0.522, 7.993},
                                           TimingCase{"h264_idr.vob", 0.57, 2.93},
                                           TimingCase{"wrap.vob", 95436.99, 11.989}),
                         [](const ::testing::TestParamInfo<TimingCase>& info) {
                             std::string name = info.param.file;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

struct SeekCase {
    const char* file;
    double seconds;
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.file << " at " << c.seconds << " s"; }

class SeekIntoTheFile : public ::testing::TestWithParam<SeekCase> {
protected:
    ScopedRegistry m_registry;
};

// A seek went by the byte rate alone and landed mid-picture (the first video
// sample began 52 77 42 50); it lands at the entry point demux --seek uses.
TEST_P(SeekIntoTheFile, LandsOnAKeyFrameAtOrBeforeTheTime)
{
    Demuxer d = Demuxer::open(SamplePath(GetParam().file));
    const mpegsplit::Duration t = std::chrono::duration_cast<mpegsplit::Duration>(
        std::chrono::duration<double>(GetParam().seconds));
    d.seek(t);
    ASSERT_TRUE(d.segment_start().has_value());
    EXPECT_LE(*d.segment_start(), t);
    EXPECT_GT(*d.segment_start(), mpegsplit::Duration(0));
    std::optional<Sample> video;
    while (std::optional<Sample> s = d.next()) {
        if (d.streams()[static_cast<std::size_t>(s->stream)].kind == StreamKind::Video) {
            video = s;
            break;
        }
    }
    ASSERT_TRUE(video.has_value());
    EXPECT_TRUE(video->key_frame);
    EXPECT_TRUE(video->discontinuity);
    const mpegsplit::Stream& st = d.streams()[static_cast<std::size_t>(video->stream)];
    // The sample starts at the entry, as demux --seek's output does: the
    // pack's bytes before it (the previous picture's tail, or whole packets of
    // earlier pictures) are passed over.
    ASSERT_GE(video->bytes.size(), 5u);
    const auto at = [&](std::size_t i) { return static_cast<unsigned>(video->bytes[i]); };
    if (st.codec_id == Codec::Mpeg2Video || st.codec_id == Codec::Mpeg1Video) {
        EXPECT_EQ(at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3), 0x000001B3u);
    } else {
        EXPECT_TRUE((at(0) << 16 | at(1) << 8 | at(2)) == 1u || (at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3)) == 1u);
    }
}

// The entry's sample starts the video however the samples are taken: through
// deliver() (from the splitter's thread), or by next() after a seek made
// during the run (the old pass flushed first).
bool StartsAtTheEntry(const Demuxer& d, const Sample& s)
{
    if (!s.key_frame || s.bytes.size() < 5)
        return false;
    const auto at = [&](std::size_t i) { return static_cast<unsigned>(s.bytes[i]); };
    const Codec codec = d.streams()[static_cast<std::size_t>(s.stream)].codec_id;
    if (codec == Codec::Mpeg2Video || codec == Codec::Mpeg1Video)
        return (at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3)) == 0x000001B3u;
    return (at(0) << 16 | at(1) << 8 | at(2)) == 1u || (at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3)) == 1u;
}

TEST_P(SeekIntoTheFile, LandsOnTheEntryThroughDeliverToo)
{
    Demuxer d = Demuxer::open(SamplePath(GetParam().file));
    d.seek(std::chrono::duration_cast<mpegsplit::Duration>(std::chrono::duration<double>(GetParam().seconds)));
    bool bSeen = false;
    bool bAtEntry = false;
    d.deliver([&](const Sample& s) {
        if (d.streams()[static_cast<std::size_t>(s.stream)].kind != StreamKind::Video)
            return true;
        bSeen = true;
        bAtEntry = StartsAtTheEntry(d, s) && s.discontinuity;
        return false;
    });
    ASSERT_TRUE(bSeen);
    EXPECT_TRUE(bAtEntry);
}

TEST_P(SeekIntoTheFile, LandsOnTheEntryWhenMadeDuringTheRun)
{
    Demuxer d = Demuxer::open(SamplePath(GetParam().file));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(d.next().has_value());
    d.seek(std::chrono::duration_cast<mpegsplit::Duration>(std::chrono::duration<double>(GetParam().seconds)));
    while (std::optional<Sample> s = d.next()) {
        if (d.streams()[static_cast<std::size_t>(s->stream)].kind != StreamKind::Video)
            continue;
        EXPECT_TRUE(StartsAtTheEntry(d, *s));
        EXPECT_TRUE(s->discontinuity);
        return;
    }
    FAIL() << "no video sample after the seek";
}

// Without key frames asked for, no sample is marked one, and a seek still
// starts the video at its entry, through next() and through deliver().
TEST_P(SeekIntoTheFile, LandsOnTheEntryWithoutKeyFramesAskedFor)
{
    mpegsplit::OpenOptions options;
    options.key_frames = false;
    const auto t = std::chrono::duration_cast<mpegsplit::Duration>(std::chrono::duration<double>(GetParam().seconds));
    Demuxer d = Demuxer::open(SamplePath(GetParam().file), options);
    for (int i = 0; i < 20; ++i) {
        const std::optional<Sample> s = d.next();
        ASSERT_TRUE(s.has_value());
        EXPECT_FALSE(s->key_frame);
    }
    d.seek(t);
    std::optional<Sample> video;
    std::size_t cVideoAfter = 0;
    std::size_t cKeysAfter = 0;
    while (std::optional<Sample> s = d.next()) {
        if (d.streams()[static_cast<std::size_t>(s->stream)].kind != StreamKind::Video)
            continue;
        if (!video)
            video = s;
        ++cVideoAfter;
        cKeysAfter += s->key_frame ? 1 : 0;
    }
    ASSERT_TRUE(video.has_value());
    EXPECT_TRUE(StartsAtTheEntry(d, *video));
    EXPECT_EQ(1u, cKeysAfter) << "only the entry is looked for, of " << cVideoAfter;

    Demuxer again = Demuxer::open(SamplePath(GetParam().file), options);
    again.seek(t);
    bool bAtEntry = false;
    again.deliver([&](const Sample& s) {
        if (again.streams()[static_cast<std::size_t>(s.stream)].kind != StreamKind::Video)
            return true;
        bAtEntry = StartsAtTheEntry(again, s);
        return false;
    });
    EXPECT_TRUE(bAtEntry);
}

INSTANTIATE_TEST_SUITE_P(Samples, SeekIntoTheFile,
                         ::testing::Values(SeekCase{"dvd_ac3_mp2.vob", 5.0}, SeekCase{"dvd_ac3_mp2.vob", 9.0},
                                           SeekCase{"mpeg1_sys.mpg", 4.0}, SeekCase{"h264_idr.vob", 2.0},
                                           SeekCase{"hevc_cra.vob", 2.0}, SeekCase{"wrap.vob", 8.0},
                                           // Video timed by the other streams, packs holding
                                           // packets of earlier pictures before the entry.
                                           SeekCase{"h264_aac_psm.mpg", 3.0}),
                         [](const ::testing::TestParamInfo<SeekCase>& info) {
                             std::string name = info.param.file;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name + "_" + std::to_string(static_cast<int>(info.param.seconds));
                         });

}  // namespace

namespace {

struct PtsCase {
    const char* file;
    // ffprobe -show_entries packet=stream_index,pts: each stream's first PTS,
    // by the library's stream index (-1: the stream has none of its own).
    std::vector<std::int64_t> firstPts;
};

void PrintTo(const PtsCase& c, std::ostream* os) { *os << c.file; }

class PtsOfTheSamples : public ::testing::TestWithParam<PtsCase> {
protected:
    ScopedRegistry m_registry;
};

// Beside the splitter's rebased time, each sample carries its packet's own PTS.
TEST_P(PtsOfTheSamples, AreThePacketsOwn)
{
    Demuxer d = Demuxer::open(SamplePath(GetParam().file));
    std::vector<std::optional<std::int64_t>> first(d.streams().size());
    while (std::optional<Sample> s = d.next()) {
        EXPECT_EQ(s->pts.has_value(), s->has_time);
        auto& f = first[static_cast<std::size_t>(s->stream)];
        if (s->pts && !f)
            f = *s->pts;
    }
    ASSERT_EQ(first.size(), GetParam().firstPts.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const std::int64_t expected = GetParam().firstPts[i];
        EXPECT_EQ(first[i], expected < 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, PtsOfTheSamples,
                         ::testing::Values(PtsCase{"dvd_ac3_mp2.vob", {48003, 47523, 47101}},
                                           PtsCase{"mpeg1_sys.mpg", {48003, 47021}},
                                           PtsCase{"dvd_lpcm_dts.vob", {48600, 48600, 48600}},
                                           PtsCase{"h264_idr.vob", {52200, 51298}},
                                           PtsCase{"h264_aac_psm.mpg", {-1, 0}}),
                         [](const ::testing::TestParamInfo<PtsCase>& info) {
                             std::string name = info.param.file;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// After a seek the first video sample's own PTS is the entry segment_start()
// names, counted from start_time().
TEST_P(SeekIntoTheFile, FirstVideoPtsIsTheSegmentStart)
{
    Demuxer d = Demuxer::open(SamplePath(GetParam().file));
    d.seek(std::chrono::duration_cast<mpegsplit::Duration>(std::chrono::duration<double>(GetParam().seconds)));
    ASSERT_TRUE(d.segment_start() && d.start_time());
    while (std::optional<Sample> s = d.next()) {
        if (d.streams()[static_cast<std::size_t>(s->stream)].kind != StreamKind::Video)
            continue;
        if (!s->pts)
            GTEST_SKIP() << "the video carries no times of its own";
        const std::int64_t ticks = (*d.start_time() + *d.segment_start()).count() * 9 / 1000;
        EXPECT_NEAR(static_cast<double>(*s->pts), static_cast<double>(ticks % (std::int64_t{1} << 33)), 1.0);
        return;
    }
    FAIL() << "no video sample after the seek";
}

}  // namespace
