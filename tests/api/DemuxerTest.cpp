// The public C++ API end to end: the real splitter module, the sample files,
// every sample taken through next() or run().
#include <mpegsplit/Demuxer.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Md5.h"
#include "common/ScopedRegistry.h"

namespace {

namespace fs = std::filesystem;
using mpegsplit::Delivery;
using mpegsplit::Demuxer;
using mpegsplit::Sample;

// MPEGSPLIT_SAMPLES_DIR is a macro the build has to define. Wrapping it in std::string makes +
// join text, which two plain character pointers could not do.
std::string SamplePath(const char* name) { return std::string(MPEGSPLIT_SAMPLES_DIR) + "/" + name; }

// Running totals for one stream. The digest covers the samples' bytes in the order they arrive, so
// a lost, repeated or swapped sample changes it, while the interleaving of different streams does
// not.
struct StreamTotals {
    long samples = 0;
    std::size_t bytes = 0;
    CMd5 md5;
    // Filled by TakeAll() alone, from the stream's first sample; the tests that add up inside a
    // deliver() function leave this and firstDiscontinuity at their defaults.
    std::optional<mpegsplit::Duration> first;
    bool firstDiscontinuity = false;
};

// Pulls until next() comes back empty and counts from wherever the Demuxer stands, so samples
// taken earlier are not included. A stream that gives no sample gets no entry, which is why the
// callers compare the map's size or use at().
std::map<int, StreamTotals> TakeAll(Demuxer& d)
{
    std::map<int, StreamTotals> totals;
    while (std::optional<Sample> s = d.next()) {
        StreamTotals& t = totals[s->stream];
        // The entry is new and zeroed when the stream is first met, so this has to be tested
        // before samples is raised below.
        if (t.samples == 0) {
            t.first = s->time;
            t.firstDiscontinuity = s->discontinuity;
        }
        ++t.samples;
        t.bytes += s->bytes.size();
        t.md5.Update(s->bytes.data(), s->bytes.size());
    }
    return totals;
}

// GoogleTest builds a new fixture object for each test, so every test has its own registry, in
// place before the body opens a Demuxer.
class DemuxerTest : public ::testing::Test {
protected:
    ScopedRegistry m_registry;
};

TEST_F(DemuxerTest, ListsTheStreamsOfADvdFileWithTheirFacts)
{
    Demuxer d = Demuxer::open(SamplePath("dvd_ac3_mp2.vob"));
    // ASSERT rather than EXPECT: the indexing below would run past the end of a shorter list.
    ASSERT_EQ(d.streams().size(), 3u);
    EXPECT_EQ(d.container(), "MPEG2_PROGRAM");
    EXPECT_EQ(d.file_size(), fs::file_size(SamplePath("dvd_ac3_mp2.vob")));
    EXPECT_EQ(d.filter_module().filename(), "mpegsplit_filter.so");

    const mpegsplit::Stream& video = d.streams()[0];
    EXPECT_EQ(video.index, 0);
    EXPECT_EQ(video.name, "Video");
    EXPECT_EQ(video.codec, "mpeg2video");
    EXPECT_EQ(video.kind, mpegsplit::StreamKind::Video);
    EXPECT_EQ(video.width, 720);
    EXPECT_EQ(video.height, 480);
    // NTSC video runs at 30000/1001, about 29.97003 frames a second, so the comparison needs a
    // tolerance.
    EXPECT_NEAR(video.frame_rate, 29.97, 0.01);
    EXPECT_TRUE(video.offers_whole_packets);
    ASSERT_EQ(video.media_types.size(), 3u);
    EXPECT_EQ(video.media_types[0].major, "Video");
    EXPECT_EQ(video.media_types[0].subtype, "MPEG2_VIDEO");
    EXPECT_EQ(video.media_types[0].format, "MPEG2Video");
    EXPECT_FALSE(video.media_types[0].format_block.empty());
    EXPECT_EQ(video.media_types[2].major, "MPEG2_PES");

    const mpegsplit::Stream& ac3 = d.streams()[1];
    EXPECT_EQ(ac3.name, "AC3");
    EXPECT_EQ(ac3.codec, "ac3");
    EXPECT_EQ(ac3.sample_rate, 48000);
    EXPECT_EQ(ac3.channels, 2);

    const mpegsplit::Stream& audio = d.streams()[2];
    EXPECT_EQ(audio.name, "Audio");
    EXPECT_EQ(audio.codec, "mp2");
    EXPECT_EQ(audio.sample_rate, 48000);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_EQ(audio.bit_rate, 192000);
    // The summary repeats the facts checked above in words: 1 channel becomes "mono" and 192000
    // bit/s becomes "192 kbit/s".
    EXPECT_EQ(audio.summary, "mp2, 48000 Hz, mono, 192 kbit/s");
}

// The bytes the command writes for these files (mpegsplit demux), per stream.
struct Expected {
    const char* file;
    // The position in the vector is the stream's index, so the rows must follow the order of
    // streams().
    std::vector<std::tuple<long, std::size_t, const char*>> streams;  // samples, bytes, MD5
};

// GoogleTest finds this overload by argument-dependent lookup and prints the file name for a
// parameter instead of its raw content.
void PrintTo(const Expected& e, std::ostream* os) { *os << e.file; }

class DemuxerSampleFileTest : public ::testing::TestWithParam<Expected> {
protected:
    ScopedRegistry m_registry;
};

TEST_P(DemuxerSampleFileTest, PullsEveryPayloadByteOfEveryStream)
{
    Demuxer d = Demuxer::open(SamplePath(GetParam().file));
    const std::map<int, StreamTotals> totals = TakeAll(d);
    ASSERT_EQ(totals.size(), GetParam().streams.size());
    for (std::size_t i = 0; i < GetParam().streams.size(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        // at() throws for a stream that delivered nothing, which fails the test. The copy is
        // needed for a modifiable digest, because totals is const.
        StreamTotals t = totals.at(static_cast<int>(i));
        EXPECT_EQ(t.samples, std::get<0>(GetParam().streams[i]));
        EXPECT_EQ(t.bytes, std::get<1>(GetParam().streams[i]));
        EXPECT_EQ(t.md5.HexDigest(), std::get<2>(GetParam().streams[i]));
        EXPECT_TRUE(t.first.has_value());
    }
    EXPECT_FALSE(d.next().has_value()) << "the end stays the end";
}

// deliver() calls on the splitter's own threads, straight from its buffers:
// the same bytes as next(), whichever thread delivers.
TEST_P(DemuxerSampleFileTest, DeliversTheSameBytesOnTheSplitterThreads)
{
    // Each mode opens its own Demuxer, because deliver() runs only once on one object.
    for (const bool bStreamThreads : {false, true}) {
        SCOPED_TRACE(bStreamThreads ? "a thread per stream" : "the reader thread");
        mpegsplit::OpenOptions options;
        options.stream_threads = bStreamThreads;
        Demuxer d = Demuxer::open(SamplePath(GetParam().file), options);
        std::map<int, StreamTotals> totals;
        const std::thread::id caller = std::this_thread::get_id();
        bool bOnCaller = false;
        // The tick function returns ++ticks > 0, which is already true at its first call (1 > 0),
        // so it does not end the run.
        long ticks = 0;
        d.deliver(
            [&](const Sample& s) {
                bOnCaller = bOnCaller || std::this_thread::get_id() == caller;
                StreamTotals& t = totals[s.stream];
                ++t.samples;
                t.bytes += s.bytes.size();
                t.md5.Update(s.bytes.data(), s.bytes.size());
                return true;
            },
            [&] { return ++ticks > 0; });
        EXPECT_FALSE(bOnCaller) << "delivered through the caller's thread";
        ASSERT_EQ(totals.size(), GetParam().streams.size());
        for (std::size_t i = 0; i < GetParam().streams.size(); ++i) {
            SCOPED_TRACE("stream " + std::to_string(i));
            StreamTotals& t = totals.at(static_cast<int>(i));
            EXPECT_EQ(t.samples, std::get<0>(GetParam().streams[i]));
            EXPECT_EQ(t.bytes, std::get<1>(GetParam().streams[i]));
            EXPECT_EQ(t.md5.HexDigest(), std::get<2>(GetParam().streams[i]));
        }
        // The whole file went through the splitter once; the reads at open are apart.
        EXPECT_EQ(d.bytes_read(), d.file_size());
        EXPECT_GT(d.byte_rate(), 0.0);
        // A finished deliver() leaves nothing to pull; next() reports the end instead of beginning
        // another run.
        EXPECT_FALSE(d.next().has_value());
    }
}

// Both tests above run once per file and mode of taking samples, against the same table, so
// pulling and delivering are held to identical counts, sizes and digests.
INSTANTIATE_TEST_SUITE_P(SampleFiles, DemuxerSampleFileTest,
                         ::testing::Values(Expected{"dvd_ac3_mp2.vob",
                                                    {{520, 1048935, "92cd4fce529b5a781fff2904f66564d9"},
                                                     {120, 240384, "4b23dc29b8a0e2c59d7a49da2deb08c4"},
                                                     {119, 240192, "a5803cfd4744e839fdcbc68f36502daa"}}},
                                           Expected{"mpeg1_sys.mpg",
                                                    {{218, 442611, "37c2017c50c1089dc5895d763877063a"},
                                                     {111, 224548, "57c7d7bc0cdcc5bd2bcf27cccea7cfce"}}}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter's name, so "mpeg1_sys.mpg" becomes "mpeg1_sys_mpg".
                             std::string n = info.param.file;
                             for (char& c : n)
                                 if (c == '.')
                                     c = '_';
                             return n;
                         });

// A queue of one sample holds the splitter back at every sample; nothing may
// be lost or stall.
TEST_F(DemuxerTest, QueueOfOneSampleStillDeliversEverything)
{
    mpegsplit::OpenOptions options;
    options.queue_limit = 1;
    Demuxer d = Demuxer::open(SamplePath("dvd_ac3_mp2.vob"), options);
    const std::map<int, StreamTotals> totals = TakeAll(d);
    // The byte counts are those of the table above for the same file. at() throws if a stream is
    // absent altogether, so a starved stream fails the test too.
    EXPECT_EQ(totals.at(0).bytes, 1048935u);
    EXPECT_EQ(totals.at(1).bytes, 240384u);
    EXPECT_EQ(totals.at(2).bytes, 240192u);
}

TEST_F(DemuxerTest, ChosenStreamAsWholePacketsShowsItsStreamId)
{
    Demuxer d = Demuxer::open(SamplePath("dvd_ac3_mp2.vob"));
    // Choosing one stream leaves the others out of the run, which the check on s.stream confirms
    // for each sample.
    d.select(1, Delivery::WholePacket);
    long samples = 0;
    d.run([&](const Sample& s) {
        EXPECT_EQ(s.stream, 1);
        // An MPEG-2 PES header has at least nine bytes: the prefix 00 00 01, the stream id, two
        // bytes of length, two of flags and one giving the length of the optional fields. The id
        // is therefore at index 3.
        EXPECT_GE(s.bytes.size(), 9u);
        EXPECT_EQ(static_cast<int>(s.bytes[3]), 0xBD);
        ++samples;
        return true;
    });
    // The same count as the stream's payload samples in the table above: either delivery gives one
    // sample per packet.
    EXPECT_EQ(samples, 120);
    EXPECT_EQ(d.streams()[1].stream_id, std::optional<std::uint8_t>(0xBD));
    EXPECT_EQ(d.streams()[1].sub_stream_id, std::optional<std::uint8_t>(0x80));
}

// The survey of the file's start gives every stream its ids at open, before
// any sample, whatever the delivery.
struct SurveyedIds {
    const char* file;
    // One pair per stream, in the order of streams(). The ids are int so that -1 can stand for
    // "none" outside the range of a byte.
    std::vector<std::pair<int, int>> ids;  // stream id, sub-stream id (-1: none)
};

void PrintTo(const SurveyedIds& e, std::ostream* os) { *os << e.file; }

class DemuxerStreamIdTest : public ::testing::TestWithParam<SurveyedIds> {
protected:
    ScopedRegistry m_registry;
};

TEST_P(DemuxerStreamIdTest, StreamIdsAreKnownAtOpen)
{
    Demuxer d = Demuxer::open(SamplePath(GetParam().file));
    ASSERT_EQ(d.streams().size(), GetParam().ids.size());
    for (std::size_t i = 0; i < d.streams().size(); ++i) {
        SCOPED_TRACE(d.streams()[i].name);
        const auto [id, sub] = GetParam().ids[i];
        // Comparing with an optional checks two things at once: that the id is known, and that it
        // has this value.
        EXPECT_EQ(d.streams()[i].stream_id, std::optional<std::uint8_t>(static_cast<std::uint8_t>(id)));
        EXPECT_EQ(d.streams()[i].sub_stream_id,
                  sub < 0 ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(sub)));
    }
    EXPECT_TRUE(d.undelivered_streams().empty());
}

// The order is the splitter's, not that of the numbers: dvd_spu.vob lists 0x21 before 0x20, and
// its three 0xBD streams differ only in the sub-stream id. In dvd_target.vob the video stream 0xE0
// is at index 1, behind 0xBF, which matters to the tests that select by index.
INSTANTIATE_TEST_SUITE_P(SampleFiles, DemuxerStreamIdTest,
                         ::testing::Values(SurveyedIds{"dvd_ac3_mp2.vob", {{0xE0, -1}, {0xBD, 0x80}, {0xC0, -1}}},
                                           SurveyedIds{"dvd_spu.vob",
                                                       {{0xE0, -1}, {0xBD, 0x80}, {0xBD, 0x21}, {0xBD, 0x20}}},
                                           SurveyedIds{"dvd_target.vob", {{0xBF, -1}, {0xE0, -1}, {0xBD, 0x80}}},
                                           SurveyedIds{"h264_nomap.mpg", {{0xE2, -1}, {0xC0, -1}}},
                                           SurveyedIds{"mpeg1_sys.mpg", {{0xE0, -1}, {0xC0, -1}}}),
                         [](const auto& info) {
                             std::string n = info.param.file;
                             for (char& c : n)
                                 if (c == '.')
                                     c = '_';
                             return n;
                         });

// Streams the splitter makes no pin for are listed, not silently left out.
TEST_F(DemuxerTest, StreamsWithoutAPinAreListedAsNotDelivered)
{
    // The setting has to be written before open(), where the splitter makes its pins. With it at
    // 0, only the video stream of this file gets one.
    m_registry.SetSplitterValue("ExtendedStreams", 0);
    Demuxer d = Demuxer::open(SamplePath("dvd_lpcm_dts.vob"));
    ASSERT_EQ(d.streams().size(), 1u);
    EXPECT_EQ(d.streams()[0].stream_id, std::optional<std::uint8_t>(0xE0));
    const auto& held = d.undelivered_streams();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].stream_id, 0xBD);
    EXPECT_EQ(held[0].sub_stream_id, std::optional<std::uint8_t>(0xA0));
    EXPECT_EQ(held[0].codec, "pcm_dvd");
    EXPECT_EQ(held[1].sub_stream_id, std::optional<std::uint8_t>(0x88));
    EXPECT_EQ(held[1].codec, "dts");
    // Packets are counted for a stream that has no pin, so a caller can see that data is present
    // and not merely declared.
    EXPECT_GT(held[1].packets, 0u);
}

