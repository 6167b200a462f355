// mpegsplit probe: the pins in enumeration order with every offered type and the
// decoded format fields, as JSON and as short text.
#include <nlohmann/json.hpp>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

using json = nlohmann::json;

// An empty fixture: it adds nothing to CliTest, but gives the tests below a suite name of their
// own.
class ProbeTest : public CliTest {};

// One sample is checked field by field. The sizes are asserted before the indexing, because
// operator[] on a const json array does no range check and a missing pin would be undefined
// behaviour instead of a failed test.
TEST_F(ProbeTest, JsonListsPinsTypesAndFormatFields)
{
    const CliResult r = Run({"probe", SamplePath("dvd_ac3_mp2.vob"), "--json"});
    // Asserted before the parse, so that a failed run shows its stderr text rather than a JSON
    // parse exception.
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["file"], SamplePath("dvd_ac3_mp2.vob"));
    EXPECT_EQ(j["input_subtype"], "MPEG2_PROGRAM");
    EXPECT_EQ(j["probe_result"], "S_OK");
    ASSERT_EQ(j["pins"].size(), 3u);
    const char* names[] = {"Video", "AC3", "Audio"};
    for (std::size_t i = 0; i < 3; ++i) {
        // Pin indexes count from 1 while the JSON array counts from 0, so pins[0] must say index
        // 1.
        EXPECT_EQ(j["pins"][i]["index"], i + 1);
        EXPECT_EQ(j["pins"][i]["name"], names[i]);
    }

    // Video: its three types in the order offered, all with the same block.
    const json& video = j["pins"][0]["media_types"];
    ASSERT_EQ(video.size(), 3u);
    // Only the major type tells the three offers apart; subtype, format type and block must stay
    // the same for each of them.
    const char* majors[] = {"Video", "GUID_NULL", "MPEG2_PES"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(video[i]["majortype"], majors[i]);
        EXPECT_EQ(video[i]["subtype"], "MPEG2_VIDEO");
        EXPECT_EQ(video[i]["formattype"], "MPEG2Video");
        EXPECT_EQ(video[i]["format"], video[0]["format"]);
    }
    const json& v = video[0]["format"];
    EXPECT_EQ(v["biWidth"], 720);
    EXPECT_EQ(v["biHeight"], 480);
    // Units of 100 ns: 10,000,000 * 1001 / 30000 = 333666.67, rounded to 333667 for 29.97 frames a
    // second.
    EXPECT_EQ(v["AvgTimePerFrame"], 333667);
    EXPECT_EQ(v["rcSource"]["right"], 720);
    EXPECT_EQ(v["dwPictAspectRatioX"], 4);
    EXPECT_EQ(v["cbSequenceHeader"], 12);
    // The header bytes are printed as hex, two digits a byte, so the first 8 digits are 4 bytes:
    // the MPEG sequence header start code 00 00 01 B3.
    EXPECT_EQ(v["dwSequenceHeader"].get<std::string>().substr(0, 8), "000001b3");

    const json& ac3 = j["pins"][1]["media_types"][0];
    EXPECT_EQ(ac3["subtype"], "DOLBY_AC3");
    EXPECT_EQ(ac3["formattype"], "WaveFormatEx");
    EXPECT_EQ(ac3["format"]["wFormatTag"], 0x2000);
    // The sample's stereo 192 kbit/s stream, as its sync frames state it.
    EXPECT_EQ(ac3["format"]["nChannels"], 2);
    EXPECT_EQ(ac3["format"]["nSamplesPerSec"], 48000);
    // Derived from the bit rate: 192000 / 8 = 24000 bytes a second.
    EXPECT_EQ(ac3["format"]["nAvgBytesPerSec"], 24000);
    // One AC-3 sync frame: it holds 1536 samples, which is 32 ms at 48000 Hz, and 24000 bytes/s *
    // 0.032 s = 768 bytes.
    EXPECT_EQ(ac3["format"]["nBlockAlign"], 768);
    EXPECT_EQ(ac3["format"]["extraBytes"], "0100000000");

    const json& audio = j["pins"][2]["media_types"];
    ASSERT_EQ(audio.size(), 4u);
    EXPECT_EQ(audio[0]["subtype"], "MPEG1Payload");
    const json& a = audio[0]["format"];
    EXPECT_EQ(a["nSamplesPerSec"], 48000);
    EXPECT_EQ(a["nChannels"], 1);
    EXPECT_EQ(a["fwHeadLayer"], 2);
    EXPECT_EQ(a["dwHeadBitrate"], 192000);
    // One Layer II frame of 1152 samples: 1152 / 48000 s * 24000 bytes/s = 576 bytes.
    EXPECT_EQ(a["nBlockAlign"], 576);
}

