// demux without --follow over a file that shrinks or is replaced while it is
// read: the run fails with the reason and commits nothing, as a followed run
// does, instead of reporting the part it read as the whole file.
#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

struct ChangeCase {
    const char* name;
    void (*change)(const fs::path& file);
    const char* said;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

const ChangeCase kChanges[] = {
    {"Shrinks", [](const fs::path& file) { fs::resize_file(file, 1000); }, "the file shrank while it was read"},
    {"ShrinksToNothing", [](const fs::path& file) { fs::resize_file(file, 0); }, "the file shrank while it was read"},
};

class ShrinkingInputTest : public CliTest, public ::testing::WithParamInterface<ChangeCase> {
protected:
    // True once the run into "big.streams" has written its first index rows.
    bool DeliveredSome() const
    {
        for (const std::string& name : FolderEntries(Folder())) {
            std::error_code ec;
            if (name.rfind(".big.streams.partial-", 0) == 0 && fs::file_size(Folder() / name / "1-Video.csv", ec) > 0 &&
                !ec)
                return true;
        }
        return false;
    }
};

// Terabytes of zeros (a sparse file) after the streams keep the run reading
// long after the first samples are written, so the change comes mid-run.
TEST_P(ShrinkingInputTest, PlainRunFailsWithTheReasonAndCommitsNothing)
{
    const ChangeCase& c = GetParam();
    WriteFile(Folder() / "big.vob", ReadFile(SamplePath("dvd_ac3_mp2.vob")));
    std::error_code ec;
    fs::resize_file(Folder() / "big.vob", std::uintmax_t{1} << 40, ec);
    ASSERT_FALSE(ec) << ec.message();
    const pid_t pid = Start({"demux", "big.vob", "--index", "-q"});
    ASSERT_TRUE(WaitUntil([&] { return DeliveredSome(); }));
    c.change(Folder() / "big.vob");
    const CliResult r = Wait(pid, kGuard);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(HRESULT_FROM_WIN32(ERROR_FILE_INVALID) 0x800703EE:"), std::string::npos) << r.err;
    for (const std::string& name : FolderEntries(Folder()))
        EXPECT_EQ(name.find(".streams"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ShrinkingInputTest, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// A file replaced by a rename is still read whole through the descriptor, but
// it is no longer the file the user named: the run says so when it meets the
// end. The one stream goes to a pipe the test holds full, so the run waits
// while the file is replaced.
TEST_F(CliTest, PlainRunOverAReplacedFileFailsAtTheEnd)
{
    WriteFile(Folder() / "movie.vob", ReadFile(SamplePath("dvd_ac3_mp2.vob")));
    const fs::path fifo = Folder() / "out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    StdoutTo(fifo);
    const pid_t pid = Start({"demux", "movie.vob", "--pins", "Video", "-o", "-", "-q"});
    const int cbPipe = fcntl(fd, F_GETPIPE_SZ);
    EXPECT_TRUE(WaitUntil([&] {
        int cbHeld = 0;
        return ioctl(fd, FIONREAD, &cbHeld) == 0 && cbHeld >= cbPipe;
    }));
    fs::copy_file(SamplePath("dvd_target.vob"), Folder() / "other.vob");
    fs::rename(Folder() / "other.vob", Folder() / "movie.vob");
    // Drains the pipe until the run closes it.
    fcntl(fd, F_SETFL, 0);
    char buffer[65536];
    while (read(fd, buffer, sizeof(buffer)) > 0) {
    }
    close(fd);
    const CliResult r = Wait(pid, kGuard);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("the file was replaced or removed while it was read"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(HRESULT_FROM_WIN32(ERROR_FILE_INVALID) 0x800703EE:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace cli_test