TEST_F(DemuxerTest, DeliverEndsWhenTheFunctionOrTheTickSaysStop)
{
    {
        Demuxer d = Demuxer::open(SamplePath("dvd_ac3_mp2.vob"));
        int calls = 0;
        // Calls 1 to 4 return true and the fifth returns false, so exactly five calls are
        // expected.
        d.deliver([&](const Sample&) { return ++calls < 5; });
        EXPECT_EQ(calls, 5) << "called again after it said stop";
    }
    {
        Demuxer d = Demuxer::open(SamplePath("dvd_ac3_mp2.vob"));
        // Here the function always agrees to go on, so only the tick asks for the stop. That is a
        // normal end: deliver() returns without an exception.
        d.deliver([](const Sample&) { return true; }, [] { return false; });
        // A run cut short by the tick still uses up the object's one deliver().
        EXPECT_THROW(d.deliver([](const Sample&) { return true; }), mpegsplit::Error) << "runs once";
    }
}

TEST_F(DemuxerTest, WhatTheDeliverFunctionThrowsReachesTheCaller)
{
    Demuxer d = Demuxer::open(SamplePath("mpeg1_sys.mpg"));
    int calls = 0;
    // The exception has to come out of deliver() still as std::logic_error, so callers can catch
    // their own types around the call.
    EXPECT_THROW(d.deliver([&](const Sample&) -> bool {
        if (++calls == 3)
            throw std::logic_error("disk full");
        return true;
    }),
                 std::logic_error);
    // The third call threw, and no further sample may be handed over after that.
    EXPECT_EQ(calls, 3);
}