// The MPEG-1 counterpart: a system stream is offered with other subtypes and another video format
// block than a program stream, so the JSON fields differ as well.
TEST_F(ProbeTest, SystemStreamTypes)
{
    const CliResult r = Run({"probe", SamplePath("mpeg1_sys.mpg"), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["input_subtype"], "MPEG1System");
    ASSERT_EQ(j["pins"].size(), 2u);
    const json& video = j["pins"][0]["media_types"][0];
    EXPECT_EQ(video["subtype"], "MPEG1Packet");
    EXPECT_EQ(video["formattype"], "MPEGVideo");
    EXPECT_EQ(video["format"]["biWidth"], 352);
    // The MPEG-1 block calls this field bSequenceHeader, where the MPEG-2 block has
    // dwSequenceHeader; the start code in it is the same.
    EXPECT_EQ(video["format"]["bSequenceHeader"].get<std::string>().substr(0, 8), "000001b3");
    EXPECT_EQ(j["pins"][1]["media_types"][0]["format"]["nSamplesPerSec"], 44100);
}

// Checks the layout of the text form. Comparing rfind(text, 0) with 0 is a prefix test, so the two
// leading blanks and the index must stand at the very start of a pin's line.
TEST_F(ProbeTest, TextHasALinePerPinAndPerType)
{
    const CliResult r = Run({"probe", SamplePath("dvd_target.vob")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    // One line for the file, three for the pins, then one, three and two for their types: 10 in
    // all. Each pin's types follow its own line, so pin 1 is at lines[1] with its type at
    // lines[2], and pin 2 is at lines[3] with its types from lines[4] on.
    ASSERT_EQ(lines.size(), 1u + 3u + 1u + 3u + 2u) << r.out;
    EXPECT_NE(lines[0].find("MPEG2_PROGRAM"), std::string::npos);
    EXPECT_NE(lines[0].find("3 pins"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("  1 Private_2", 0), 0u) << lines[1];
    EXPECT_NE(lines[2].find("MPEG2_PES/GUID_NULL/GUID_NULL"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3].rfind("  2 Video", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find("720x576, 25 fps"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("Video/MPEG2_VIDEO/MPEG2Video"), std::string::npos) << lines[4];
}

// What FFprobe lists for each sample: every stream by its ids and codec, and the
// duration and start time (ffprobe -show_entries format=duration,start_time).
struct SampleStreams {
    const char* file;
    std::vector<std::string> streams;  // "0xE0 mpeg2video", "0xBD/0x80 ac3"
    // In seconds; the test allows 2 percent either way, so 5.00 accepts 4.90 to 5.10.
    double duration;
    // In seconds, compared within 0.01 s whatever the length of the sample.
    double startTime;
};

// GoogleTest finds this by argument-dependent lookup and prints the sample's name for a failing
// case instead of the struct's raw bytes.
void PrintTo(const SampleStreams& c, std::ostream* os) { *os << c.file; }

// TEST_P needs a fixture that carries a parameter, and the test still needs what CliTest gives,
// hence the two bases.
class ProbeEverySample : public CliTest, public ::testing::WithParamInterface<SampleStreams> {};

// Builds the same spelling as SampleStreams::streams. A null sub_stream_id leaves out the slash
// part: "0xE0 mpeg2video", but "0xBD/0x80 ac3" for a private stream. Works on pins and on
// unhandled streams, as both carry these keys.
std::string IdsAndCodec(const json& stream)
{
    std::string s = stream["stream_id"].get<std::string>();
    if (!stream["sub_stream_id"].is_null()) {
        s += '/';
        s += stream["sub_stream_id"].get<std::string>();
    }
    return s + " " + stream["stream"]["codec"].get<std::string>();
}

// Pins and unhandled streams go into one list, so a case holds whether or not the splitter gives a
// stream a pin. What counts is that the probe names it somewhere, and once.
TEST_P(ProbeEverySample, ListsEveryStreamOnceAndItsDurationWithinTwoPercent)
{
    const SampleStreams& c = GetParam();
    const CliResult r = Run({"probe", SamplePath(c.file), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    std::vector<std::string> seen;
    for (const json& pin : j["pins"]) {
        // Must hold before IdsAndCodec runs, since reading a null as a string would throw.
        ASSERT_FALSE(pin["stream_id"].is_null()) << pin["name"];
        seen.push_back(IdsAndCodec(pin));
    }
    for (const json& other : j["unhandled_streams"]) {
        seen.push_back(IdsAndCodec(other));
        EXPECT_GT(other["packets"].get<int>(), 0);
    }
    // The order of the streams is not part of this check, so both lists are sorted. They stay
    // vectors rather than sets, so that a stream listed twice, say as a pin and again as
    // unhandled, makes them differ.
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected = c.streams;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    // A duration that could not be worked out may not pass as a number; the conversion below would
    // throw on null.
    ASSERT_TRUE(j["duration"].is_number()) << r.out;
    EXPECT_NEAR(j["duration"].get<double>(), c.duration, c.duration * 0.02);
    EXPECT_NEAR(j["start_time"].get<double>(), c.startTime, 0.01);
    EXPECT_EQ(j["byte_rate_basis"], "scr");
}

// The wrapping sample's start follows from the 33-bit, 90 kHz PTS, which wraps at 2^33 / 90000 =
// 95443.718 s: 95443.718 - 6.728 = 95436.99.
INSTANTIATE_TEST_SUITE_P(
    Samples, ProbeEverySample,
    ::testing::Values(
        SampleStreams{"dvd_ac3_mp2.vob", {"0xE0 mpeg2video", "0xBD/0x80 ac3", "0xC0 mp2"}, 9.99, 0.523},
        SampleStreams{"dvd_target.vob", {"0xBF dvd_nav_packet", "0xE0 mpeg2video", "0xBD/0x80 ac3"}, 6.02, 0.535},
        // FFprobe shows the start of the wrapping sample as -6.728 s; its PTS is 95436.99 s.
        SampleStreams{"wrap.vob", {"0xE0 mpeg2video", "0xC0 mp2"}, 12.02, 95436.99},
        SampleStreams{"mpeg1_sys.mpg", {"0xE0 mpeg1video", "0xC0 mp2"}, 8.02, 0.522},
        SampleStreams{"dvd_lpcm_dts.vob", {"0xE0 mpeg2video", "0xBD/0xA0 pcm_dvd", "0xBD/0x88 dts"}, 5.00, 0.540},
        SampleStreams{"dvd_spu.vob",
                      {"0xE0 mpeg2video", "0xBD/0x80 ac3", "0xBD/0x20 dvd_subtitle", "0xBD/0x21 dvd_subtitle"},
                      6.02,
                      0.528},
        SampleStreams{"h264_aac_psm.mpg", {"0xE0 h264", "0xC0 aac"}, 6.04, 0.0}),
    [](const ::testing::TestParamInfo<SampleStreams>& info) {
        // GoogleTest allows only letters, digits and underscores in a case name, so "wrap.vob"
        // becomes "wrap_vob".
        std::string name = info.param.file;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

// The facts come from the streams' own headers, not from the offered format
// blocks (whose AC-3 block always says 6 channels and whose profile is 0).
TEST_F(ProbeTest, StreamFactsAreReadFromTheStreamsHeaders)
{
    const CliResult r = Run({"probe", SamplePath("dvd_ac3_mp2.vob"), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    const json& video = j["pins"][0]["stream"];
    EXPECT_EQ(video["codec"], "mpeg2video");
    EXPECT_EQ(video["profile"], "Main");
    EXPECT_EQ(video["level"], 8);
    // The rate is kept as an exact fraction in a string, unlike AvgTimePerFrame, which has to be
    // rounded.
    EXPECT_EQ(video["frame_rate"], "30000/1001");
    EXPECT_EQ(video["width"], 720);
    const json& ac3 = j["pins"][1]["stream"];
    EXPECT_EQ(ac3["sample_rate"], 48000);
    EXPECT_EQ(ac3["channels"], 2);
    EXPECT_EQ(ac3["channel_layout"], "stereo");
    // Bits a second here, against bytes a second in the format block: 192000 / 8 is the 24000 of
    // nAvgBytesPerSec.
    EXPECT_EQ(ac3["bit_rate"], 192000);
    EXPECT_EQ(j["pins"][1]["media_types"][0]["format"]["nChannels"], 2) << "the block and the facts agree";
    const json& mp2 = j["pins"][2]["stream"];
    EXPECT_EQ(mp2["codec"], "mp2");
    EXPECT_EQ(mp2["channel_layout"], "mono");

    const CliResult lpcm = Run({"probe", SamplePath("dvd_lpcm_dts.vob"), "--json"});
    ASSERT_EQ(lpcm.status, 0) << lpcm.err;
    const json lj = json::parse(lpcm.out);
    for (const json& s : lj["unhandled_streams"]) {
        if (s["codec"] == "pcm_dvd") {
            EXPECT_EQ(s["stream"]["sample_rate"], 48000);
            EXPECT_EQ(s["stream"]["channels"], 1);
            EXPECT_EQ(s["stream"]["bits_per_sample"], 16);
        } else if (s["codec"] == "dts") {
            EXPECT_EQ(s["stream"]["channels"], 2);
            EXPECT_EQ(s["stream"]["bit_rate"], 768000);
        }
    }
}

TEST_F(ProbeTest, StreamsWithoutAPinAreListedAndDemuxSaysItDeliversNone)
{
    // With the original pin set only, H.264 and AAC get no pins.
    ASSERT_EQ(Run({"settings", "ExtendedStreams", "0"}).status, 0);
    // The setting written by the run before is still in force here, as it is for the demux run
    // further down. Probe succeeds even though no stream gets a pin; demux on the same file fails.
    const CliResult r = Run({"probe", SamplePath("h264_aac_psm.mpg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("not delivered: 0xE0 h264 High@3.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not delivered: 0xC0 aac LC, 48000 Hz, mono"), std::string::npos) << r.out;
    const CliResult d = Run({"demux", SamplePath("h264_aac_psm.mpg"), "-o", "out"});
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.err.find("delivers none of the streams in it (h264 on 0xE0, aac on 0xC0)"), std::string::npos)
        << d.err;
    // The refusal must come before the output folder is made, so a failed run leaves nothing
    // behind.
    EXPECT_FALSE(fs::exists(Folder() / "out"));
}

// A dvdauthor title whose AC-3 starts 25 s in and whose subtitles start 31 s in:
// the splitter's look further gives both their pins through the file source;
// with the look off, the survey names them as streams without a pin.
TEST_F(ProbeTest, StreamsThatStartLateGetPinsWithinProbeScanBytes)
{
    // The first run uses the default settings and must come before ProbeScanBytes is changed,
    // because a setting lasts for the later runs of the test.
    CliResult r = Run({"probe", SamplePath("dvd_late_sub.vob")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("4 AC3        0xBD/0x80  ac3, 48000 Hz, mono, 32 kbit/s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("5 Subpicture 0xBD/0x20  dvd_subtitle"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not delivered"), std::string::npos) << r.out;

    // Asserted, since with the look still on the checks below would fail for a misleading reason.
    ASSERT_EQ(Run({"settings", "ProbeScanBytes", "0"}).status, 0);
    r = Run({"probe", SamplePath("dvd_late_sub.vob")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 pins"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not delivered: 0xBD/0x80 ac3"), std::string::npos) << r.out;
    // Both numbers are matched as text: they depend on the sample and on how far the survey reads,
    // so a change to either shows up here.
    EXPECT_NE(r.out.find("not delivered: 0xBD/0x20 dvd_subtitle (2 packets in the first 616448 bytes)"),
              std::string::npos)
        << r.out;
}

// The same H.264 sample gets no pins when ExtendedStreams is 0; here no setting is touched, so
// this pins down the default.
TEST_F(ProbeTest, FurtherStreamKindsShowTheirStreamIds)
{
    CliResult r = Run({"probe", SamplePath("h264_aac_psm.mpg")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 Video      0xE0       h264 High@3.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 Audio      0xC0       aac LC, 48000 Hz, mono"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not delivered"), std::string::npos) << r.out;
    r = Run({"probe", SamplePath("dvd_lpcm_dts.vob")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 LPCM       0xBD/0xA0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 DTS        0xBD/0x88"), std::string::npos) << r.out;
}

}  // namespace
// Several files in one run: each is probed in turn, a bad one costs one line on
// stderr and the exit status, never the others' output.
TEST_F(ProbeTest, SeveralFilesEachProbedAndEveryBadOneNamed)
{
    // Two different failures are wanted: this file exists but holds nothing, while missing.vob is
    // never created.
    WriteFile(Folder() / "empty.vob", "");
    const std::string dvd = SamplePath("dvd_ac3_mp2.vob");
    const std::string mpeg1 = SamplePath("mpeg1_sys.mpg");

    // Good and bad files alternate, so the output for mpeg1 shows that the run went on after the
    // first failure.
    CliResult r = Run({"probe", dvd, "missing.vob", mpeg1, "empty.vob"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(dvd + ": MPEG2_PROGRAM"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(mpeg1 + ": MPEG1System"), std::string::npos) << r.out;
    const std::vector<std::string> errors = Lines(r.err);
    // One line for each bad file, in the order of the arguments.
    ASSERT_EQ(errors.size(), 2u) << r.err;
    EXPECT_EQ(errors[0].rfind("mpegsplit: missing.vob: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("mpegsplit: empty.vob: ", 0), 0u) << errors[1];

    // JSON Lines: one object per file, each on its own line, a single file too.
    r = Run({"probe", "--json", dvd, "missing.vob", mpeg1});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    // Three arguments give three lines: the failed file keeps its place in the output, so a reader
    // can match line to argument by position.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const json first = json::parse(lines[0]);
    EXPECT_EQ(first["file"], dvd);
    EXPECT_EQ(first["pins"].size(), 3u);
    const json missing = json::parse(lines[1]);
    EXPECT_EQ(missing["file"], "missing.vob");
    // The code checked below is this macro worked out: failure bit 0x80000000, facility 7 (Win32)
    // shifted left by 16, and error 2, which gives 0x80070002.
    EXPECT_EQ(missing["error"]["hresult"], "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)");
    // The JSON error and the line on stderr tell the same code and meaning.
    EXPECT_EQ(missing["error"]["code"], "0x80070002");
    EXPECT_EQ(missing["error"]["meaning"], "file or key not found");
    EXPECT_NE(r.err.find("(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) 0x80070002: file or key not found)"),
              std::string::npos)
        << r.err;
    // An error object stands in place of the results, so a reader can tell the two kinds of line
    // apart by their keys.
    EXPECT_FALSE(missing.contains("pins"));
    EXPECT_EQ(json::parse(lines[2])["input_subtype"], "MPEG1System");

    // Even when the only file fails, stdout still carries its JSON object; the exit status tells
    // of the failure too.
    r = Run({"probe", "--json", "missing.vob"});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
    EXPECT_TRUE(json::parse(r.out).contains("error"));

    r = Run({"probe", "--json", dvd});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
    // A single file gives a bare object, not an array of one, so the same line-by-line reader
    // serves one file or many.
    EXPECT_TRUE(json::parse(r.out).is_object());
}

}  // namespace cli_test
