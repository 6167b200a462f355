// The probe's facts, the offered format block and the demuxed file's extension
// agree on each audio sample, and state what FFprobe reads from it (the
// samples are described in tests/parser/AudioSampleFormatsTest.cpp).
#include <nlohmann/json.hpp>

#include "tests/tools/CliTestSupport.h"

namespace cli_test {
namespace {

using json = nlohmann::ordered_json;

// Runs the probe and demux commands on audio samples and compares the JSON and the written file
// names with expected values. The parameterised test takes its rows from the table below: one row
// drives both commands, so the stream facts, the format block and the file name are held to the
// same numbers. The second fixture builds its own input by cutting a sample, then searches the
// results for the audio pin, since that input may hold other pins.
struct AudioFactsCase {
    const char* name;
    const char* sample;
    const char* codec;   // FFprobe's codec_name
    int sampleRate;
    int channels;
    const char* layout;  // FFprobe's channel_layout
    int bitRate;
    const char* file;    // what demux writes
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failing case is printed as raw bytes.
void PrintTo(const AudioFactsCase& c, std::ostream* os) { *os << c.name; }

class AudioSampleFacts : public CliTest, public ::testing::WithParamInterface<AudioFactsCase> {};

TEST_P(AudioSampleFacts, ProbeBlockAndFileNameAgreeWithFfprobe)
{
    const AudioFactsCase& c = GetParam();
    const CliResult r = Run({"probe", SamplePath(c.sample), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    // Fatal, because the const lookups below index element 0, and a const operator[] does not
    // create what is absent.
    ASSERT_EQ(j["pins"].size(), 1u);
    const json& stream = j["pins"][0]["stream"];
    EXPECT_EQ(stream["codec"], c.codec);
    EXPECT_EQ(stream["sample_rate"], c.sampleRate);
    EXPECT_EQ(stream["channels"], c.channels);
    EXPECT_EQ(stream["channel_layout"], c.layout);
    EXPECT_EQ(stream["bit_rate"], c.bitRate);
    const json& block = j["pins"][0]["media_types"][0]["format"];
    EXPECT_EQ(block["nSamplesPerSec"], c.sampleRate);
    EXPECT_EQ(block["nChannels"], c.channels);
    // The block counts bytes where the stream counts bits: 448000 bit/s must appear as 56000.
    EXPECT_EQ(block["nAvgBytesPerSec"], c.bitRate / 8);

    const CliResult d = Run({"demux", SamplePath(c.sample), "-o", "out", "-q"});
    ASSERT_EQ(d.status, 0) << d.err;
    // Compares the whole listing, so an extra or missing file fails too.
    EXPECT_EQ(FolderEntries(Folder() / "out"), (std::vector<std::string>{c.file, "manifest.json"}));
}

// The lambda turns each row's name into the test's suffix, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Samples, AudioSampleFacts,
    ::testing::Values(
        AudioFactsCase{"LowSamplingRateLayerTwo", "lsf_mp2_24k.vob", "mp2", 24000, 1, "mono", 64000, "1-Audio.mp2"},
        AudioFactsCase{"LowSamplingRateLayerThree", "lsf_mp3_22k.vob", "mp3", 22050, 1, "mono", 32000,
                       "1-Audio.mp3"},
        AudioFactsCase{"Ac3Stereo44k", "ac3_44k_448k.vob", "ac3", 44100, 2, "stereo", 448000, "1-AC3.ac3"},
        AudioFactsCase{"DtsFivePointOne", "dts_51.vob", "dts", 48000, 6, "5.1(side)", 768000, "1-DTS.dts"}),
    [](const ::testing::TestParamInfo<AudioFactsCase>& info) { return std::string(info.param.name); });

class AudioCut : public CliTest {};

// A file cut 100 packs in: the payload of its first MPEG audio packet starts
// inside a frame. The pin is MP2 at 48 kHz, mono, written as .mp2.
TEST_F(AudioCut, PayloadStartingInsideAFrameGivesTheLayerTwoPin)
{
    const std::string whole = ReadFile(SamplePath("dvd_ac3_mp2.vob"));
    // Guarantees that bytes remain after offset 204800 (100 * 2048); substr would throw if the
    // offset lay past the end.
    ASSERT_GT(whole.size(), 100u * 2048);
    WriteFile(Folder() / "cut.vob", whole.substr(100 * 2048));
    const CliResult r = Run({"probe", (Folder() / "cut.vob").string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    bool bFound = false;
    for (const json& pin : j["pins"]) {
        if (pin["name"] != "Audio")
            continue;
        bFound = true;
        EXPECT_EQ(pin["stream"]["codec"], "mp2");
        EXPECT_EQ(pin["stream"]["sample_rate"], 48000);
        EXPECT_EQ(pin["stream"]["channel_layout"], "mono");
        const json& block = pin["media_types"][0]["format"];
        EXPECT_EQ(block["fwHeadLayer"], 2);
        EXPECT_EQ(block["nSamplesPerSec"], 48000);
        EXPECT_EQ(block["nChannels"], 1);
        EXPECT_EQ(block["dwHeadBitrate"], 192000);
    }
    // Without this, a probe that lists no pin of that name would skip every check in the loop and
    // pass.
    EXPECT_TRUE(bFound);
    const CliResult d = Run({"demux", (Folder() / "cut.vob").string(), "-o", "out", "-q"});
    ASSERT_EQ(d.status, 0) << d.err;
    bool bMp2 = false;
    // Matches on part of the name, which leaves the number before the dash open.
    for (const std::string& name : FolderEntries(Folder() / "out"))
        bMp2 = bMp2 || name.find("-Audio.mp2") != std::string::npos;
    EXPECT_TRUE(bMp2);
}

}  // namespace
}  // namespace cli_test