TEST_F(DemuxerTest, DeliverAfterASeekStartsThere)
{
    Demuxer d = Demuxer::open(SamplePath("dvd_target.vob"));
    // duration() is optional and is dereferenced below, so the test stops here if it is unknown.
    ASSERT_TRUE(d.duration().has_value());
    d.select(1);
    d.seek(*d.duration() / 2);
    std::size_t bytes = 0;
    bool bFirstIsDiscontinuity = false;
    long samples = 0;
    d.deliver([&](const Sample& s) {
        // The post-increment makes this true for the first sample alone, the one that has to carry
        // the mark of the jump.
        if (samples++ == 0)
            bFirstIsDiscontinuity = s.discontinuity;
        bytes += s.bytes.size();
        return true;
    });
    EXPECT_GT(bytes, 0u);
    EXPECT_TRUE(bFirstIsDiscontinuity);
    // Fewer bytes read than the file holds shows that the seek moved the reader, instead of
    // reading everything and dropping the first half.
    EXPECT_LT(d.bytes_read(), d.file_size());
}

TEST_F(DemuxerTest, CallbackThatSaysStopEndsTheRun)
{
    Demuxer d = Demuxer::open(SamplePath("dvd_ac3_mp2.vob"));
    int calls = 0;
    d.run([&](const Sample&) { return ++calls < 5; });
    EXPECT_EQ(calls, 5);
    // After a callback has ended the run, next() gives nothing more, although the file has samples
    // left.
    EXPECT_FALSE(d.next().has_value());
}

