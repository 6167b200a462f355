// The output folder of demux: what --force may replace and what it must leave
// alone, and the temporary folders killed runs leave behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

// Every file below a folder with its bytes' digest, to see that nothing changed.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Keys are relative to the root, so the same tree gives equal maps whenever it is taken.
        const std::string name = fs::relative(entry.path(), root).string();
        // The test looks at the first character of the whole relative path, so a top-level dot
        // folder is left out together with everything below it, while a dot file inside an
        // ordinary folder stays in.
        if (name[0] == '.')
            continue;  // the harness's own stdout and stderr files
        // The link check has to come first: is_regular_file follows links, so a link to a file
        // would otherwise be recorded by its target's digest, and swapping the link for a copy
        // would go unseen.
        files[name] = entry.is_symlink()            ? "link to " + fs::read_symlink(entry.path()).string()
                      : entry.is_regular_file()     ? Md5Of(ReadFile(entry.path()))
                                                    : std::string("folder");
    }
    return files;
}

// One run that --force must refuse: prepare changes the folder, the run starts in runIn with input
// and output, and reason is a text its error line must contain.
struct ForceCase {
    const char* name;
    void (*prepare)(const fs::path& root);  // after movie.vob and the earlier run's "old"
    const char* runIn;                       // working folder, relative to the test's
    const char* input;                       // as given, relative to the working folder
    const char* output;                      // relative to the test's folder, given absolute
    const char* reason;
};

void PrintTo(const ForceCase& c, std::ostream* os) { *os << c.name; }

const ForceCase kRefused[] = {
    {"InputInTheFolder",
     [](const fs::path& root) {
         fs::create_directory(root / "m");
         fs::copy_file(root / "movie.vob", root / "m/movie.vob");
     },
     "", "m/movie.vob", "m", "holds the input file"},
    {"InputFurtherBelow",
     [](const fs::path& root) {
         fs::create_directories(root / "m/deep");
         fs::copy_file(root / "movie.vob", root / "m/deep/movie.vob");
     },
     "", "m/deep/movie.vob", "m", "holds the input file"},
    {"InputLinkedInTheFolder",
     [](const fs::path& root) {
         fs::create_directory(root / "m");
         // The link's target is resolved from the link's own folder, so it reaches movie.vob in
         // the root. The data lies outside m, yet replacing m would take away the path the user
         // gave.
         fs::create_symlink("../movie.vob", root / "m/movie.vob");
     },
     "", "m/movie.vob", "m", "holds the input file"},
    // The input under the name of a file the earlier run wrote.
    {"InputHardLinkedAsAStreamFile",
     [](const fs::path& root) {
         // The old name must go first, since create_hard_link fails on an existing one. The input
         // is then given as movie.vob, outside the output folder, so comparing paths cannot show
         // the clash; both names share one file.
         fs::remove(root / "old/2-Audio.mp2");
         fs::create_hard_link(root / "movie.vob", root / "old/2-Audio.mp2");
     },
     "", "movie.vob", "old", "holds the input file (as 2-Audio.mp2)"},
    {"CurrentFolder", [](const fs::path&) {}, "old", "../movie.vob", "old", "is the current folder"},
    {"AncestorOfTheCurrentFolder", [](const fs::path& root) { fs::create_directory(root / "old/deep"); },
     "old/deep", "../../movie.vob", "old", "is the current folder or holds it"},
    {"NoManifest",
     [](const fs::path& root) {
         fs::create_directory(root / "busy");
         WriteFile(root / "busy/keep.txt", "mine");
     },
     "", "movie.vob", "busy", "no earlier run wrote it"},
    {"ManifestOfSomethingElse",
     [](const fs::path& root) {
         fs::create_directory(root / "busy");
         WriteFile(root / "busy/manifest.json", "{\"name\": \"my project\"}");
     },
     "", "movie.vob", "busy", "not one an earlier run wrote"},
    {"FileTheEarlierRunDidNotWrite", [](const fs::path& root) { WriteFile(root / "old/notes.txt", "mine"); }, "",
     "movie.vob", "old", "holds notes.txt, which no earlier run wrote"},
    {"FolderTheEarlierRunDidNotWrite", [](const fs::path& root) { fs::create_directory(root / "old/extra"); }, "",
     "movie.vob", "old", "holds extra, which no earlier run wrote"},
    // A manifest anyone can write, or an older version wrote: an object with
    // pins, no program and run id. The user's file it names stays.
    {"ManifestWithoutProgramAndRun",
     [](const fs::path& root) {
         fs::create_directory(root / "busy");
         WriteFile(root / "busy/manifest.json", "{\"pins\":[{\"file\":\"in.vob\"}]}");
         WriteFile(root / "busy/in.vob", "the user's own");
     },
     "", "movie.vob", "busy", "it names no program and run id"},
    {"ManifestWhoseSizesDoNotMatch",
     [](const fs::path& root) {
         fs::create_directory(root / "busy");
         WriteFile(root / "busy/manifest.json",
                   "{\"program\":\"mpegsplit\",\"run_id\":\"1\",\"pins\":[{\"file\":\"in.vob\",\"file_bytes\":3}]}");
         WriteFile(root / "busy/in.vob", "the user's own");
     },
     "", "movie.vob", "busy", "holds in.vob, which is not the size its manifest gives (3 bytes)"},
    {"StreamFileChangedSinceTheRun",
     [](const fs::path& root) { std::ofstream(root / "old/1-Video.m1v", std::ios::app) << "edited"; }, "",
     "movie.vob", "old", "holds 1-Video.m1v, which is not the size its manifest gives"},
    // Removing a name with a second link would not remove the file, but the
    // name is not one the run made as it is.
    {"StreamFileLinkedElsewhere",
     [](const fs::path& root) { fs::create_hard_link(root / "old/1-Video.m1v", root / "kept.m1v"); }, "",
     "movie.vob", "old", "holds 1-Video.m1v, which no earlier run wrote"},
    {"ManifestIsALink",
     [](const fs::path& root) {
         fs::rename(root / "old/manifest.json", root / "manifest.json");
         fs::create_symlink("../manifest.json", root / "old/manifest.json");
     },
     "", "movie.vob", "old", "its manifest.json is not a plain file of yours"},
    // An empty folder the user made read-only is not one to replace.
    {"EmptyReadOnlyFolder",
     [](const fs::path& root) {
         fs::create_directory(root / "ro");
         fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::owner_exec);
     },
     "", "movie.vob", "ro", "the output folder is read-only; refusing to replace it"},
};

