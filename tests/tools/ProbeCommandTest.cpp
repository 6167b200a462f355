// mpegsplit probe: the pins in enumeration order with every offered type and the
// decoded format fields, as JSON and as short text.
#include <nlohmann/json.hpp>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

using json = nlohmann::json;

class ProbeTest : public CliTest {};

TEST_F(ProbeTest, JsonListsPinsTypesAndFormatFields)
{
    const CliResult r = Run({"probe", SamplePath("dvd_ac3_mp2.vob"), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["file"], SamplePath("dvd_ac3_mp2.vob"));
    EXPECT_EQ(j["input_subtype"], "MPEG2_PROGRAM");
    EXPECT_EQ(j["probe_result"], "S_OK");
    ASSERT_EQ(j["pins"].size(), 3u);
    const char* names[] = {"Video", "AC3", "Audio"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(j["pins"][i]["index"], i + 1);
        EXPECT_EQ(j["pins"][i]["name"], names[i]);
    }

    // Video: its three types in the order offered, all with the same block.
    const json& video = j["pins"][0]["media_types"];
    ASSERT_EQ(video.size(), 3u);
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
    EXPECT_EQ(v["AvgTimePerFrame"], 333667);
    EXPECT_EQ(v["rcSource"]["right"], 720);
    EXPECT_EQ(v["dwPictAspectRatioX"], 4);
    EXPECT_EQ(v["cbSequenceHeader"], 12);
    EXPECT_EQ(v["dwSequenceHeader"].get<std::string>().substr(0, 8), "000001b3");

    const json& ac3 = j["pins"][1]["media_types"][0];
    EXPECT_EQ(ac3["subtype"], "DOLBY_AC3");
    EXPECT_EQ(ac3["formattype"], "WaveFormatEx");
    EXPECT_EQ(ac3["format"]["wFormatTag"], 0x2000);
    EXPECT_EQ(ac3["format"]["nChannels"], 6);
    EXPECT_EQ(ac3["format"]["extraBytes"], "0100000000");

    const json& audio = j["pins"][2]["media_types"];
    ASSERT_EQ(audio.size(), 4u);
    EXPECT_EQ(audio[0]["subtype"], "MPEG1Payload");
    const json& a = audio[0]["format"];
    EXPECT_EQ(a["nSamplesPerSec"], 48000);
    EXPECT_EQ(a["nChannels"], 1);
    EXPECT_EQ(a["fwHeadLayer"], 2);
    EXPECT_EQ(a["dwHeadBitrate"], 192000);
    EXPECT_EQ(a["nBlockAlign"], 576);
}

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
    EXPECT_EQ(video["format"]["bSequenceHeader"].get<std::string>().substr(0, 8), "000001b3");
    EXPECT_EQ(j["pins"][1]["media_types"][0]["format"]["nSamplesPerSec"], 44100);
}

TEST_F(ProbeTest, TextHasALinePerPinAndPerType)
{
    const CliResult r = Run({"probe", SamplePath("dvd_target.vob")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u + 3u + 1u + 3u + 2u) << r.out;
    EXPECT_NE(lines[0].find("MPEG2_PROGRAM"), std::string::npos);
    EXPECT_NE(lines[0].find("3 pins"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("  1 Private_2", 0), 0u) << lines[1];
    EXPECT_NE(lines[2].find("MPEG2_PES/GUID_NULL/GUID_NULL"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3].rfind("  2 Video", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find("720x576, 25 fps"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("Video/MPEG2_VIDEO/MPEG2Video"), std::string::npos) << lines[4];
}

}  // namespace
}  // namespace cli_test