TEST_F(DemuxerTest, StopWhileTheSplitterIsHeldBackEndsAtOnce)
{
    mpegsplit::OpenOptions options;
    options.queue_limit = 2;
    Demuxer d = Demuxer::open(SamplePath("dvd_ac3_mp2.vob"), options);
    // The first next() starts the run. With a limit of two and nobody pulling after this, the
    // splitter soon has to wait for room in the queue.
    ASSERT_TRUE(d.next().has_value());
    d.stop();
    // The end is reported at once: samples still queued when stop() was called are not handed out.
    EXPECT_FALSE(d.next().has_value());
}

TEST_F(DemuxerTest, SeekBackToTheStartDuringTheRunDeliversTheWholeStreamAgain)
{
    Demuxer d = Demuxer::open(SamplePath("dvd_ac3_mp2.vob"));
    // The choice has to come before the first next(), since select() is refused once the run has
    // started.
    d.select(0);
    // Takes 50 of the stream's 520 samples, so the seek below happens in the middle of a run.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(d.next().has_value());
    d.seek(mpegsplit::Duration(0));
    const std::map<int, StreamTotals> totals = TakeAll(d);
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_TRUE(totals.at(0).firstDiscontinuity);
    // Exactly the full stream: samples queued before the seek must be dropped, or the total would
    // be larger, and nothing after it may be missing.
    EXPECT_EQ(totals.at(0).bytes, 1048935u);
}

