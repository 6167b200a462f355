// demux --follow when the followed file misbehaves or the user gives up: an
// interrupt while the command waits for the file, one while it writes the
// streams (which ends following as a normal end), a second one, a file that
// shrinks or is replaced under it, and a start position the file never
// reaches; and an interrupt of a run that does not follow.
#include <signal.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

using json = nlohmann::json;

class FollowTest : public CliTest {
protected:
    // The temporary output folder of a run into "growing.streams", once made.
    fs::path PartialFolder() const
    {
        for (const std::string& name : FolderEntries(Folder()))
            if (name.rfind(".growing.streams.partial-", 0) == 0)
                return Folder() / name;
        return fs::path();
    }

    // True once the run has delivered a good part of the file: its video index
    // has had its first buffer written.
    bool DeliveredSome() const
    {
        const fs::path partial = PartialFolder();
        std::error_code ec;
        return !partial.empty() && fs::file_size(partial / "1-Video.csv", ec) > 0 && !ec;
    }

    void ExpectNoOutput()
    {
        for (const std::string& name : FolderEntries(Folder()))
            EXPECT_EQ(name.find(".streams"), std::string::npos) << name;
    }
};

struct InterruptCase {
    const char* name;
    std::size_t cbWritten;  // of the sample, before the writer stalls
    int signo;
    const char* said;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

const InterruptCase kInterrupts[] = {
    // Too little for the first pack header to be looked for yet.
    {"WhileWaitingForTheStart", 1000, SIGTERM, "interrupted by SIGTERM"},
    // Enough to start, too little for the splitter's probe of the streams.
    {"WhileTheProbeWaitsForBytes", 100000, SIGINT, "interrupted by SIGINT"},
};

class FollowInterruptTest : public FollowTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(FollowInterruptTest, EndsAtOnceWithoutOutput)
{
    const InterruptCase& c = GetParam();
    WriteFile(Folder() / "growing.vob", ReadFile(SamplePath("dvd_ac3_mp2.vob")).substr(0, c.cbWritten));
    const pid_t pid = Start({"demux", "growing.vob", "--follow", "--idle", "100000", "-q"});
    // The temporary folder is made after the command has begun to catch signals.
    ASSERT_TRUE(WaitUntil([&] { return !PartialFolder().empty(); }));
    kill(pid, c.signo);
    const CliResult r = Wait(pid, kGuard);
    EXPECT_EQ(r.status, 128 + c.signo) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    ExpectNoOutput();
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowInterruptTest, ::testing::ValuesIn(kInterrupts),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// Whether the process still catches the signal: a handler installed with
// SA_RESETHAND is dropped as it is entered, so this turns false once the
// handler has run.
bool Catches(pid_t pid, int signo)
{
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1;
    return false;
}

struct KeepCase {
    const char* name;
    int signo;
    const char* signal;
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

const KeepCase kKeeps[] = {{"Sigint", SIGINT, "SIGINT"}, {"Sigterm", SIGTERM, "SIGTERM"}};

class FollowKeepTest : public FollowTest, public ::testing::WithParamInterface<KeepCase> {};

// Ctrl-C is how a user stops following a recording: the run ends as a normal
// end with what it delivered (each stream a prefix of the whole file's), and
// the manifest says how it ended. It once removed everything written.
TEST_P(FollowKeepTest, InterruptWhileWritingKeepsTheFolderAndSaysSo)
{
    const KeepCase& c = GetParam();
    ASSERT_EQ(Run({"demux", SamplePath("dvd_ac3_mp2.vob"), "-o", "whole", "-q"}).status, 0);
    WriteFile(Folder() / "growing.vob", ReadFile(SamplePath("dvd_ac3_mp2.vob")).substr(0, 800000));
    const pid_t pid = Start({"demux", "growing.vob", "--follow", "--idle", "100000", "--index", "-q"});
    ASSERT_TRUE(WaitUntil([&] { return DeliveredSome(); }));
    kill(pid, c.signo);
    const CliResult r = Wait(pid, kGuard);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(PartialFolder().empty());
    const fs::path out = Folder() / "growing.streams";
    const json m = json::parse(ReadFile(out / "manifest.json"));
    EXPECT_EQ(m["end"], "interrupted");
    EXPECT_EQ(m["signal"], c.signal);
    ASSERT_EQ(m["pins"].size(), 3u);
    for (const json& pin : m["pins"]) {
        const std::string file = pin["file"].get<std::string>();
        const std::string part = ReadFile(out / file);
        const std::string whole = ReadFile(Folder() / "whole" / file);
        EXPECT_GT(part.size(), 0u) << file;
        EXPECT_LT(part.size(), whole.size()) << file;
        EXPECT_EQ(whole.substr(0, part.size()), part) << file;
        EXPECT_EQ(pin["bytes"].get<std::size_t>(), part.size()) << file;
        const std::size_t rows = Lines(ReadFile(out / pin["index_file"].get<std::string>())).size();
        EXPECT_EQ(rows, pin["samples"].get<std::size_t>() + 1) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowKeepTest, ::testing::ValuesIn(kKeeps),
                         [](const ::testing::TestParamInfo<KeepCase>& info) { return info.param.name; });

// A run that ends normally says so too.
TEST_F(FollowTest, ManifestSaysARunThatWasNotInterruptedIsComplete)
{
    ASSERT_EQ(Run({"demux", SamplePath("dvd_ac3_mp2.vob"), "-o", "whole", "-q"}).status, 0);
    const json m = json::parse(ReadFile(Folder() / "whole/manifest.json"));
    EXPECT_EQ(m["end"], "complete");
    EXPECT_TRUE(m["signal"].is_null());
    ASSERT_EQ(Run({"demux", SamplePath("dvd_ac3_mp2.vob"), "-o", "part", "-q", "--to", "1"}).status, 0);
    EXPECT_EQ(json::parse(ReadFile(Folder() / "part/manifest.json"))["end"], "end_time");
}

// A second interrupt kills at once, even while the first one's orderly end
// cannot finish: here the one stream goes to a pipe that nobody reads.
TEST_F(FollowTest, SecondInterruptKills)
{
    WriteFile(Folder() / "growing.vob", ReadFile(SamplePath("dvd_ac3_mp2.vob")));
    const fs::path fifo = Folder() / "out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    StdoutTo(fifo);
    const pid_t pid =
        Start({"demux", "growing.vob", "--follow", "--idle", "100000", "--pins", "Video", "-o", "-", "-q"});
    // A full pipe: the stream's writer waits, and so must the end of the run.
    const int cbPipe = fcntl(fd, F_GETPIPE_SZ);
    EXPECT_TRUE(WaitUntil([&] {
        int cbHeld = 0;
        return ioctl(fd, FIONREAD, &cbHeld) == 0 && cbHeld >= cbPipe;
    }));
    kill(pid, SIGINT);
    EXPECT_TRUE(WaitUntil([&] { return !Catches(pid, SIGINT); }));
    kill(pid, SIGINT);
    const CliResult r = Wait(pid, kGuard);
    close(fd);
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.err, "") << "killed by the signal, not ended in order";
}

// Without --follow an interrupt ends the run as a failure and removes what it
// wrote. Terabytes of zeros (a sparse file) after the streams keep the run
// reading long after the first samples are written.
TEST_F(FollowTest, InterruptWithoutFollowRemovesThePartialOutput)
{
    WriteFile(Folder() / "growing.vob", ReadFile(SamplePath("dvd_ac3_mp2.vob")));
    std::error_code ec;
    fs::resize_file(Folder() / "growing.vob", std::uintmax_t{1} << 40, ec);
    ASSERT_FALSE(ec) << ec.message();
    const pid_t pid = Start({"demux", "growing.vob", "--index", "-q"});
    ASSERT_TRUE(WaitUntil([&] { return DeliveredSome(); }));
    kill(pid, SIGINT);
    const CliResult r = Wait(pid, kGuard);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("interrupted by SIGINT"), std::string::npos) << r.err;
    ExpectNoOutput();
}

struct ChangeCase {
    const char* name;
    void (*change)(const fs::path& file);
    const char* said;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

const ChangeCase kChanges[] = {
    {"Shrinks", [](const fs::path& file) { fs::resize_file(file, 1000); }, "the file shrank while it was followed"},
    {"ReplacedByRename",
     [](const fs::path& file) {
         const fs::path other = file.parent_path() / "other.vob";
         fs::copy_file(SamplePath("dvd_target.vob"), other);
         fs::rename(other, file);
     },
     "the file was replaced or removed while it was followed"},
    {"Removed", [](const fs::path& file) { fs::remove(file); },
     "the file was replaced or removed while it was followed"},
};

class FollowChangeTest : public FollowTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(FollowChangeTest, EndsWithTheReasonInsteadOfSplicing)
{
    const ChangeCase& c = GetParam();
    WriteFile(Folder() / "growing.vob", ReadFile(SamplePath("dvd_ac3_mp2.vob")));
    const pid_t pid = Start({"demux", "growing.vob", "--follow", "--idle", "100000", "--index", "-q"});
    ASSERT_TRUE(WaitUntil([&] { return DeliveredSome(); }));
    c.change(Folder() / "growing.vob");
    const CliResult r = Wait(pid, kGuard);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(HRESULT_FROM_WIN32(ERROR_FILE_INVALID) 0x800703EE: the file was changed from outside"), std::string::npos) << r.err;
    ExpectNoOutput();
}

INSTANTIATE_TEST_SUITE_P(Cases, FollowChangeTest, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// The file stops growing before the start position: the run ends once the idle
// time has passed with "beyond the end", not by the watchdog ("no progress").
TEST_F(FollowTest, SeekBeyondTheEndOfAFileThatStopsGrowingEndsAtOnce)
{
    WriteFile(Folder() / "growing.vob", ReadFile(SamplePath("dvd_ac3_mp2.vob")));
    const CliResult r = Wait(Start({"demux", "growing.vob", "--follow", "--idle", "1", "--seek", "1000", "-q"}), kGuard);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("--seek is beyond the end of the stream (about "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(E_INVALIDARG 0x80070057: one or more arguments are invalid)"), std::string::npos) << r.err;
    ExpectNoOutput();
}

}  // namespace
}  // namespace cli_test