class ForceRefusedTest : public CliTest, public ::testing::WithParamInterface<ForceCase> {};

TEST_P(ForceRefusedTest, NothingIsRemovedAndTheReasonIsOneLine)
{
    const ForceCase& c = GetParam();
    fs::copy_file(SamplePath("dvd_target.vob"), Folder() / "movie.vob");
    ASSERT_EQ(Run({"demux", SamplePath("mpeg1_sys.mpg"), "-o", "old", "-q"}).status, 0);
    c.prepare(Folder());
    const auto before = Snapshot(Folder());

    RunIn(c.runIn);
    const CliResult r = Run({"demux", c.input, "-o", (Folder() / c.output).string(), "-q", "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" (E_ACCESSDENIED 0x80070005:"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(Folder()), before);
    for (const std::string& name : FolderEntries(Folder()))
        EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ForceRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<ForceCase>& info) { return info.param.name; });

TEST_F(CliTest, ForceReplacesAnEarlierRunsFolderWhole)
{
    ASSERT_EQ(Run({"demux", SamplePath("dvd_ac3_mp2.vob"), "-o", "out", "-q", "--index"}).status, 0);
    // Seven entries against the three of the next run: if that run only wrote over the folder,
    // files of this one would remain and the exact list below would fail.
    ASSERT_EQ(FolderEntries(Folder() / "out").size(), 7u);
    const CliResult r = Run({"demux", SamplePath("mpeg1_sys.mpg"), "-o", "out", "-q", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(FolderEntries(Folder() / "out"),
              (std::vector<std::string>{"1-Video.m1v", "2-Audio.mp2", "manifest.json"}));
    EXPECT_EQ(FolderEntries(Folder()), std::vector<std::string>{"out"});
}

// A run killed before it could clean up leaves its temporary folder with its
// run marker: the next run into the same place removes it. A folder that only
// has the name of one (any program, or the user, can make it) is left alone,
// with a line saying why; those of running processes and of other outputs are
// not touched and not mentioned.
TEST_F(CliTest, TemporaryFoldersOfKilledRunsAreRemovedByTheNextRunWhenProvablyTheirs)
{
    // Terabytes of zeros (a sparse file) after the streams keep the killed run
    // reading long after its first index rows are written.
    WriteFile(Folder() / "big.vob", ReadFile(SamplePath("dvd_ac3_mp2.vob")));
    fs::resize_file(Folder() / "big.vob", std::uintmax_t{1} << 40);
    const pid_t killed = Start({"demux", "big.vob", "-o", "out", "--index", "-q"});
    auto killedPartial = [&]() -> fs::path {
        for (const std::string& name : FolderEntries(Folder()))
            if (name.rfind(".out.partial-" + std::to_string(killed) + "-", 0) == 0)
                return Folder() / name;
        return fs::path();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (!(!killedPartial().empty() && fs::file_size(killedPartial() / "1-Video.csv", ec) > 0 && !ec) &&
           std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    kill(killed, SIGKILL);
    Wait(killed);
    const fs::path partial = killedPartial();
    ASSERT_FALSE(partial.empty());
    ASSERT_TRUE(fs::exists(partial / "1-Video.csv"));

    // A process id that no process has any more: a child that has ended.
    const pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string madeByHand = ".out.partial-" + std::to_string(dead) + "-0";
    const std::string asideByHand = madeByHand + ".old";
    const std::string live = ".out.partial-" + std::to_string(getpid()) + "-0";
    const std::string other = ".other.partial-" + std::to_string(dead) + "-0";
    for (const std::string& name : {madeByHand, asideByHand, live, other}) {
        fs::create_directory(Folder() / name);
        WriteFile(Folder() / name / "1-Video.m1v", "the user's own");
    }

    const CliResult r = Run({"demux", SamplePath("mpeg1_sys.mpg"), "-o", "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(partial));
    for (const std::string& name : {madeByHand, asideByHand, live, other})
        EXPECT_TRUE(fs::exists(Folder() / name / "1-Video.m1v")) << name;
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_NE(r.err.find("mpegsplit: warning: " + madeByHand + ": left alone: it has no run marker"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("mpegsplit: warning: " + asideByHand + ": left alone: no earlier run wrote it"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace cli_test