TEST_F(DemuxerTest, SeekBeforeTheRunStartsLater)
{
    // The size of the whole stream, measured with a separate Demuxer that is closed before the
    // seeking one opens.
    std::size_t full = 0;
    {
        Demuxer d = Demuxer::open(SamplePath("dvd_target.vob"));
        d.select(0);
        full = TakeAll(d).at(0).bytes;
    }
    Demuxer d = Demuxer::open(SamplePath("dvd_target.vob"));
    ASSERT_TRUE(d.duration().has_value());
    d.select(0);
    d.seek(*d.duration() / 2);
    const std::map<int, StreamTotals> totals = TakeAll(d);
    // A map without stream 0 would make at() throw below; this gives a clear failure instead.
    ASSERT_EQ(totals.count(0), 1u);
    EXPECT_GT(totals.at(0).bytes, 0u);
    EXPECT_LT(totals.at(0).bytes, full);
}

// A pass started at the very end of the source would end without end of
// stream, and the run would never finish.
TEST_F(DemuxerTest, SeekToTheEndOrBeyondIsRefused)
{
    Demuxer d = Demuxer::open(SamplePath("dvd_target.vob"));
    ASSERT_TRUE(d.duration().has_value());
    try {
        // The duration itself is already out of range: a valid target is at least 0 and less than
        // the duration.
        d.seek(*d.duration());
        // FAIL() records the failure and returns from the test, so the handler below sees only
        // what seek() throws.
        FAIL() << "seek to the end accepted";
    } catch (const mpegsplit::Error& e) {
        EXPECT_EQ(e.name(), "E_INVALIDARG");
        EXPECT_NE(e.message().find("beyond the end of the stream"), std::string::npos) << e.what();
    }
}

