// The command's edges, one case each: options on either side of FILE,
// --version, a single stream to standard output, input that cannot be read at
// positions, settings that say what the splitter does with them, a damaged
// registry file named with its line, no lock file left behind, and bytes_read
// counting what the run read.
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "tests/tools/CliTestSupport.h"

namespace {

using namespace cli_test;
using json = nlohmann::json;

// One row of the table: setup prepares the folder, args go to the command, and the remaining
// fields judge the result. The callbacks get the folder as a parameter because the table is built
// before a test's folder exists.
struct EdgeCase {
    const char* name;
    std::function<void(const fs::path& folder)> setup;  // may be null
    std::vector<std::string> args;                       // "@SAMPLE" is the DVD sample's path
    int status;
    // Must not be null, since it goes straight to std::string::find; "" is found at position 0 of
    // any output, so it passes.
    const char* out;  // a part of stdout ("" for none to check)
    // nullptr is the strict choice here, whereas "" would accept any stderr.
    const char* err;  // a part of stderr; nullptr: stderr must be empty
    std::function<void(const fs::path& folder, const CliResult& r)> check;  // may be null
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EdgeCase; a failing case is then printed by name.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

const std::string kSample = SamplePath("dvd_ac3_mp2.vob");

// Compares the full listing, so an extra file fails as much as a missing one. FolderEntries sorts,
// so entries must be given in sorted order; a folder that does not exist lists as empty.
void ExpectOnly(const fs::path& folder, const std::vector<std::string>& entries)
{
    EXPECT_EQ(FolderEntries(folder), entries);
}

const EdgeCase kEdgeCases[] = {
    {"PinsBeforeFile", nullptr, {"demux", "--pins", "Video", "@SAMPLE", "-o", "out", "-q"}, 0, "", nullptr,
     [](const fs::path& f, const CliResult&) { ExpectOnly(f / "out", {"1-Video.m2v", "manifest.json"}); }},
    {"PinsWithEqualsBeforeFile", nullptr, {"demux", "--pins=Audio,AC3", "@SAMPLE", "-o", "out", "-q"}, 0, "", nullptr,
     [](const fs::path& f, const CliResult&) {
         // Selected pins keep their own numbers: with Video left out, the files still start at 2.
         ExpectOnly(f / "out", {"2-AC3.ac3", "3-Audio.mp2", "manifest.json"});
     }},
    {"RepeatedPinsAfterFile", nullptr, {"demux", "@SAMPLE", "-q", "--pins", "1", "--pins", "3", "-o", "out"}, 0, "",
     nullptr,
     [](const fs::path& f, const CliResult&) {
         // Repeated --pins options add up; if the last one won, 1-Video.m2v would be absent.
         ExpectOnly(f / "out", {"1-Video.m2v", "3-Audio.mp2", "manifest.json"});
     }},
    {"Version", nullptr, {"--version"}, 0, "mpegsplit 0.1.0 (source ", nullptr,
     [](const fs::path&, const CliResult& r) {
         EXPECT_NE(r.out.find(", built with "), std::string::npos) << r.out;
         EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
     }},
    {"OneStreamToStandardOutput", nullptr, {"demux", "@SAMPLE", "--pins", "Audio", "-o", "-"}, 0, "",
     "3 Audio", [](const fs::path& f, const CliResult& r) {
         // Size and digest cover the whole of stdout, so one stray message byte among the stream's
         // bytes fails the case; the "3 Audio" report is expected on stderr.
         EXPECT_EQ(r.out.size(), 240192u);
         EXPECT_EQ(Md5Of(r.out), "a5803cfd4744e839fdcbc68f36502daa");
         // "-" must not be taken as the name of an output folder.
         EXPECT_FALSE(fs::exists(f / "-"));
     }},
    {"SeveralStreamsToStandardOutputRefused", nullptr, {"demux", "@SAMPLE", "-o", "-"}, 2, "",
     "-o - writes one stream to standard output, not 3; choose it with --pins",
     [](const fs::path& f, const CliResult&) { EXPECT_FALSE(fs::exists(f / "-")); }},
    {"StandardInputThatIsAnEmptyDevice", nullptr, {"probe", "-"}, 1, "",
     "-: the input is empty (its writer closed it before any byte)", nullptr},
    {"SettingSaysWhatTheSplitterDoes", nullptr, {"settings", "InitParseData_2", "256"}, 0,
     "InitParseData_2  256 (0x00000100): program-stream probe reads of 256 KiB", nullptr, nullptr},
    {"HandWrittenValueOutOfRangeIsShownAsIgnored",
     [](const fs::path& f) {
         // This is the path SetUp puts in MPEGSPLIT_REGISTRY, so the command reads this file.
         WriteFile(f / "registry.reg", "Windows Registry Editor Version 5.00\n\n"
                                       "[HKEY_LOCAL_MACHINE\\Software\\Morvane\\mrvMPEGSplitter]\n"
                                       "\"InitParseData_1\"=dword:00000000\n");
     },
     {"settings", "InitParseData_1"}, 0,
     "InitParseData_1  0 (0x00000000): outside 1 to 16384: ignored, system-stream probe reads of 4 KiB", nullptr,
     nullptr},
    {"DamagedRegistryNamedWithItsLine",
     [](const fs::path& f) { WriteFile(f / "registry.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL\n"); },
     {"probe", "@SAMPLE"}, 1, "", "registry.reg:3: ",
     [](const fs::path&, const CliResult& r) {
         EXPECT_NE(r.err.find("ERROR_REGISTRY_CORRUPT"), std::string::npos) << r.err;
         EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
     }},
    {"NoLockFileLeftBehind", nullptr, {"settings", "PushSourceFlags", "4"}, 0, "PushSourceFlags  4 (0x00000004)",
     nullptr, [](const fs::path& f, const CliResult&) { EXPECT_FALSE(fs::exists(f / "registry.reg.lock")); }},
    {"BytesReadIsWhatTheRunRead", nullptr, {"demux", "@SAMPLE", "-o", "out", "-q"}, 0, "", nullptr,
     [](const fs::path& f, const CliResult&) {
         // If the run wrote no manifest, ReadFile returns an empty string and parse throws, which
         // googletest reports as a failure.
         const json manifest = json::parse(ReadFile(f / "out/manifest.json"));
         EXPECT_EQ(manifest["bytes_read"].get<unsigned long long>(), fs::file_size(kSample));
     }},
};

class CommandEdgesTest : public CliTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(CommandEdgesTest, BehavesAsTheUserExpects)
{
    const EdgeCase& c = GetParam();
    // Has to come before Run, which reads what it writes; a null entry is an empty std::function,
    // and calling that would throw.
    if (c.setup)
        c.setup(Folder());
    std::vector<std::string> args;
    // Only an argument equal to the placeholder is replaced, not one that merely contains it.
    for (const std::string& a : c.args)
        args.push_back(a == "@SAMPLE" ? kSample : a);
    // The child's stdin is /dev/null, which is what the case probing "-" relies on.
    const CliResult r = Run(args);
    // EXPECT rather than ASSERT, so a wrong status still lets the output checks below add their
    // details.
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (c.err)
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    else
        EXPECT_EQ(r.err, "");
    if (c.check)
        c.check(Folder(), r);
}

// The row's name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CommandEdgesTest, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
