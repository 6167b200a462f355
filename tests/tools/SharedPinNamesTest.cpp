// File names of demux's output: a pin whose name another pin shares carries its
// stream id, spelled as --pins spells it, and that id selects the same bytes;
// pins with names of their own keep "N-Name".
#include <cctype>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

using json = nlohmann::json;

struct NamesCase {
    const char* sample;
    std::vector<std::string> files;  // written with --raw, manifest.json apart, sorted
    // For each file that carries an id: the --pins word it comes from.
    std::vector<std::pair<std::string, std::string>> idFiles;
};

class SharedPinNames : public CliTest, public testing::WithParamInterface<NamesCase> {};

TEST_P(SharedPinNames, SharedNamesCarryTheStreamIdThatSelectsThem)
{
    const NamesCase& c = GetParam();
    CliResult r = Run({"demux", SamplePath(c.sample), "-o", "all", "-q", "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected = c.files;
    expected.push_back("manifest.json");
    EXPECT_EQ(FolderEntries(Folder() / "all"), expected);
    // The manifest names the files as they are.
    const json m = json::parse(ReadFile(Folder() / "all" / "manifest.json"));
    std::vector<std::string> listed;
    for (const json& pin : m["pins"])
        listed.push_back(pin["file"].get<std::string>());
    EXPECT_EQ(listed, c.files);
    // The id in a name is the stream in the file: --pins with it writes the same bytes.
    for (std::size_t i = 0; i < c.idFiles.size(); ++i) {
        const auto& [file, word] = c.idFiles[i];
        const std::string folder = "one" + std::to_string(i);
        r = Run({"demux", SamplePath(c.sample), "-o", folder, "-q", "--raw", "--pins", word});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(FolderEntries(Folder() / folder), (std::vector<std::string>{file, "manifest.json"})) << word;
        EXPECT_EQ(ReadFile(Folder() / folder / file), ReadFile(Folder() / "all" / file)) << word;
        EXPECT_FALSE(ReadFile(Folder() / "all" / file).empty()) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, SharedPinNames,
    testing::Values(
        // 0x21 is met first: pin 3 carries it, pin 4 carries 0x20.
        NamesCase{"dvd_spu.vob",
                  {"1-Video.m2v", "2-AC3.ac3", "3-Subpicture-0xBD-0x21.sup", "4-Subpicture-0xBD-0x20.sup"},
                  {{"3-Subpicture-0xBD-0x21.sup", "0xBD/0x21"}, {"4-Subpicture-0xBD-0x20.sup", "0xbd/0x20"}}},
        NamesCase{"dvd_ac3_mp2.vob", {"1-Video.m2v", "2-AC3.ac3", "3-Audio.mp2"}, {}}),
    [](const testing::TestParamInfo<NamesCase>& info) {
        std::string name = info.param.sample;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

}  // namespace
}  // namespace cli_test
