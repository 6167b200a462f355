// demux output paths: a path the command cannot use is refused at once with
// one line and its result code; the temporary folder is the one the run made
// to the end (one swapped for a link is never committed); a stream written to
// a pipe whose reader went away says so at a terminal.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

struct PathCase {
    const char* name;
    const char* output;
    int status;
    const char* said;  // the line, after "mpegsplit: "
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const PathCase kUnusable[] = {
    {"Root", "/", 1, "/: is the root folder, not a usable output folder name (E_INVALIDARG 0x80070057:"},
    {"RootTwice", "//", 1, "//: is the root folder, not a usable output folder name (E_INVALIDARG 0x80070057:"},
    {"RootDot", "/.", 1, "/.: not a usable output folder name (it must end in a folder's own name) (E_INVALIDARG"},
    {"Dot", ".", 1, ".: not a usable output folder name"},
    {"DotDot", "out/..", 1, "out/..: not a usable output folder name"},
    {"MissingParent", "missing/out", 1,
     "missing/out: cannot open the folder it goes in (missing): No such file or directory "
     "(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) 0x80070002:"},
    {"ParentIsAFile", "movie.vob/out", 1,
     "movie.vob/out: cannot open the folder it goes in (movie.vob): Not a directory "
     "(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) 0x80070003:"},
    {"IsAFile", "movie.vob", 1, "movie.vob: exists and is not a folder (E_ACCESSDENIED 0x80070005:"},
    {"Empty", "", 2, "-o: the output folder name is empty"},
};

class UnusableOutputTest : public CliTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(UnusableOutputTest, IsRefusedAtOnceWithOneLine)
{
    const PathCase& c = GetParam();
    fs::copy_file(SamplePath("mpeg1_sys.mpg"), Folder() / "movie.vob");
    const auto before = FolderEntries(Folder());
    const CliResult r = Wait(Start({"demux", "movie.vob", "-o", c.output, "-q"}), kGuard);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind(std::string("mpegsplit: ") + c.said, 0), 0u) << r.err;
    EXPECT_EQ(FolderEntries(Folder()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusableOutputTest, ::testing::ValuesIn(kUnusable),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// The temporary folder swapped for a link to another folder while the run
// writes: nothing goes through the link, and the link is not committed. The
// run follows a file, so that it writes until the test interrupts it, which
// ends a followed run as a normal end that commits.
TEST_F(CliTest, TemporaryFolderSwappedForALinkIsNotCommitted)
{
    WriteFile(Folder() / "growing.vob", ReadFile(SamplePath("dvd_ac3_mp2.vob")));
    const pid_t pid = Start({"demux", "growing.vob", "--follow", "--idle", "100000", "-o", "out", "--index", "-q"});
    fs::path partial;
    ASSERT_TRUE(WaitUntil([&] {
        for (const std::string& name : FolderEntries(Folder())) {
            std::error_code ec;
            if (name.rfind(".out.partial-", 0) == 0 && fs::file_size(Folder() / name / "1-Video.csv", ec) > 0 && !ec) {
                partial = Folder() / name;
                return true;
            }
        }
        return false;
    }));
    fs::create_directory(Folder() / "target");
    fs::rename(partial, Folder() / "moved");
    fs::create_directory_symlink("target", partial);
    kill(pid, SIGINT);
    const CliResult r = Wait(pid, kGuard);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("was moved or replaced while the run wrote it; nothing was committed"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(HRESULT_FROM_WIN32(ERROR_FILE_INVALID) 0x800703EE:"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(Folder() / "out")));
    EXPECT_TRUE(FolderEntries(Folder() / "target").empty());
}

// -o - into a pipe whose reader has gone: the run ends by SIGPIPE, as any
// program in a pipeline does (status 141), and at a terminal says why first.
TEST_F(CliTest, ClosedStandardOutputSaysSoAtATerminal)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    close(pipeFds[0]);  // no reader, from the start
    const std::string sample = SamplePath("dvd_ac3_mp2.vob");
    const char* argv[] = {MPEGSPLIT_CLI, "demux", sample.c_str(), "--pins", "Video", "-o", "-", "-q", nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int fdTerminal = open(terminal.c_str(), O_RDWR);
        const int fdIn = open("/dev/null", O_RDONLY);
        if (fdTerminal < 0 || fdIn < 0 || dup2(pipeFds[1], 1) < 0 || dup2(fdTerminal, 2) < 0 || dup2(fdIn, 0) < 0)
            _exit(127);
        execv(MPEGSPLIT_CLI, const_cast<char* const*>(argv));
        _exit(127);
    }
    close(pipeFds[1]);
    // What the run writes to the terminal, until its last holder closes it.
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(master, buffer, sizeof(buffer))) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    EXPECT_NE(said.find("mpegsplit: standard output: output closed"), std::string::npos) << said;
}

}  // namespace
}  // namespace cli_test
