// demux --follow when the followed file misbehaves or the user gives up: an
// interrupt while the command waits for the file, a file that shrinks or is
// replaced under it, and a start position the file never reaches.
#include <signal.h>

#include <chrono>
#include <thread>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

// A run that should end at once is given this long before it counts as hung.
constexpr std::chrono::seconds kGuard(60);

class FollowTest : public CliTest {
protected:
    // Waits until done() holds or the guard passes; whether it held.
    static bool WaitUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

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
    EXPECT_NE(r.err.find("(HRESULT_FROM_WIN32(ERROR_FILE_INVALID) 0x800703EE)"), std::string::npos) << r.err;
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
    EXPECT_NE(r.err.find("(E_INVALIDARG 0x80070057)"), std::string::npos) << r.err;
    ExpectNoOutput();
}

}  // namespace
}  // namespace cli_test
