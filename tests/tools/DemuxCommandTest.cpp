// mpegsplit demux end to end: the stream files, the manifest, the sample index,
// whole packets, seeking, pin selection, the output folder and a growing input.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

using json = nlohmann::json;

struct ExpectedStream {
    const char* file;
    std::size_t bytes;
    const char* md5Prefix;
};

struct SampleCase {
    const char* name;
    const char* sample;
    const char* folder;
    std::vector<ExpectedStream> streams;
};

// The bytes FFmpeg extracts from each sample (private stream 2: all its whole
// packets, the two before the first timestamp included).
const SampleCase kSamples[] = {
    {"DvdAc3Mp2",
     "dvd_ac3_mp2.vob",
     "dvd_ac3_mp2.streams",
     {{"1-Video.m2v", 1048935, "92cd4fce529b"}, {"2-AC3.ac3", 240384, "4b23dc29b8a0"},
      {"3-Audio.mp2", 240192, "a5803cfd4744"}}},
    {"DvdTarget",
     "dvd_target.vob",
     "dvd_target.streams",
     {{"1-Private_2.pes", 20100, "5fa473ddf5b0"}, {"2-Video.m2v", 627546, "13d3b6694467"},
      {"3-AC3.ac3", 336896, "8adef893475c"}}},
    {"PtsWrap", "wrap.vob", "wrap.streams", {{"1-Video.m2v", 1475265, "e6e59babee39"}, {"2-Audio.mp2", 288000, "2b8a848ea690"}}},
    {"Mpeg1System",
     "mpeg1_sys.mpg",
     "mpeg1_sys.streams",
     {{"1-Video.m1v", 442611, "37c2017c50c1"}, {"2-Audio.mp2", 224548, "57c7d7bc0cdc"}}},
};

// Whole PES packets, one after another, up to the last byte.
bool IsPesPacketRun(const std::string& bytes, unsigned char streamId)
{
    std::size_t i = 0;
    while (i + 6 <= bytes.size()) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1 ||
            static_cast<unsigned char>(bytes[i + 3]) != streamId)
            return false;
        i += 6 + static_cast<unsigned char>(bytes[i + 4]) * 256u + static_cast<unsigned char>(bytes[i + 5]);
    }
    return !bytes.empty() && i == bytes.size();
}

bool EndsWith(const std::string& whole, const std::string& tail)
{
    return whole.size() >= tail.size() && whole.compare(whole.size() - tail.size(), tail.size(), tail) == 0;
}

