// mpegsplit --seek and the probe's playing time on files whose times are sparse
// or whose clock misbehaves, made from the samples as users meet them: an mplex
// -f 8 multiplex (its video timed once a GOP), a copy with 64 KiB of zeros or
// garbage written over its middle, a later VOB of a title (cut at a pack inside a GOP),
// a copy whose SCR steps back while its presentation times run on, and two
// programs joined. A seek lands on the last sequence header at or before the
// time, within a GOP of it, and the video file starts there.
#include <cmath>

#include <nlohmann/json.hpp>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

using json = nlohmann::json;

constexpr std::size_t kPack = 2048;

// ISO/IEC 13818-1 pack header at p: its SCR base, rewritten in place.
unsigned long long ReadScr(const unsigned char* p)
{
    return (static_cast<unsigned long long>(p[4] >> 3 & 7) << 30) |
           (static_cast<unsigned long long>(p[4] & 3) << 28) | (static_cast<unsigned long long>(p[5]) << 20) |
           (static_cast<unsigned long long>(p[6] >> 3) << 15) | (static_cast<unsigned long long>(p[6] & 3) << 13) |
           (static_cast<unsigned long long>(p[7]) << 5) | (p[8] >> 3);
}

void WriteScr(unsigned char* p, unsigned long long scr)
{
    p[4] = static_cast<unsigned char>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03));
    p[5] = static_cast<unsigned char>(scr >> 20);
    p[6] = static_cast<unsigned char>(0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03));
    p[7] = static_cast<unsigned char>(scr >> 5);
    p[8] = static_cast<unsigned char>(0x04 | ((scr << 3) & 0xF8) | (p[8] & 0x03));
}

// The sample as is.
std::string Whole(const std::string& bytes) { return bytes; }

// 64 KiB of zeros over the middle of the file.
std::string Hole(const std::string& bytes)
{
    std::string out = bytes;
    const std::size_t at = out.size() / 2 - 1000;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + 65536),
              '\0');
    return out;
}

// 64 KiB of garbage over the middle: bytes of a fixed pseudo-random sequence,
// start codes and all.
std::string Garbage(const std::string& bytes)
{
    std::string out = bytes;
    const std::size_t at = out.size() / 2 - 1000;
    unsigned state = 12345;
    for (std::size_t i = 0; i < 65536; ++i) {
        state = state * 1103515245u + 12345u;
        out[at + i] = static_cast<char>(state >> 16);
    }
    return out;
}

// A later VOB: the file from its 100th pack on, which lies inside a GOP.
std::string LaterVob(const std::string& bytes) { return bytes.substr(100 * kPack); }

// The SCR of every pack from the middle on 3 s earlier; the PTSs unchanged.
std::string ScrStep(const std::string& bytes)
{
    std::string out = bytes;
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t at = out.size() / 2 / kPack * kPack; at + 14 <= out.size(); at += kPack) {
        if (p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1 || p[at + 3] != 0xBA || (p[at + 4] & 0xC0) != 0x40)
            continue;
        WriteScr(p + at, (ReadScr(p + at) - 3 * 90000) & ((1ULL << 33) - 1));
    }
    return out;
}

// Two programs one after the other: the clock starts again.
std::string Joined(const std::string& bytes) { return bytes + bytes; }

struct ClockCase {
    const char* name;
    const char* sample;
    std::string (*make)(const std::string&);
    double seconds;     // the seek
    double gopSeconds;  // the longest GOP of the sample
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class SeekOnAWayward : public CliTest, public ::testing::WithParamInterface<ClockCase> {
protected:
    std::string Make(const ClockCase& c)
    {
        const std::string path = (Folder() / (std::string(c.name) + ".mpg")).string();
        WriteFile(path, c.make(ReadFile(SamplePath(c.sample))));
        return path;
    }
    json Probe(const std::string& path)
    {
        const CliResult r = Run({"probe", "--json", path});
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out);
    }
};

