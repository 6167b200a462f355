// The stream file writer of the demux command: every byte reaches the file in
// order whatever the sizes of the samples, a write failure is returned for the
// sample that meets it and for every one after it, and the buffers of many
// sinks stay within their shared budget.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/CFileSource.h"
#include "mpegsplit/Demuxer.h"
#include "tools/CStreamFileSink.h"

namespace fs = std::filesystem;

namespace {

class StreamFileSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = fs::temp_directory_path() /
                   ("sinktest-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::string Path(const std::string& name) const { return (m_folder / name).string(); }

    fs::path m_folder;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes that differ from one position to the next, so that a byte out of
// place shows.
std::vector<std::byte> Pattern(std::size_t cb, unsigned salt)
{
    std::vector<std::byte> bytes(cb);
    unsigned v = salt * 2654435761u + 1;
    for (std::byte& b : bytes) {
        v = v * 1103515245u + 12345u;
        b = static_cast<std::byte>(v >> 23);
    }
    return bytes;
}

mpegsplit::Sample SampleOf(const std::vector<std::byte>& bytes)
{
    mpegsplit::Sample sample;
    sample.bytes = bytes;
    return sample;
}

// Sample sizes around the buffer's steps: small ones that fill it many
// times over, one that ends it exactly, ones larger than any buffer.
TEST_F(StreamFileSinkTest, EveryByteReachesTheFileInOrder)
{
    const std::vector<std::size_t> sizes = {1, 2028, 2028, CStreamFileSink::kFirstBuffer - 4057, 1, 0, 5000,
                                            CStreamFileSink::kMaxBuffer + 17, 3, 2 * CStreamFileSink::kMaxBuffer,
                                            65536, 184, 2028};
    CStreamFileSink sink;
    std::string failed;
    ASSERT_EQ(sink.Open(Path("stream.bin"), std::string(), &failed), S_OK) << failed;
    std::string expected;
    for (unsigned round = 0; round < 40; ++round) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::vector<std::byte> bytes = Pattern(sizes[i], round * 100 + static_cast<unsigned>(i));
            ASSERT_EQ(sink.Write(SampleOf(bytes)), S_OK);
            expected.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
    }
    std::string reason;
    ASSERT_EQ(sink.Close(&failed, &reason), S_OK) << failed << ": " << reason;
    const std::string written = ReadFile(Path("stream.bin"));
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
    EXPECT_EQ(sink.Stats().cbBytes, expected.size());
}

// A device that is always full: the sample whose bytes meet the failure gets
// it (not a later one), every sample after it too, and Close names the file
// and the system's reason.
TEST_F(StreamFileSinkTest, WriteFailureIsReturnedForTheSampleThatMeetsIt)
{
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    CStreamFileSink sink;
    std::string failed;
    ASSERT_EQ(sink.Open("/dev/full", std::string(), &failed), S_OK) << failed;
    const std::vector<std::byte> bytes = Pattern(1000, 1);
    // The first buffer takes kFirstBuffer bytes; the sample that fills it
    // is the one whose bytes are written.
    const std::size_t cFit = CStreamFileSink::kFirstBuffer / bytes.size();
    for (std::size_t i = 0; i < cFit; ++i)
        ASSERT_EQ(sink.Write(SampleOf(bytes)), S_OK) << "sample " << i;
    const HRESULT hrFull = HResultFromErrno(ENOSPC);
    EXPECT_EQ(sink.Write(SampleOf(bytes)), hrFull);
    EXPECT_EQ(sink.Write(SampleOf(bytes)), hrFull);
    EXPECT_EQ(sink.Stats().cSamples, cFit);
    std::string reason;
    EXPECT_EQ(sink.Close(&failed, &reason), hrFull);
    EXPECT_EQ(failed, "/dev/full");
    EXPECT_EQ(reason, std::strerror(ENOSPC));
}

// Closing writes out what the buffer holds; a failure then is Close's.
TEST_F(StreamFileSinkTest, FailureOfTheLastBytesIsReportedByClose)
{
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    CStreamFileSink sink;
    std::string failed;
    ASSERT_EQ(sink.Open("/dev/full", std::string(), &failed), S_OK) << failed;
    const std::vector<std::byte> bytes = Pattern(100, 2);
    ASSERT_EQ(sink.Write(SampleOf(bytes)), S_OK);
    std::string reason;
    EXPECT_EQ(sink.Close(&failed, &reason), HResultFromErrno(ENOSPC));
    EXPECT_EQ(failed, "/dev/full");
}

// Dozens of streams that each fill their buffers many times: the buffers
// grow, but all of them together stay within the budget, and closing gives
// it back.
TEST_F(StreamFileSinkTest, BuffersOfManySinksStayWithinTheBudget)
{
    const std::size_t cBefore = CStreamFileSink::BufferBytes();
    constexpr int kSinks = 34;
    std::vector<std::unique_ptr<CStreamFileSink>> sinks;
    std::string failed;
    for (int i = 0; i < kSinks; ++i) {
        sinks.push_back(std::make_unique<CStreamFileSink>());
        ASSERT_EQ(sinks.back()->Open(Path("s" + std::to_string(i)), std::string(), &failed), S_OK) << failed;
    }
    const std::vector<std::byte> bytes = Pattern(2028, 3);
    std::size_t cbPeak = 0;
    for (int round = 0; round < 1500; ++round) {
        for (auto& pSink : sinks)
            ASSERT_EQ(pSink->Write(SampleOf(bytes)), S_OK);
        cbPeak = std::max(cbPeak, CStreamFileSink::BufferBytes() - cBefore);
    }
    EXPECT_GT(cbPeak, kSinks * CStreamFileSink::kFirstBuffer) << "no buffer grew";
    EXPECT_LE(cbPeak, std::max<std::size_t>(CStreamFileSink::kBufferBudget, kSinks * CStreamFileSink::kFirstBuffer));
    std::string reason;
    for (int i = 0; i < kSinks; ++i) {
        ASSERT_EQ(sinks[static_cast<std::size_t>(i)]->Close(&failed, &reason), S_OK) << failed << ": " << reason;
        EXPECT_EQ(fs::file_size(Path("s" + std::to_string(i))), 1500u * bytes.size());
    }
    EXPECT_EQ(CStreamFileSink::BufferBytes(), cBefore);
}

}  // namespace