TEST_F(DemuxerTest, ChoosingAMissingStreamOrAMissingDeliveryFails)
{
    Demuxer d = Demuxer::open(SamplePath("mpeg1_sys.mpg"));
    // The file has streams 0 and 1 only.
    EXPECT_THROW(d.select(7), mpegsplit::Error);
    EXPECT_THROW(d.seek(mpegsplit::Duration(-1)), mpegsplit::Error);
    // Shows that the two refused calls did no harm: the Demuxer still runs. It also starts the
    // run, which makes the select() below too late.
    ASSERT_TRUE(d.next().has_value());
    try {
        d.select(0);
        FAIL() << "chosen while running";
    } catch (const mpegsplit::Error& e) {
        EXPECT_EQ(e.name(), "VFW_E_WRONG_STATE");
    }
}

// Files the library refuses, each with its result code and a message that says why.
struct BadFile {
    const char* label;
    // Called inside the test with that test's own folder, so the files are made only when they are
    // needed.
    std::function<std::string(const fs::path& folder)> make;  // gives the path
    const char* hrName;
    const char* words;
};

void PrintTo(const BadFile& b, std::ostream* os) { *os << b.label; }

class DemuxerBadFileTest : public ::testing::TestWithParam<BadFile> {
protected:
    ScopedRegistry m_registry;
};

TEST_P(DemuxerBadFileTest, IsRefusedWithItsCodeAndReason)
{
    const fs::path folder = fs::path(m_registry.File()).parent_path();
    const std::string path = GetParam().make(folder);
    // try_open() hands a failure back as a value where open() would throw it, so code, message and
    // full text can be examined one by one.
    mpegsplit::Result<Demuxer> r = Demuxer::try_open(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().name(), GetParam().hrName) << r.error().what();
    EXPECT_NE(r.error().message().find(GetParam().words), std::string::npos) << r.error().what();
    // The path is looked for in what(), the full text, so a caller who prints only that still
    // learns which file was refused.
    EXPECT_NE(std::string(r.error().what()).find(path), std::string::npos) << r.error().what();
    // Asking a failed Result for its value throws the error as an exception.
    EXPECT_THROW(r.value(), mpegsplit::Error);
}