// Where the video starts, in playing time: its PTS from the start of its run of
// the clock, after the runs before it (in a joined file what the file's length
// adds to the sample's own).
TEST_P(SeekOnAWayward, FileLandsOnTheLastSequenceHeaderAtOrBeforeTheTime)
{
    const ClockCase& c = GetParam();
    const std::string path = Make(c);
    const json probe = Probe(path);
    ASSERT_FALSE(probe["duration"].is_null()) << "no playing time";
    const double dBefore =
        c.make == Joined ? probe["duration"].get<double>() - Probe(SamplePath(c.sample))["duration"].get<double>()
                         : 0.0;
    const CliResult r = Run({"demux", path, "-o", "seek", "-q", "--seek", std::to_string(c.seconds)});
    ASSERT_EQ(r.status, 0) << r.err;
    const json m = json::parse(ReadFile(Folder() / "seek/manifest.json"));
    EXPECT_GT(m["start_offset"].get<long long>(), 0);
    if (c.make == Joined) {
        EXPECT_GE(m["start_offset"].get<long long>(),
                  static_cast<long long>(ReadFile(SamplePath(c.sample)).size()) - 65536)
            << "not in the second program";
    }
    bool bVideo = false;
    for (const json& pin : m["pins"]) {
        const std::string file = pin["file"].get<std::string>();
        if (file.size() < 4 || file.substr(file.size() - 4) != ".m2v")
            continue;
        bVideo = true;
        const std::string part = ReadFile(Folder() / "seek" / file);
        ASSERT_GE(part.size(), 4u);
        EXPECT_EQ(part.substr(0, 4), std::string("\x00\x00\x01\xB3", 4)) << "not a sequence header";
        // Both programs of a joined file start at the sample's start time.
        const double landed = pin["start_time"].get<double>() - m["start_time"].get<double>() + dBefore;
        EXPECT_LE(landed, c.seconds + 0.001);
        EXPECT_GE(landed, c.seconds - c.gopSeconds - 0.05);
    }
    EXPECT_TRUE(bVideo);
}

const ClockCase kClockCases[] = {
    {"MplexVideoTimedOnceAGop", "mplex_f8.mpg", Whole, 10.0, 3.0},
    {"MplexVideoTimedOnceAGopEarlier", "mplex_f8.mpg", Whole, 7.0, 3.0},
    {"AfterAHoleOfZeros", "dvd_ac3_mp2.vob", Hole, 7.0, 0.5},
    {"AfterAHoleInSparseTimes", "mplex_f8.mpg", Hole, 10.0, 3.0},
    {"AfterGarbage", "dvd_ac3_mp2.vob", Garbage, 7.0, 0.5},
    {"LaterVobStartingInsideAGop", "dvd_target.vob", LaterVob, 3.0, 0.6},
    {"ScrStepsBackWhilePtsRunOn", "dvd_ac3_mp2.vob", ScrStep, 8.0, 0.5},
    {"IntoTheSecondOfTwoJoinedPrograms", "dvd_target.vob", Joined, 8.5, 0.6},
    {"IntoTheSecondOfTwoJoinedMplexPrograms", "mplex_f8.mpg", Joined, 22.0, 3.0},
};

