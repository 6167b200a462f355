// The output folder of demux: what --force may replace and what it must leave
// alone, and the temporary folders killed runs leave behind.
#include <sys/wait.h>
#include <unistd.h>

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

// The cases fall into three groups: the output folder holds the input, it is or contains the
// working folder, or it has content that no earlier run is known to have written.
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
         // Valid JSON under the right file name, so the refusal has to rest on what the manifest
         // says and not on its presence.
         WriteFile(root / "busy/manifest.json", "{\"name\": \"my project\"}");
     },
     "", "movie.vob", "busy", "not one an earlier run wrote"},
    {"FileTheEarlierRunDidNotWrite", [](const fs::path& root) { WriteFile(root / "old/notes.txt", "mine"); }, "",
     "movie.vob", "old", "holds notes.txt, which no earlier run wrote"},
    {"FolderTheEarlierRunDidNotWrite", [](const fs::path& root) { fs::create_directory(root / "old/extra"); }, "",
     "movie.vob", "old", "holds extra, which no earlier run wrote"},
};

class ForceRefusedTest : public CliTest, public ::testing::WithParamInterface<ForceCase> {};

TEST_P(ForceRefusedTest, NothingIsRemovedAndTheReasonIsOneLine)
{
    const ForceCase& c = GetParam();
    fs::copy_file(SamplePath("dvd_target.vob"), Folder() / "movie.vob");
    // This run writes the folder "old" that several prepare functions then alter, so it must come
    // before them and before RunIn changes what the relative name "old" refers to.
    ASSERT_EQ(Run({"demux", SamplePath("mpeg1_sys.mpg"), "-o", "old", "-q"}).status, 0);
    c.prepare(Folder());
    // Taken after prepare, so that only changes made by the refused run can show up as a
    // difference.
    const auto before = Snapshot(Folder());

    RunIn(c.runIn);
    // The output is absolute because runIn moves the working folder: from old/deep, a plain "old"
    // would mean old/deep/old.
    const CliResult r = Run({"demux", c.input, "-o", (Folder() / c.output).string(), "-q", "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(Folder()), before);
    // Snapshot leaves out top-level names that begin with a dot, as the temporary folders' names
    // do, so the comparison above cannot show one left behind.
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

TEST_F(CliTest, TemporaryFoldersOfKilledRunsAreRemovedByTheNextRun)
{
    // A process id that no process has any more: a child that has ended.
    const pid_t dead = fork();
    // The child leaves through _exit so that it neither runs the test program's exit handlers nor
    // flushes output buffers copied from the parent.
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    // Until it is waited for, an ended child still holds its process id as a zombie and could pass
    // for a running process.
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string stale = ".out.partial-" + std::to_string(dead) + "-0";
    const std::string staleAside = stale + ".old";
    // This id belongs to the test program itself, which is alive throughout the run below, so the
    // folder counts as one in use.
    const std::string live = ".out.partial-" + std::to_string(getpid()) + "-0";
    // The id is dead here too, but the name is for output "other", so a run writing "out" has to
    // leave it.
    const std::string other = ".other.partial-" + std::to_string(dead) + "-0";
    for (const std::string& name : {stale, staleAside, live, other}) {
        fs::create_directory(Folder() / name);
        WriteFile(Folder() / name / "1-Video.m1v", "partial");
    }

    const CliResult r = Run({"demux", SamplePath("mpeg1_sys.mpg"), "-o", "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(Folder() / stale));
    EXPECT_FALSE(fs::exists(Folder() / staleAside));
    EXPECT_TRUE(fs::exists(Folder() / live / "1-Video.m1v"));   // its process runs
    EXPECT_TRUE(fs::exists(Folder() / other / "1-Video.m1v"));  // another output's
}

}  // namespace
}  // namespace cli_test