class DemuxSampleTest : public CliTest, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(DemuxSampleTest, WritesTheBytesFfmpegExtractsAndNothingElseOnBothPaths)
{
    const SampleCase& c = GetParam();
    const CliResult r = Run({"demux", SamplePath(c.sample), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(FolderEntries(Folder()), std::vector<std::string>{c.folder});
    std::vector<std::string> expected{"manifest.json"};
    for (const ExpectedStream& s : c.streams) {
        expected.push_back(s.file);
        const std::string bytes = ReadFile(Folder() / c.folder / s.file);
        EXPECT_EQ(bytes.size(), s.bytes) << s.file;
        EXPECT_EQ(Md5Of(bytes).substr(0, 12), s.md5Prefix) << s.file;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FolderEntries(Folder() / c.folder), expected);

    // Through the splitter's queue threads instead of its reader thread: the
    // same bytes.
    const CliResult queued = Run({"demux", SamplePath(c.sample), "-q", "--queued", "-o", "queued"});
    ASSERT_EQ(queued.status, 0) << queued.err;
    EXPECT_EQ(FolderEntries(Folder() / "queued"), expected);
    for (const ExpectedStream& s : c.streams)
        EXPECT_EQ(ReadFile(Folder() / "queued" / s.file), ReadFile(Folder() / c.folder / s.file)) << s.file;
}

INSTANTIATE_TEST_SUITE_P(Samples, DemuxSampleTest, ::testing::ValuesIn(kSamples),
                         [](const auto& info) { return std::string(info.param.name); });

class DemuxTest : public CliTest {};

// Every figure of the manifest agrees with the files and with the index rows.
TEST_F(DemuxTest, ManifestAndIndexAgreeWithTheStreamFiles)
{
    const CliResult r = Run({"demux", SamplePath("dvd_ac3_mp2.vob"), "-o", "out", "--index"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json m = json::parse(ReadFile(Folder() / "out/manifest.json"));
    EXPECT_EQ(m["file"], SamplePath("dvd_ac3_mp2.vob"));
    EXPECT_EQ(m["input_subtype"], "MPEG2_PROGRAM");
    EXPECT_EQ(m["pes"], false);
    EXPECT_TRUE(m["seek_seconds"].is_null());
    bool bEndOfSource = false;
    for (const json& e : m["events"])
        bEndOfSource |= e["code"] == "0x206" && e["name"] == "end of source reached";
    EXPECT_TRUE(bEndOfSource) << m["events"].dump();

    const std::vector<std::pair<std::string, std::string>> pins = {
        {"Video", "MPEG2_VIDEO"}, {"AC3", "DOLBY_AC3"}, {"Audio", "MPEG1Payload"}};
    ASSERT_EQ(m["pins"].size(), pins.size());
    for (std::size_t i = 0; i < pins.size(); ++i) {
        const json& pin = m["pins"][i];
        SCOPED_TRACE(pins[i].first);
        EXPECT_EQ(pin["index"], i + 1);
        EXPECT_EQ(pin["name"], pins[i].first);
        EXPECT_EQ(pin["media_type"]["subtype"], pins[i].second);
        const std::string bytes = ReadFile(Folder() / "out" / pin["file"].get<std::string>());
        EXPECT_EQ(pin["bytes"], bytes.size());

        const std::vector<std::string> rows = Lines(ReadFile(Folder() / "out" / pin["index_file"].get<std::string>()));
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], "time,time_valid,size,sync_point,discontinuity,pts");
        EXPECT_EQ(pin["samples"], rows.size() - 1);
        std::size_t total = 0, discontinuities = 0;
        long long first = -1, last = -1;
        for (std::size_t k = 1; k < rows.size(); ++k) {
            long long time = 0;
            int valid = 0, size = 0, sync = 0, disc = 0;
            ASSERT_EQ(std::sscanf(rows[k].c_str(), "%lld,%d,%d,%d,%d", &time, &valid, &size, &sync, &disc), 5)
                << rows[k];
            // A sample with a time is a sync point; one without has time 0.
            EXPECT_EQ(sync, valid) << rows[k];
            if (!valid) {
                EXPECT_EQ(time, 0) << rows[k];
            }
            if (valid && first < 0)
                first = time;
            if (valid)
                last = time;
            total += static_cast<std::size_t>(size);
            discontinuities += static_cast<std::size_t>(disc);
            if (k == 1) {
                EXPECT_EQ(disc, 1) << "the first sample of a run opens a segment";
            }
        }
        EXPECT_EQ(total, bytes.size());
        EXPECT_EQ(pin["discontinuity_flags"], discontinuities);
        EXPECT_EQ(pin["first_time"], first);
        EXPECT_EQ(pin["last_time"], last);
    }
}

TEST_F(DemuxTest, PesWritesWholePacketsWherePinsOfferThem)
{
    const CliResult r = Run({"demux", SamplePath("dvd_target.vob"), "-o", "out", "--pes", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FolderEntries(Folder() / "out"),
              (std::vector<std::string>{"1-Private_2.pes", "2-Video.pes", "3-AC3.pes", "manifest.json"}));
    const std::string private2 = ReadFile(Folder() / "out/1-Private_2.pes");
    EXPECT_EQ(private2.size(), 20100u);
    EXPECT_EQ(Md5Of(private2).substr(0, 12), "5fa473ddf5b0");
    EXPECT_TRUE(IsPesPacketRun(private2, 0xBF));
    const std::string video = ReadFile(Folder() / "out/2-Video.pes");
    EXPECT_TRUE(IsPesPacketRun(video, 0xE0));
    EXPECT_GT(video.size(), 627546u);  // the payloads plus their headers
    EXPECT_TRUE(IsPesPacketRun(ReadFile(Folder() / "out/3-AC3.pes"), 0xBD));
    const json m = json::parse(ReadFile(Folder() / "out/manifest.json"));
    EXPECT_EQ(m["pes"], true);
    EXPECT_EQ(m["pins"][1]["media_type"]["majortype"], "MPEG2_PES");
}

// A seek to the middle delivers the whole packets from a packet boundary on: each
// stream is a shorter suffix of the stream a run from the start delivers.
TEST_F(DemuxTest, SeekToTheMiddleGivesASuffixStartingAtAPacket)
{
    ASSERT_EQ(Run({"demux", SamplePath("dvd_target.vob"), "-o", "whole", "--pes", "-q"}).status, 0);
    // The sample's clock references run at 155336 bytes per second.
    const double middle = static_cast<double>(fs::file_size(SamplePath("dvd_target.vob"))) / 2 / 155336.0;
    const CliResult r = Run({"demux", SamplePath("dvd_target.vob"), "-o", "half", "--pes", "-q", "--index", "--seek",
                             std::to_string(middle)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::pair<const char*, unsigned char>> streams = {
        {"1-Private_2", 0xBF}, {"2-Video", 0xE0}, {"3-AC3", 0xBD}};
    for (const auto& [name, id] : streams) {
        SCOPED_TRACE(name);
        const std::string whole = ReadFile(Folder() / "whole" / (std::string(name) + ".pes"));
        const std::string half = ReadFile(Folder() / "half" / (std::string(name) + ".pes"));
        EXPECT_FALSE(half.empty());
        EXPECT_LT(half.size(), whole.size());
        EXPECT_TRUE(EndsWith(whole, half));
        EXPECT_TRUE(IsPesPacketRun(half, id));
        const std::vector<std::string> rows = Lines(ReadFile(Folder() / "half" / (std::string(name) + ".csv")));
        ASSERT_GE(rows.size(), 2u);
        // The navigation packets are all kept: their first after the seek is the
        // one the splitter flags (the other pins start later, at a decoder's start).
        if (id == 0xBF) {
            EXPECT_EQ(rows[1].substr(0, rows[1].rfind(',')).back(), '1')
                << "the first sample after the seek is a discontinuity";
        }
    }
    const json m = json::parse(ReadFile(Folder() / "half/manifest.json"));
    EXPECT_DOUBLE_EQ(m["seek_seconds"].get<double>(), std::stod(std::to_string(middle)));
}

TEST_F(DemuxTest, SeekBeyondTheEndIsRefusedAtOnce)
{
    const CliResult r = Run({"demux", SamplePath("dvd_target.vob"), "--seek", "60"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("beyond the end"), std::string::npos) << r.err;
    EXPECT_TRUE(FolderEntries(Folder()).empty());
}

// A file whose clock restarts half way (two recordings one after the other)
// holds each time of its clock twice: a seek counts the playing time on across
// the restart, so a time within the first recording lands in it and a later one
// in the second.
TEST_F(DemuxTest, SeekInAFileWhoseClockRestartsCountsTimeOnAcrossTheRestart)
{
    const std::string once = ReadFile(SamplePath("dvd_target.vob"));
    {
        std::ofstream twice(Folder() / "twice.vob", std::ios::binary);
        twice << once << once;
    }
    const CliResult early = Run({"demux", (Folder() / "twice.vob").string(), "-o", "early", "-q", "--seek", "2"});
    ASSERT_EQ(early.status, 0) << early.err;
    const json e = json::parse(ReadFile(Folder() / "early/manifest.json"));
    EXPECT_GT(e["start_offset"].get<long long>(), 0);
    EXPECT_LT(e["start_offset"].get<long long>(), static_cast<long long>(once.size()));

    const CliResult late = Run({"demux", (Folder() / "twice.vob").string(), "-o", "late", "-q", "--seek", "8"});
    ASSERT_EQ(late.status, 0) << late.err;
    const json l = json::parse(ReadFile(Folder() / "late/manifest.json"));
    EXPECT_GT(l["start_offset"].get<long long>(), static_cast<long long>(once.size()));
    EXPECT_EQ(Run({"demux", (Folder() / "twice.vob").string(), "-o", "all", "-q", "--seek", "0"}).status, 0);
}

TEST_F(DemuxTest, PinsPicksByNameOrIndex)
{
    const CliResult r = Run({"demux", SamplePath("dvd_ac3_mp2.vob"), "-o", "out", "-q", "--pins", "Audio,1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FolderEntries(Folder() / "out"),
              (std::vector<std::string>{"1-Video.m2v", "3-Audio.mp2", "manifest.json"}));
    EXPECT_EQ(Md5Of(ReadFile(Folder() / "out/3-Audio.mp2")).substr(0, 12), "a5803cfd4744");

    const CliResult unknown = Run({"demux", SamplePath("dvd_ac3_mp2.vob"), "-o", "other", "--pins", "Video,7"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(Lines(unknown.err).size(), 1u) << unknown.err;
    EXPECT_NE(unknown.err.find("no pin 7 (the pins are 1 Video, 2 AC3, 3 Audio)"), std::string::npos) << unknown.err;
    EXPECT_EQ(FolderEntries(Folder()), std::vector<std::string>{"out"});
}

TEST_F(DemuxTest, NonEmptyOutputFolderIsRefusedWithoutForce)
{
    fs::create_directory(Folder() / "empty");
    EXPECT_EQ(Run({"demux", SamplePath("mpeg1_sys.mpg"), "-o", "empty", "-q"}).status, 0);
    EXPECT_TRUE(fs::exists(Folder() / "empty/1-Video.m1v"));

    fs::create_directory(Folder() / "busy");
    WriteFile(Folder() / "busy/keep.txt", "mine");
    const CliResult refused = Run({"demux", SamplePath("mpeg1_sys.mpg"), "-o", "busy"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("use --force"), std::string::npos) << refused.err;
    EXPECT_EQ(FolderEntries(Folder() / "busy"), std::vector<std::string>{"keep.txt"});

    EXPECT_EQ(FolderEntries(Folder()), (std::vector<std::string>{"busy", "empty"}));
}

TEST_F(DemuxTest, NullCountsWithoutWriting)
{
    const CliResult r = Run({"demux", SamplePath("wrap.vob"), "--null"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(FolderEntries(Folder()).empty());
    EXPECT_NE(r.out.find("1475265 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("288000 bytes"), std::string::npos) << r.out;
}

// The stream writer reserves blocks ahead of its writes and must give back what
// it did not fill: each file occupies its own length (on a file system that
// reserves; elsewhere the check holds anyway).
TEST_F(DemuxTest, StreamFilesKeepNoBlocksBeyondTheirEnd)
{
    const CliResult r = Run({"demux", SamplePath("wrap.vob"), "-o", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    int cFiles = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(Folder() / "out")) {
        struct stat st {};
        ASSERT_EQ(0, ::stat(e.path().c_str(), &st));
        const long long cbAllocated = static_cast<long long>(st.st_blocks) * 512;
        EXPECT_LE(cbAllocated, static_cast<long long>(st.st_size) + 64 * 1024) << e.path();
        ++cFiles;
    }
    EXPECT_GE(cFiles, 3);  // two streams and the manifest
}

// A file that is still being written is read to its last byte with --follow.
TEST_F(DemuxTest, FollowReadsAFileWhileItIsWritten)
{
    const std::string whole = ReadFile(SamplePath("dvd_ac3_mp2.vob"));
    const fs::path growing = Folder() / "growing.vob";
    const std::size_t step = whole.size() / 8 + 1;
    WriteFile(growing, whole.substr(0, step));
    std::thread writer([&] {
        std::ofstream out(growing, std::ios::binary | std::ios::app);
        for (std::size_t at = step; at < whole.size(); at += step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            out << whole.substr(at, step) << std::flush;
        }
    });
    const CliResult r = Run({"demux", "growing.vob", "--follow", "--idle", "3", "-q"});
    writer.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Md5Of(ReadFile(Folder() / "growing.streams/1-Video.m2v")).substr(0, 12), "92cd4fce529b");
    EXPECT_EQ(Md5Of(ReadFile(Folder() / "growing.streams/2-AC3.ac3")).substr(0, 12), "4b23dc29b8a0");
    EXPECT_EQ(Md5Of(ReadFile(Folder() / "growing.streams/3-Audio.mp2")).substr(0, 12), "a5803cfd4744");
}

// Each further stream kind gets the extension of its raw payloads, with the bytes
// FFmpeg's own extraction gives.
TEST_F(DemuxTest, FurtherStreamKindsGetTheirOwnExtensions)
{
    ASSERT_EQ(Run({"demux", SamplePath("dvd_lpcm_dts.vob"), "-o", "dvd", "-q", "--raw"}).status, 0);
    EXPECT_EQ(FolderEntries(Folder() / "dvd"),
              (std::vector<std::string>{"1-Video.m2v", "2-LPCM.lpcm", "3-DTS.dts", "manifest.json"}));
    EXPECT_EQ(Md5Of(ReadFile(Folder() / "dvd/2-LPCM.lpcm")).substr(0, 12), "c294584d91a9");
    EXPECT_EQ(Md5Of(ReadFile(Folder() / "dvd/3-DTS.dts")).substr(0, 12), "7ffd5d3da4f3");

    ASSERT_EQ(Run({"demux", SamplePath("h264_aac_psm.mpg"), "-o", "camcorder", "-q"}).status, 0);
    EXPECT_EQ(FolderEntries(Folder() / "camcorder"),
              (std::vector<std::string>{"1-Video.h264", "2-Audio.aac", "manifest.json"}));
    EXPECT_EQ(Md5Of(ReadFile(Folder() / "camcorder/2-Audio.aac")).substr(0, 12), "59023756db09");

    ASSERT_EQ(Run({"demux", SamplePath("hevc_nomap.mpg"), "-o", "hevc", "-q", "--pins", "video"}).status, 0);
    EXPECT_EQ(FolderEntries(Folder() / "hevc"), (std::vector<std::string>{"1-Video.hevc", "manifest.json"}));
}

TEST_F(DemuxTest, PinsPicksByStreamId)
{
    // 0x21 is met first: pin 3 carries it, pin 4 carries 0x20.
    CliResult r = Run({"demux", SamplePath("dvd_spu.vob"), "-o", "ids", "-q", "--pins", "0x20,0xE0", "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FolderEntries(Folder() / "ids"),
              (std::vector<std::string>{"1-Video.m2v", "4-Subpicture-0xBD-0x20.sup", "manifest.json"}));
    EXPECT_EQ(Md5Of(ReadFile(Folder() / "ids/4-Subpicture-0xBD-0x20.sup")).substr(0, 12), "9cb5b3b01ffb");

    r = Run({"demux", SamplePath("dvd_spu.vob"), "-o", "sub", "-q", "--pins", "0xbd/0x21"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FolderEntries(Folder() / "sub"),
              (std::vector<std::string>{"3-Subpicture-0xBD-0x21.idx", "3-Subpicture-0xBD-0x21.sub", "3-Subpicture-0xBD-0x21.sup", "manifest.json"}));

    r = Run({"demux", SamplePath("dvd_spu.vob"), "-o", "private", "-q", "--pins", "0xBD"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FolderEntries(Folder() / "private"),
              (std::vector<std::string>{"2-AC3.ac3", "3-Subpicture-0xBD-0x21.idx", "3-Subpicture-0xBD-0x21.sub", "3-Subpicture-0xBD-0x21.sup", "4-Subpicture-0xBD-0x20.idx",
                                        "4-Subpicture-0xBD-0x20.sub", "4-Subpicture-0xBD-0x20.sup", "manifest.json"}));

    r = Run({"demux", SamplePath("mpeg1_sys.mpg"), "-o", "system", "-q", "--pins", "0xC0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FolderEntries(Folder() / "system"), (std::vector<std::string>{"2-Audio.mp2", "manifest.json"}));

    r = Run({"demux", SamplePath("dvd_spu.vob"), "-o", "none", "--pins", "0x88"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no pin 0x88"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace cli_test

namespace cli_test {
namespace {

struct SeekCase {
    const char* file;
    double seconds;
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.file << " at " << c.seconds; }

class SeekLands : public CliTest, public ::testing::WithParamInterface<SeekCase> {};

// A seek starts the video at a sequence header at or before the time and within
// a GOP of it (so the file decodes from its first byte), the other timed streams
// at or after the video's start, and every file is still a suffix of the full
// run's; the manifest says where the run landed in the stream's own clock.
TEST_P(SeekLands, VideoStartsAtASequenceHeaderWithinAGopBeforeTheTime)
{
    const SeekCase& c = GetParam();
    ASSERT_EQ(Run({"demux", SamplePath(c.file), "-o", "whole", "-q"}).status, 0);
    const CliResult r =
        Run({"demux", SamplePath(c.file), "-o", "seek", "-q", "--index", "--seek", std::to_string(c.seconds)});
    ASSERT_EQ(r.status, 0) << r.err;
    const json m = json::parse(ReadFile(Folder() / "seek/manifest.json"));
    const double start = m["start_time"].get<double>();
    EXPECT_GT(m["start_offset"].get<long long>(), 0);
    double videoStart = -1;
    for (const json& pin : m["pins"]) {
        const std::string file = pin["file"].get<std::string>();
        SCOPED_TRACE(file);
        std::string whole = ReadFile(Folder() / "whole" / file);
        std::string part = ReadFile(Folder() / "seek" / file);
        if (file.size() > 4 && file.substr(file.size() - 4) == ".wav") {
            // A WAV's samples are the suffix; its header states each run's own size.
            const std::size_t cbHeader = whole.substr(36, 4) == "data" ? 44 : 68;
            ASSERT_EQ(part.substr(cbHeader - 8, 4), "data");
            whole = whole.substr(cbHeader);
            part = part.substr(cbHeader);
        }
        ASSERT_FALSE(part.empty());
        EXPECT_LT(part.size(), whole.size());
        EXPECT_TRUE(EndsWith(whole, part));
        if (pin["stream"]["kind"] == "video") {
            EXPECT_EQ(part.substr(0, 4), std::string("\x00\x00\x01\xB3", 4)) << "not a sequence header";
            videoStart = pin["start_time"].get<double>() - start;
            EXPECT_LE(videoStart, c.seconds + 0.001);
            EXPECT_GE(videoStart, c.seconds - 1.0);
        }
    }
    ASSERT_GE(videoStart, 0.0);
    for (const json& pin : m["pins"]) {
        if (pin["stream"]["kind"] == "audio") {
            EXPECT_GE(pin["start_time"].get<double>() - start, videoStart - 0.001) << pin["name"];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, SeekLands,
                         ::testing::Values(SeekCase{"dvd_ac3_mp2.vob", 2.0}, SeekCase{"dvd_ac3_mp2.vob", 7.5},
                                           SeekCase{"dvd_target.vob", 1.2}, SeekCase{"dvd_target.vob", 4.0},
                                           SeekCase{"wrap.vob", 8.0}, SeekCase{"mpeg1_sys.mpg", 4.5},
                                           SeekCase{"dvd_spu.vob", 3.0}, SeekCase{"dvd_lpcm_dts.vob", 2.0}),
                         [](const ::testing::TestParamInfo<SeekCase>& info) {
                             std::string name = std::string(info.param.file) + "_" +
                                                std::to_string(static_cast<int>(info.param.seconds * 10));
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// Where in an H.264 or HEVC byte stream the access units open that a decoder
// can start at: an access unit that carries its SPS (and VPS) before a slice of
// an IDR picture, of a picture after a recovery point SEI, or of an IRAP picture.
std::vector<std::size_t> EntryOffsets(const std::string& es, bool bHevc)
{
    std::vector<std::size_t> offsets;
    std::size_t open = std::string::npos;
    bool bSets = false;
    bool bRecovery = false;
    for (std::size_t i = es.find(std::string("\0\0\1", 3)); i != std::string::npos && i + 5 < es.size();
         i = es.find(std::string("\0\0\1", 3), i + 3)) {
        const unsigned char h = static_cast<unsigned char>(es[i + 3]);
        const int type = bHevc ? (h >> 1) & 0x3F : h & 0x1F;
        const bool bVcl = bHevc ? type < 32 : type >= 1 && type <= 5;
        const std::size_t at = i > 0 && es[i - 1] == 0 ? i - 1 : i;
        if (!bVcl) {
            const bool bOpens = bHevc ? type == 32 || type == 33 || type == 34 || type == 35 || type == 39
                                      : type == 6 || type == 7 || type == 8 || type == 9;
            if (bOpens && open == std::string::npos) {
                open = at;
                bSets = false;
                bRecovery = false;
            }
            bSets = bSets || type == (bHevc ? 33 : 7);
            bRecovery = bRecovery || (!bHevc && type == 6 && static_cast<unsigned char>(es[i + 4]) == 6);
            continue;
        }
        const bool bEntry = bHevc ? type >= 16 && type <= 21 : type == 5 || bRecovery;
        if (open != std::string::npos && bSets && bEntry)
            offsets.push_back(open);
        open = std::string::npos;
    }
    return offsets;
}

struct NalSeekCase {
    const char* file;
    double seconds;
    bool bHevc;
    std::size_t entry;  // the entry point the run must start at (0: the stream's first)
};

void PrintTo(const NalSeekCase& c, std::ostream* os) { *os << c.file << " at " << c.seconds; }

class NalSeekLands : public CliTest, public ::testing::WithParamInterface<NalSeekCase> {};

// The fixtures hold an entry point every 0.6 s (15 pictures), the first at
// 0.01 s after the stream's start. A seek starts the .h264 / .hevc file at the
// last entry at or before the time, so it decodes from its first byte: not at
// the stream's start, not mid-picture, not at the next entry after the time.
TEST_P(NalSeekLands, VideoStartsAtTheLastEntryPointAtOrBeforeTheTime)
{
    const NalSeekCase& c = GetParam();
    ASSERT_EQ(Run({"demux", SamplePath(c.file), "-o", "whole", "-q"}).status, 0);
    const CliResult r = Run({"demux", SamplePath(c.file), "-o", "seek", "-q", "--seek", std::to_string(c.seconds)});
    ASSERT_EQ(r.status, 0) << r.err;
    const json m = json::parse(ReadFile(Folder() / "seek/manifest.json"));
    EXPECT_GT(m["start_offset"].get<long long>(), 0);
    double videoStart = -1;
    for (const json& pin : m["pins"]) {
        const std::string file = pin["file"].get<std::string>();
        SCOPED_TRACE(file);
        std::string whole = ReadFile(Folder() / "whole" / file);
        std::string part = ReadFile(Folder() / "seek" / file);
        if (file.size() > 4 && file.substr(file.size() - 4) == ".wav") {
            // A WAV's samples are the suffix; its header states each run's own size.
            const std::size_t cbHeader = whole.substr(36, 4) == "data" ? 44 : 68;
            ASSERT_EQ(part.substr(cbHeader - 8, 4), "data");
            whole = whole.substr(cbHeader);
            part = part.substr(cbHeader);
        }
        ASSERT_FALSE(part.empty());
        EXPECT_TRUE(EndsWith(whole, part));
        if (pin["stream"]["kind"] != "video")
            continue;
        EXPECT_EQ(pin["stream"]["codec"], c.bHevc ? "hevc" : "h264");
        const std::vector<std::size_t> entries = EntryOffsets(whole, c.bHevc);
        ASSERT_GT(entries.size(), c.entry);
        EXPECT_EQ(whole.size() - part.size(), entries[c.entry]) << "the run does not start at entry " << c.entry;
        videoStart = pin["start_time"].get<double>() - m["start_time"].get<double>();
        EXPECT_LE(videoStart, c.seconds);
    }
    ASSERT_GE(videoStart, 0.0);
    for (const json& pin : m["pins"]) {
        if (pin["stream"]["kind"] == "audio") {
            EXPECT_GE(pin["start_time"].get<double>() - m["start_time"].get<double>(), videoStart - 0.001);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, NalSeekLands,
                         ::testing::Values(NalSeekCase{"h264_idr.vob", 0.9, false, 1},
                                           NalSeekCase{"h264_idr.vob", 2.0, false, 3},
                                           NalSeekCase{"h264_idr.vob", 2.6, false, 4},
                                           NalSeekCase{"h264_recovery.vob", 0.9, false, 1},
                                           NalSeekCase{"h264_recovery.vob", 2.0, false, 3},
                                           NalSeekCase{"hevc_cra.vob", 1.1, true, 1},
                                           NalSeekCase{"hevc_cra.vob", 1.5, true, 2}),
                         [](const ::testing::TestParamInfo<NalSeekCase>& info) {
                             std::string name = std::string(info.param.file) + "_" +
                                                std::to_string(static_cast<int>(info.param.seconds * 10));
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// The sample's H.264 packets carry no PTS (an entry point every second): their
// entry points take the time of the audio packets muxed beside them. A seek
// once wrote the whole stream as if it had landed, then was refused; it lands
// on the entry of second 2, and the audio starts with it.
TEST_F(DemuxTest, SeekInVideoWithoutPresentationTimesLandsByTheOtherStreamsTimes)
{
    ASSERT_EQ(Run({"demux", SamplePath("h264_aac_psm.mpg"), "-o", "whole", "-q"}).status, 0);
    const CliResult r = Run({"demux", SamplePath("h264_aac_psm.mpg"), "-o", "seek", "-q", "--seek", "2.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string whole = ReadFile(Folder() / "whole/1-Video.h264");
    const std::string part = ReadFile(Folder() / "seek/1-Video.h264");
    EXPECT_TRUE(EndsWith(whole, part));
    // The full run starts at the first picture (its packet, before any
    // timestamp, is delivered untimed); the seek lands on second 2's entry.
    const std::vector<std::size_t> entries = EntryOffsets(whole, false);
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[0], 0u);
    EXPECT_EQ(whole.size() - part.size(), entries[2]);
    const json m = json::parse(ReadFile(Folder() / "seek/manifest.json"));
    EXPECT_TRUE(m["pins"][0]["start_time"].is_null()) << "the video has no times to tell";
    const double audio = m["pins"][1]["start_time"].get<double>() - m["start_time"].get<double>();
    EXPECT_LE(audio, 2.5);
    EXPECT_GE(audio, 1.5);
    EXPECT_TRUE(EndsWith(ReadFile(Folder() / "whole/2-Audio.aac"), ReadFile(Folder() / "seek/2-Audio.aac")));
}

// --to ends every pin before the time: each file is a prefix of the full run's
// and its last sample lies before the end in the stream's own clock; the index
// gives each sample's presentation time beside the time the filter stamps.
TEST_F(DemuxTest, ToEndsEachPinBeforeTheTimeAndTheIndexGivesStreamTimes)
{
    ASSERT_EQ(Run({"demux", SamplePath("wrap.vob"), "-o", "whole", "-q", "--index"}).status, 0);
    const CliResult r = Run({"demux", SamplePath("wrap.vob"), "-o", "part", "-q", "--to", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json m = json::parse(ReadFile(Folder() / "part/manifest.json"));
    EXPECT_DOUBLE_EQ(m["to_seconds"].get<double>(), 8.0);
    for (const json& pin : m["pins"]) {
        const std::string file = pin["file"].get<std::string>();
        const std::string whole = ReadFile(Folder() / "whole" / file);
        const std::string part = ReadFile(Folder() / "part" / file);
        EXPECT_EQ(whole.substr(0, part.size()), part) << file;
        EXPECT_LT(part.size(), whole.size()) << file;
        EXPECT_LT(pin["end_time"].get<double>() - m["start_time"].get<double>(), 8.0) << file;
        EXPECT_EQ(pin["pts_jumps"], 0) << file;
    }
    // The stream's own clock runs on across the 33-bit wrap (2^33 / 90000 = 95443.7 s).
    const std::vector<std::string> rows = Lines(ReadFile(Folder() / "whole/1-Video.csv"));
    ASSERT_GT(rows.size(), 2u);
    EXPECT_EQ(rows[0], "time,time_valid,size,sync_point,discontinuity,pts");
    std::string last;
    for (const std::string& row : rows)
        if (row.back() != ',')
            last = row.substr(row.rfind(',') + 1);
    EXPECT_GT(std::stod(last), 95443.8);
    const json w = json::parse(ReadFile(Folder() / "whole/manifest.json"));
    EXPECT_NEAR(w["pins"][0]["start_time"].get<double>(), w["start_time"].get<double>(), 0.05);
}

TEST_F(DemuxTest, DurationCountsFromTheSeek)
{
    const CliResult r = Run({"demux", SamplePath("dvd_ac3_mp2.vob"), "-o", "out", "-q", "--seek", "2", "--duration", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json m = json::parse(ReadFile(Folder() / "out/manifest.json"));
    EXPECT_DOUBLE_EQ(m["to_seconds"].get<double>(), 5.0);
    for (const json& pin : m["pins"]) {
        EXPECT_LT(pin["end_time"].get<double>() - m["start_time"].get<double>(), 5.0);
        EXPECT_GT(pin["end_time"].get<double>() - m["start_time"].get<double>(), 4.5);
    }
}

}  // namespace
}  // namespace cli_test