std::string Write(const fs::path& path, const std::string& bytes)
{
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before its path is given out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

INSTANTIATE_TEST_SUITE_P(
    Files, DemuxerBadFileTest,
    ::testing::Values(
        BadFile{"Missing", [](const fs::path& f) { return (f / "missing.vob").string(); },
                "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)", "cannot open the file"},
        BadFile{"Folder", [](const fs::path& f) { return f.string(); }, "E_ACCESSDENIED", "is a folder"},
        BadFile{"Empty", [](const fs::path& f) { return Write(f / "empty.vob", ""); }, "VFW_E_FILE_TOO_SHORT",
                "the file is empty"},
        BadFile{"Socket",
                [](const fs::path& f) {
                    // bind() creates the socket's entry in the file system, and closing the
                    // descriptor does not remove it, so the path still names a socket when the
                    // library opens it.
                    const fs::path p = f / "socket";
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", p.c_str());
                    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
                    ::close(s);
                    return p.string();
                },
                "E_INVALIDARG", "is a socket"},
        BadFile{"Png",
                [](const fs::path& f) {
                    // The length of 16 is needed because the text holds zero bytes: without it the
                    // string would end after the 8 bytes of the PNG signature.
                    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
                    // Padding to 4016 bytes, so the file is refused for its content and not for
                    // being short. Neither header nor padding contains the start code prefix 00 00
                    // 01.
                    png.append(4000, '\x11');
                    return Write(f / "picture.png", png);
                },
                "VFW_E_TYPE_NOT_ACCEPTED", "not an MPEG program or system stream"}),
    [](const auto& info) { return std::string(info.param.label); });

// With no module anywhere the failure names every place looked at.
TEST_F(DemuxerTest, MissingModuleNamesEveryPlaceTried)
{
    // Copied into a string because the pointer from getenv() need not stay valid once the variable
    // is removed.
    std::optional<std::string> previous;
    if (const char* p = std::getenv("MPEGSPLIT_FILTER_MODULE"))
        previous = p;
    unsetenv("MPEGSPLIT_FILTER_MODULE");
    mpegsplit::OpenOptions options;
    options.filter_module = "/nonexistent/mpegsplit_filter.so";
    mpegsplit::Result<Demuxer> r = Demuxer::try_open(SamplePath("mpeg1_sys.mpg"), options);
    // Restored before the first check, since a failed ASSERT or the skip leaves the function and
    // later tests would run without the variable.
    if (previous)
        setenv("MPEGSPLIT_FILTER_MODULE", previous->c_str(), 1);
    // An installed module lets the open succeed, and then there is no failure text to examine.
    if (r.has_value() && r->filter_module().string().find("/lib/mpegsplit/") != std::string::npos)
        GTEST_SKIP() << "an installed module is present at " << r->filter_module();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().name(), "CO_E_DLLNOTFOUND");
    const std::string m = r.error().message();
    EXPECT_NE(m.find("registry: the class is not registered"), std::string::npos) << m;
    EXPECT_NE(m.find("/nonexistent/mpegsplit_filter.so: not found"), std::string::npos) << m;
    // /proc/self/exe links to the running program, so this is the module's path in the test
    // program's own folder.
    const std::string beside = (fs::read_symlink("/proc/self/exe").parent_path() / "mpegsplit_filter.so").string();
    EXPECT_NE(m.find(beside + ": not found"), std::string::npos) << m;
    EXPECT_NE(m.find("/mpegsplit/mpegsplit_filter.so: not found"), std::string::npos) << m;
}

// Where a seek moves the reader. The splitter moves it only through its video
// pin once several pins are connected, so the seek goes through that pin
// whether or not video is chosen; a file without video moves through its one
// chosen stream, and a seek with several chosen is refused rather than lost.
// audio_only.vob is dvd_ac3_mp2.vob's two audio streams without the video.
struct SeekCase {
    const char* label;
    const char* file;
    // Indexes to pass to select(). An empty list means select() is not called, which leaves every
    // stream chosen.
    std::vector<int> chosen;
    bool bRefused;
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.label; }

