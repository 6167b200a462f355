// demux --to and --duration on video whose packets carry no PTS: the video of
// h264_aac_psm.mpg (GStreamer's mpegpsmux) has none, so its end cannot be told
// by its own times. It ends where the other streams reach the end time in the
// file: before the first timestamped packet at or past it. It once kept all its
// video.
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/CliTestSupport.h"
#include "analysis/PacketWalk.h"

namespace cli_test {
namespace {

using json = nlohmann::json;

// The file's video payload bytes (0xE0) at or after the first packet whose
// PTS is at least dEnd seconds after the file's first PTS.
std::size_t VideoBytesFromTheEnd(const std::string& file, double dEnd)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(file.data());
    std::optional<ULONGLONG> llStart;
    bool bPast = false;
    std::size_t cbAfter = 0;
    WalkPackets(
        p, static_cast<DWORD>(file.size()),
        [&](const WalkedPacket& w) {
            if (w.bHasPts && !llStart)
                llStart = w.llPts;
            if (w.bHasPts && TimestampDifference(*llStart, w.llPts) >= std::llround(dEnd * TICKS_PER_SECOND))
                bPast = true;
            if (bPast && w.bStreamId == 0xE0)
                cbAfter += w.cbPayload;
            return true;
        },
        [](const BYTE*, DWORD) {});
    return cbAfter;
}

struct UntimedEndCase {
    const char* name;
    std::vector<std::string> args;
    double dEnd;   // seconds after the start
    bool bSeek;    // the run starts later than the full run
};

void PrintTo(const UntimedEndCase& c, std::ostream* os) { *os << c.name; }

const UntimedEndCase kUntimedEnds[] = {
    {"To", {"--to", "3"}, 3.0, false},
    {"Duration", {"--duration", "2"}, 2.0, false},
    {"ToOnTheQueueThreads", {"--to", "3", "--queued"}, 3.0, false},
    // No other stream is delivered whose times could tell.
    {"ToWithTheVideoAlone", {"--to", "3", "--pins", "Video"}, 3.0, false},
    {"DurationAfterASeek", {"--seek", "2.5", "--duration", "1.5"}, 4.0, true},
};

class UntimedEndTest : public CliTest, public ::testing::WithParamInterface<UntimedEndCase> {};

TEST_P(UntimedEndTest, VideoWithoutTimesEndsWhereTheOtherStreamsReachTheEnd)
{
    const UntimedEndCase& c = GetParam();
    const std::string sample = SamplePath("h264_aac_psm.mpg");
    ASSERT_EQ(Run({"demux", sample, "-o", "whole", "-q"}).status, 0);
    std::vector<std::string> args = {"demux", sample, "-o", "part", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string whole = ReadFile(Folder() / "whole/1-Video.h264");
    const std::string part = ReadFile(Folder() / "part/1-Video.h264");
    const std::size_t cbTail = VideoBytesFromTheEnd(ReadFile(sample), c.dEnd);
    ASSERT_GT(cbTail, 0u);
    ASSERT_LT(cbTail, whole.size());
    const std::string before = whole.substr(0, whole.size() - cbTail);
    if (c.bSeek) {
        ASSERT_LT(part.size(), before.size());
        EXPECT_EQ(before.substr(before.size() - part.size()), part);
    } else {
        EXPECT_EQ(part.size(), before.size());
        EXPECT_EQ(part, before);
    }
    // The audio, timed, ends by its own times before the end.
    const json m = json::parse(ReadFile(Folder() / "part/manifest.json"));
    for (const json& pin : m["pins"])
        if (pin["name"] == "Audio") {
            EXPECT_LT(pin["end_time"].get<double>() - m["start_time"].get<double>(), c.dEnd);
            EXPECT_GT(pin["end_time"].get<double>() - m["start_time"].get<double>(), c.dEnd - 0.1);
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, UntimedEndTest, ::testing::ValuesIn(kUntimedEnds),
                         [](const ::testing::TestParamInfo<UntimedEndCase>& info) { return info.param.name; });

// A followed file that does not hold the end time when the run begins: the end
// position is looked for further as the file grows, and once the video is past
// it (and the audio past the time) the run ends by itself, as on the whole file.
TEST_F(CliTest, FollowedFileEndsUntimedVideoOnceTheEndIsWritten)
{
    const std::string sample = ReadFile(SamplePath("h264_aac_psm.mpg"));
    ASSERT_EQ(Run({"demux", SamplePath("h264_aac_psm.mpg"), "-o", "whole", "-q", "--to", "3"}).status, 0);
    // About 2.3 s of the 6 s.
    WriteFile(Folder() / "growing.mpg", sample.substr(0, 250000));
    const pid_t pid = Start({"demux", "growing.mpg", "--follow", "--idle", "100000", "--to", "3", "--index", "-q"});
    // The audio index's first buffer (some 90 rows, about 2 s) is written: the
    // run has begun to deliver with what the file held at its start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto delivered = [&] {
        for (const std::string& name : FolderEntries(Folder())) {
            std::error_code ec;
            if (name.rfind(".growing.streams.partial-", 0) == 0 && fs::file_size(Folder() / name / "2-Audio.csv", ec) > 0)
                return true;
        }
        return false;
    };
    while (!delivered() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(delivered());
    std::ofstream(Folder() / "growing.mpg", std::ios::binary | std::ios::app) << sample.substr(250000);
    const CliResult r = Wait(pid, std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.err;
    const json m = json::parse(ReadFile(Folder() / "growing.streams/manifest.json"));
    EXPECT_EQ(m["end"], "end_time");
    EXPECT_EQ(ReadFile(Folder() / "growing.streams/1-Video.h264"), ReadFile(Folder() / "whole/1-Video.h264"));
    EXPECT_EQ(ReadFile(Folder() / "growing.streams/2-Audio.aac"), ReadFile(Folder() / "whole/2-Audio.aac"));
}

}  // namespace
}  // namespace cli_test
