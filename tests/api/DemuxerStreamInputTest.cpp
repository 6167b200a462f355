// Demuxer::open over inputs read once, in order: a pipe's descriptor, a FIFO
// named by its path, a caller's read function. Each gives the samples that
// open(path) gives of the same bytes; a regular file's descriptor is read at
// positions as its path is.
#include <mpegsplit/Demuxer.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/PipeWriter.h"
#include "common/ScopedRegistry.h"

namespace {

namespace fs = std::filesystem;
using mpegsplit::Demuxer;

std::string SamplePath(const char* name) { return std::string(MPEGSPLIT_SAMPLES_DIR) + "/" + name; }

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a run delivered, by stream: each sample's size, PTS and key flag, and
// the bytes of them all.
struct Delivered {
    std::map<int, std::vector<std::tuple<std::size_t, std::int64_t, bool>>> samples;
    std::map<int, std::string> bytes;
    bool operator==(const Delivered&) const = default;
};

Delivered RunToEnd(Demuxer& d)
{
    Delivered out;
    while (auto s = d.next()) {
        out.samples[s->stream].emplace_back(s->bytes.size(), s->pts.value_or(-1), s->key_frame);
        out.bytes[s->stream].append(reinterpret_cast<const char*>(s->bytes.data()), s->bytes.size());
    }
    return out;
}

using Writer = testkit::CPipeWriter;

class DemuxerStreamInputTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // A writer whose reader has gone gets EPIPE rather than the signal.
        ::signal(SIGPIPE, SIG_IGN);
        m_bytes = ReadFile(SamplePath(GetParam()));
        ASSERT_FALSE(m_bytes.empty());
        Demuxer d = Demuxer::open(SamplePath(GetParam()));
        m_reference = RunToEnd(d);
        ASSERT_FALSE(m_reference.bytes.empty());
    }

    ScopedRegistry m_registry;
    std::string m_bytes;
    Delivered m_reference;
};

TEST_P(DemuxerStreamInputTest, APipesDescriptorGivesTheSamplesOfThePath)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Writer writer(fds[1], m_bytes);
    Demuxer d = Demuxer::open(fds[0]);
    ::close(fds[0]);  // the Demuxer reads its own duplicate
    EXPECT_TRUE(RunToEnd(d) == m_reference);
}

TEST_P(DemuxerStreamInputTest, APipeNamedByItsPathGivesTheSamplesOfThePath)
{
    // /dev/stdin of a process reading a pipe names it as this does.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Writer writer(fds[1], m_bytes);
    {
        Demuxer d = Demuxer::open("/proc/self/fd/" + std::to_string(fds[0]));
        EXPECT_TRUE(RunToEnd(d) == m_reference);
    }
    ::close(fds[0]);
}

TEST_P(DemuxerStreamInputTest, APipeBeyondTheSpoolsMemoryGivesTheSamplesOfThePath)
{
    // Less memory than the stream: the spool keeps the rest in its spill file.
    mpegsplit::OpenOptions options;
    options.spool_memory = 64 * 1024;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Writer writer(fds[1], m_bytes);
    Demuxer d = Demuxer::open(fds[0], options);
    ::close(fds[0]);
    EXPECT_TRUE(RunToEnd(d) == m_reference);
}

TEST_P(DemuxerStreamInputTest, AFifosPathGivesTheSamplesOfThePath)
{
    const fs::path fifo = fs::path(m_registry.File()).parent_path() / "input.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening either end waits for the other: the writer's thread opens its end.
    std::thread opener([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0)
            Writer(fd, m_bytes);
    });
    try {
        Demuxer d = Demuxer::open(fifo);
        EXPECT_TRUE(RunToEnd(d) == m_reference);
    } catch (...) {
        // The writer's open waits for a reader: one that reads nothing lets it go.
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        opener.join();
        if (fd >= 0)
            ::close(fd);
        throw;
    }
    opener.join();
}

TEST_P(DemuxerStreamInputTest, AReadFunctionGivesTheSamplesOfThePath)
{
    // Odd-sized pieces, so that packs arrive split across reads. The function
    // runs on the Demuxer's thread: what it has given is counted atomically.
    std::atomic<std::size_t> given{0};
    Demuxer d = Demuxer::open([&](std::span<std::byte> into) -> std::size_t {
        const std::size_t at = given.load();
        const std::size_t n = std::min({into.size(), m_bytes.size() - at, std::size_t{3001}});
        std::memcpy(into.data(), m_bytes.data() + at, n);
        given.store(at + n);
        return n;
    });
    EXPECT_TRUE(RunToEnd(d) == m_reference);
    EXPECT_EQ(given.load(), m_bytes.size());
}

TEST_P(DemuxerStreamInputTest, ARegularFilesDescriptorIsReadAsItsPath)
{
    const int fd = ::open(SamplePath(GetParam()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Demuxer d = Demuxer::open(fd);
    ::close(fd);
    EXPECT_EQ(d.file_size(), m_bytes.size());
    EXPECT_TRUE(RunToEnd(d) == m_reference);
}

INSTANTIATE_TEST_SUITE_P(Samples, DemuxerStreamInputTest,
                         ::testing::Values("dvd_ac3_mp2.vob", "mpeg1_sys.mpg", "dvd_lpcm_dts.vob"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

class DemuxerOnceReadInputTest : public ::testing::Test {
protected:
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
    ScopedRegistry m_registry;
};

TEST_F(DemuxerOnceReadInputTest, APipeClosedBeforeAnyByteIsAnEmptyInput)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    auto r = Demuxer::try_open(fds[0]);
    ::close(fds[0]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().name(), "VFW_E_FILE_TOO_SHORT");
    EXPECT_NE(r.error().message().find("the input is empty"), std::string::npos) << r.error().what();
}

TEST_F(DemuxerOnceReadInputTest, SeekingAPipeIsRefused)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Writer writer(fds[1], ReadFile(SamplePath("dvd_ac3_mp2.vob")));
    Demuxer d = Demuxer::open(fds[0]);
    ::close(fds[0]);
    try {
        d.seek(std::chrono::seconds(1));
        ADD_FAILURE() << "the seek was taken";
    } catch (const mpegsplit::Error& e) {
        EXPECT_EQ(e.name(), "E_INVALIDARG");
        EXPECT_NE(e.message().find("cannot seek"), std::string::npos) << e.what();
    }
    RunToEnd(d);  // the writer's end is read to its close
}

TEST_F(DemuxerOnceReadInputTest, AReadFunctionThatThrowsFailsTheRunWithWhatItThrew)
{
    const std::string bytes = ReadFile(SamplePath("dvd_ac3_mp2.vob"));
    const std::size_t half = bytes.size() / 2;
    std::size_t at = 0;
    Demuxer d = Demuxer::open([&](std::span<std::byte> into) -> std::size_t {
        if (at >= half)
            throw std::runtime_error("the connection was reset");
        const std::size_t n = std::min(into.size(), half - at);
        std::memcpy(into.data(), bytes.data() + at, n);
        at += n;
        return n;
    });
    try {
        RunToEnd(d);
        ADD_FAILURE() << "the run ended as if the input had";
    } catch (const mpegsplit::Error& e) {
        EXPECT_EQ(e.name(), "E_FAIL");
        EXPECT_NE(e.message().find("the read function failed: the connection was reset"), std::string::npos)
            << e.what();
    }
}

}  // namespace