class DemuxerSeekTest : public ::testing::TestWithParam<SeekCase> {
protected:
    ScopedRegistry m_registry;
};

// Bytes of the chosen streams in a run from the start, or from the middle.
std::size_t ChosenBytes(const SeekCase& c, bool bSeek)
{
    // A new Demuxer for each measurement, so the full run and the run from the middle do not
    // affect each other.
    Demuxer d = Demuxer::open(SamplePath(c.file));
    for (int stream : c.chosen)
        d.select(stream);
    if (bSeek)
        d.seek(*d.duration() / 2);
    std::size_t bytes = 0;
    d.deliver([&](const Sample& s) {
        bytes += s.bytes.size();
        return true;
    });
    return bytes;
}

TEST_P(DemuxerSeekTest, SeekWithoutVideoChosenStillMovesTheReaderOrIsRefused)
{
    const SeekCase& c = GetParam();
    const std::size_t full = ChosenBytes(c, false);
    // With nothing delivered from the start, the comparison with the second run would mean
    // nothing.
    ASSERT_GT(full, 0u);
    if (c.bRefused) {
        try {
            ChosenBytes(c, true);
            FAIL() << "a seek that cannot move the reader was accepted";
        } catch (const mpegsplit::Error& e) {
            EXPECT_EQ(e.name(), "E_INVALIDARG") << e.what();
            EXPECT_NE(e.message().find("no video"), std::string::npos) << e.what();
        }
        return;
    }
    const std::size_t half = ChosenBytes(c, true);
    EXPECT_GT(half, 0u);
    // Three quarters leaves room for an uneven bit rate and for where the seek lands. For stream 2
    // with 240192 bytes, about 120096 are expected and the limit is 180144.
    EXPECT_LT(half, full * 3 / 4) << "the seek did not move the reader";
}

// Choices {1, 2} and {0, 1} name the same two audio streams, whose indexes drop by one without the
// video. Only the unchosen video beside them decides whether the seek works.
INSTANTIATE_TEST_SUITE_P(
    Choices, DemuxerSeekTest,
    ::testing::Values(SeekCase{"EveryStream", "dvd_ac3_mp2.vob", {}, false},
                      SeekCase{"VideoAlone", "dvd_ac3_mp2.vob", {0}, false},
                      SeekCase{"OneAudio", "dvd_ac3_mp2.vob", {2}, false},
                      SeekCase{"TwoAudioBesideUnchosenVideo", "dvd_ac3_mp2.vob", {1, 2}, false},
                      SeekCase{"TheOneStreamOfAFileWithoutVideo", "audio_only.vob", {1}, false},
                      SeekCase{"TwoStreamsOfAFileWithoutVideo", "audio_only.vob", {0, 1}, true}),
    [](const auto& info) { return std::string(info.param.label); });

// The end of the run (every chosen stream ended) is there as one EC_COMPLETE by
// the time deliver() returns, with every event named.
TEST_F(DemuxerTest, EventsListTheCompletionOnceEveryChosenStreamHasEnded)
{
    for (const bool bStreamThreads : {false, true}) {
        SCOPED_TRACE(bStreamThreads ? "stream threads" : "reader thread");
        mpegsplit::OpenOptions options;
        options.stream_threads = bStreamThreads;
        Demuxer d = Demuxer::open(SamplePath("dvd_ac3_mp2.vob"), options);
        EXPECT_TRUE(d.events().empty());
        // Two of three streams are chosen, so completion has to wait for both and must not wait
        // for the one left out.
        d.select(0);
        d.select(2);
        d.deliver([](const Sample&) { return true; });
        int cComplete = 0;
        for (const mpegsplit::Event& e : d.events()) {
            EXPECT_FALSE(e.name.empty()) << "event 0x" << std::hex << e.code << " without its name";
            if (e.code == 0x01) {
                EXPECT_EQ(e.name, "EC_COMPLETE");
                ++cComplete;
            }
        }
        // One event for the whole run, not one for each stream that ends.
        EXPECT_EQ(cComplete, 1);
    }
}

}  // namespace
