// File and registry names that are not UTF-8: the command keeps them as bytes
// and writes them into JSON with every bad byte escaped as \udcXX, never aborting.
#include <nlohmann/json.hpp>

#include "tools/CliTestSupport.h"
#include "tools/JsonText.h"

namespace cli_test {
namespace {

struct EscapeCase {
    const char* name;
    std::string bytes;
    std::string json;  // the value as JsonDump writes it, quotes included
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

const EscapeCase kEscapes[] = {
    {"Ascii", "movie.vob", "\"movie.vob\""},
    {"Utf8KeptAsIs", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC\""},
    {"Latin1Byte", "caf\xE9.vob", "\"caf\\udce9.vob\""},
    {"LoneContinuationBytes", "\x80\xBF", "\"\\udc80\\udcbf\""},
    {"OverlongSlash", "\xC0\xAF", "\"\\udcc0\\udcaf\""},
    {"EncodedSurrogate", "\xED\xA0\x80", "\"\\udced\\udca0\\udc80\""},
    {"AboveTheLastCodePoint", "\xF4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
    {"TruncatedAtTheEnd", "a\xE2\x82", "\"a\\udce2\\udc82\""},
    {"BadByteThenGoodSequence", "\xFF\xC3\xA9", "\"\\udcff\xC3\xA9\""},
    // The noncharacter the escaping uses inside is the input's own here.
    {"NoncharacterFdd0", "x\xEF\xB7\x90" "41", "\"x\\ufdd041\""},
    {"JsonSpecials", "a\"b\\c\n", "\"a\\\"b\\\\c\\n\""},
};

class JsonBytesTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonBytesTest, EveryByteIsKept)
{
    const EscapeCase& c = GetParam();
    EXPECT_EQ(JsonDump(nlohmann::ordered_json(JsonBytes(c.bytes)), -1), c.json);
}

INSTANTIATE_TEST_SUITE_P(Names, JsonBytesTest, ::testing::ValuesIn(kEscapes),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

TEST(JsonBytesTest, ByteEscapesCanBeReadBackByAStrictParser)
{
    const std::string text = JsonDump(nlohmann::ordered_json{{"file", JsonBytes("a\xFF")}});
    EXPECT_FALSE(nlohmann::json::accept(text));  // a lone surrogate
    const nlohmann::json j = nlohmann::json::parse(JsonWithoutByteEscapes(text));
    EXPECT_EQ(j["file"], "a\xEF\xBF\xBD");
}

// A name in Latin-1, as older systems and copied discs still make them.
const std::string kLatin1Name = "Vid\xE9o \xFF";

TEST_F(CliTest, ProbeAndDemuxTakeAFileNameThatIsNotUtf8)
{
    fs::copy_file(SamplePath("mpeg1_sys.mpg"), Folder() / (kLatin1Name + ".mpg"));

    const CliResult probe = Run({"probe", kLatin1Name + ".mpg", "--json"});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("\"file\":\"Vid\\udce9o \\udcff.mpg\""), std::string::npos) << probe.out;

    const CliResult demux = Run({"demux", kLatin1Name + ".mpg", "-q", "--index"});
    ASSERT_EQ(demux.status, 0) << demux.err;
    const fs::path out = Folder() / (kLatin1Name + ".streams");
    const std::string manifest = ReadFile(out / "manifest.json");
    EXPECT_NE(manifest.find("\"file\": \"Vid\\udce9o \\udcff.mpg\""), std::string::npos) << manifest;
    EXPECT_EQ(FolderEntries(out).size(), 5u);
    for (const std::string& name : FolderEntries(Folder()))
        EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;

    // The manifest of that run makes the folder one --force may replace.
    const CliResult again = Run({"demux", kLatin1Name + ".mpg", "-q", "--force"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(FolderEntries(out), (std::vector<std::string>{"1-Video.m1v", "2-Audio.mp2", "manifest.json"}));
}

TEST_F(CliTest, FiltersJsonTakesARegistryPathThatIsNotUtf8)
{
    setenv("MPEGSPLIT_REGISTRY", (Folder() / (kLatin1Name + ".reg")).c_str(), 1);
    ASSERT_EQ(Run({"register"}).status, 0);
    const CliResult r = Run({"filters", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Vid\\udce9o \\udcff.reg\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"Morvane Kestrel MPEG Splitter\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace cli_test