INSTANTIATE_TEST_SUITE_P(Files, SeekOnAWayward, ::testing::ValuesIn(kClockCases),
                         [](const ::testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

// The probe's playing time: a stepped SCR or a hole changes nothing, and two
// programs joined last as long as both together (each to the end of its last
// picture), the restart still said.
struct DurationCase {
    const char* name;
    const char* sample;
    std::string (*make)(const std::string&);
    double factor;  // of the sample's own duration
    double slack;   // seconds: the last presentation of each program before a restart
    bool bRestart;
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.name; }

class ProbeDurationOfAWayward : public CliTest, public ::testing::WithParamInterface<DurationCase> {};

TEST_P(ProbeDurationOfAWayward, IsThePlayingTimeOfItsClockRuns)
{
    const DurationCase& c = GetParam();
    const std::string path = (Folder() / "made.mpg").string();
    WriteFile(path, c.make(ReadFile(SamplePath(c.sample))));
    const CliResult whole = Run({"probe", "--json", SamplePath(c.sample)});
    const CliResult made = Run({"probe", "--json", path});
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(made.status, 0) << made.err;
    const json w = json::parse(whole.out);
    const json m = json::parse(made.out);
    ASSERT_FALSE(m["duration"].is_null());
    const double expected = w["duration"].get<double>() * c.factor;
    EXPECT_GE(m["duration"].get<double>(), expected - 0.002);
    EXPECT_LE(m["duration"].get<double>(), expected + c.slack + 0.002);
    EXPECT_EQ(m["clock_restart"].get<bool>(), c.bRestart);
    // The runs: a joined file's second begins where the second program does.
    const json& runs = m["clock_runs"];
    ASSERT_EQ(runs.size(), c.bRestart ? 2u : 1u);
    EXPECT_EQ(runs[0]["offset"].get<long long>(), 0);
    if (c.bRestart) {
        EXPECT_EQ(runs[1]["offset"].get<long long>(), static_cast<long long>(ReadFile(SamplePath(c.sample)).size()));
        EXPECT_DOUBLE_EQ(runs[1]["playing_from"].get<double>(), runs[0]["duration"].get<double>());
        EXPECT_DOUBLE_EQ(runs[1]["start_time"].get<double>(), w["start_time"].get<double>());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ProbeDurationOfAWayward,
    ::testing::Values(DurationCase{"ScrStepsBackWhilePtsRunOn", "dvd_ac3_mp2.vob", ScrStep, 1.0, 0.0, false},
                      DurationCase{"HoleOfZeros", "mplex_f8.mpg", Hole, 1.0, 0.0, false},
                      DurationCase{"Garbage", "dvd_ac3_mp2.vob", Garbage, 1.0, 0.0, false},
                      DurationCase{"TwoJoinedPrograms", "dvd_target.vob", Joined, 2.0, 0.05, true},
                      DurationCase{"TwoJoinedMplexPrograms", "mplex_f8.mpg", Joined, 2.0, 0.3, true}),
    [](const ::testing::TestParamInfo<DurationCase>& info) { return std::string(info.param.name); });

// Programs whose streams differ (an mplex title with MP2 audio, a DVD title
// with AC-3, the mplex title again): every restart is placed, though the audio
// of the first is missing from the second, and seeks into each land there.
TEST_F(CliTest, ProgramsWithOtherStreamsJoinedLastAsLongAsAll)
{
    const std::string mplex = ReadFile(SamplePath("mplex_f8.mpg"));
    const std::string dvd = ReadFile(SamplePath("dvd_target.vob"));
    const std::string path = (Folder() / "three.mpg").string();
    WriteFile(path, mplex + dvd + mplex);
    auto duration = [&](const std::string& file) {
        const CliResult r = Run({"probe", "--json", file});
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out)["duration"];
    };
    const json total = duration(path);
    ASSERT_FALSE(total.is_null());
    const double dMplex = duration(SamplePath("mplex_f8.mpg")).get<double>();
    const double dDvd = duration(SamplePath("dvd_target.vob")).get<double>();
    EXPECT_GE(total.get<double>(), 2 * dMplex + dDvd - 0.002);
    EXPECT_LE(total.get<double>(), 2 * dMplex + dDvd + 0.5);

    // Into the DVD title, and into the last title.
    const double seconds[] = {dMplex + 2.5, total.get<double>() - 2.0};
    const std::size_t from[] = {mplex.size(), mplex.size() + dvd.size()};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(seconds[k]);
        const std::string out = "seek" + std::to_string(k);
        const CliResult r = Run({"demux", path, "-o", out, "-q", "--seek", std::to_string(seconds[k])});
        ASSERT_EQ(r.status, 0) << r.err;
        const json m = json::parse(ReadFile(Folder() / out / "manifest.json"));
        EXPECT_GE(m["start_offset"].get<long long>(), static_cast<long long>(from[k]) - 2048);
        EXPECT_LT(m["start_offset"].get<long long>(), static_cast<long long>(from[k] + (k ? mplex : dvd).size()));
        for (const json& pin : m["pins"]) {
            const std::string file = pin["file"].get<std::string>();
            if (file.size() > 4 && file.substr(file.size() - 4) == ".m2v") {
                EXPECT_EQ(ReadFile(Folder() / out / file).substr(0, 4), std::string("\x00\x00\x01\xB3", 4));
            }
        }
    }
}

}  // namespace
}  // namespace cli_test
