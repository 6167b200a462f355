// demux --pins: each selector word (a stream id, an index, a pin's name, a kind
// of stream) keeps the pins it names, and one that names none is refused.
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

using json = nlohmann::json;

struct PinSelector {
    const char* label;
    const char* sample;
    const char* pins;            // the --pins value
    std::vector<int> kept;       // the kept pins' indexes; empty: refused
    const char* error = nullptr; // part of the refusal's line
};

void PrintTo(const PinSelector& c, std::ostream* os) { *os << c.label << " (--pins " << c.pins << ")"; }

class PinSelectorTest : public CliTest, public ::testing::WithParamInterface<PinSelector> {};

TEST_P(PinSelectorTest, KeepsThePinsTheWordsName)
{
    const PinSelector& c = GetParam();
    const CliResult r = Run({"demux", SamplePath(c.sample), "-o", "out", "-q", "--pins", c.pins});
    if (c.kept.empty()) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Folder() / "out"));
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const json manifest = json::parse(ReadFile(Folder() / "out/manifest.json"));
    std::vector<int> kept;
    for (const json& pin : manifest["pins"])
        kept.push_back(pin["index"].get<int>());
    EXPECT_EQ(kept, c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinSelectorTest,
    ::testing::Values(
        // A kind keeps every pin of it, whatever the splitter names the pins.
        PinSelector{"AudioKindKeepsAc3AndMpegAudio", "dvd_ac3_mp2.vob", "audio", {2, 3}},
        PinSelector{"KindInAnyCase", "dvd_ac3_mp2.vob", "AUDIO", {2, 3}},
        PinSelector{"AudioKindKeepsLpcmAndDts", "dvd_lpcm_dts.vob", "audio", {2, 3}},
        PinSelector{"AudioKindOnAFileOfAc3Alone", "ac3_44k_448k.vob", "audio", {1}},
        PinSelector{"VideoKind", "dvd_ac3_mp2.vob", "video", {1}},
        PinSelector{"SubtitleKindKeepsEverySubpicture", "dvd_spu.vob", "subtitle", {3, 4}},
        PinSelector{"DataKindKeepsTheNavigationPackets", "dvd_target.vob", "data", {1}},
        PinSelector{"KindsTogether", "dvd_late_sub.vob", "video,subtitle", {2, 5}},
        // The pin's name as the splitter spells it names that pin alone.
        PinSelector{"ExactNameIsThatPin", "dvd_ac3_mp2.vob", "Audio", {3}},
        PinSelector{"NameInAnyCase", "dvd_ac3_mp2.vob", "ac3", {2}},
        PinSelector{"Index", "dvd_spu.vob", "2", {2}},
        PinSelector{"StreamId", "dvd_spu.vob", "0xbd/0x21", {3}},
        PinSelector{"KindIndexAndStreamIdTogether", "dvd_spu.vob", "subtitle,1,0x80", {1, 2, 3, 4}},
        PinSelector{"KindWithoutAPin", "dvd_ac3_mp2.vob", "subtitle", {},
                    "no subtitle pin (the pins are 1 Video, 2 AC3, 3 Audio)"},
        PinSelector{"UnknownName", "dvd_ac3_mp2.vob", "Subtitles", {}, "no pin Subtitles"}),
    [](const ::testing::TestParamInfo<PinSelector>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace cli_test
