// The spool of an input read once: what arrives is read at positions, a read of
// bytes not yet written waits for them, the end is the writer's close, memory
// stays within its bound (the rest in the spill file), what was released cannot
// be read again, and a pipe's writer is held back rather than read without end.
// Every wait here is a handshake on the spool's own state, never a sleep.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "host/CSpool.h"

namespace {

std::vector<BYTE> Counting(std::size_t cb)
{
    std::vector<BYTE> bytes(cb);
    for (std::size_t i = 0; i < cb; ++i)
        bytes[i] = static_cast<BYTE>(i * 7 + i / 251);
    return bytes;
}

bool WriteAll(int fd, const BYTE* p, std::size_t cb)
{
    while (cb > 0) {
        const ssize_t n = ::write(fd, p, cb);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        cb -= static_cast<std::size_t>(n);
    }
    return true;
}

// A pipe whose read end the spool takes; the test writes the other end.
class SpoolTest : public ::testing::Test {
protected:
    void Open(bool bWriterWaits, const SpoolLimits& limits)
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        m_writeFd = fds[1];
        m_pSpool = std::make_unique<CSpool>(fds[0], bWriterWaits, limits);
        ASSERT_EQ(m_pSpool->Start(), S_OK);
    }
    void CloseWriter()
    {
        if (m_writeFd >= 0)
            ::close(m_writeFd);
        m_writeFd = -1;
    }
    void TearDown() override
    {
        CloseWriter();
        m_pSpool.reset();
    }
    // Waits (on the spool's own condition) until the input has ended.
    LONGLONG WaitForEnd()
    {
        LONGLONG llArrived = 0;
        EXPECT_EQ(m_pSpool->WaitForBytes(LONGLONG{1} << 62, nullptr, &llArrived), S_OK);
        EXPECT_TRUE(m_pSpool->Ended());
        return llArrived;
    }

    int m_writeFd = -1;
    std::unique_ptr<CSpool> m_pSpool;
};

TEST_F(SpoolTest, ReadsWhatArrivesAtPositionsAndEndsAtTheWritersClose)
{
    Open(true, SpoolLimits{});
    const std::vector<BYTE> bytes = Counting(100000);
    ASSERT_TRUE(WriteAll(m_writeFd, bytes.data(), bytes.size()));
    CloseWriter();
    EXPECT_EQ(WaitForEnd(), 100000);
    std::vector<BYTE> got(5000);
    LONG cbRead = 0;
    ASSERT_EQ(m_pSpool->Read(40000, 5000, got.data(), &cbRead, nullptr), S_OK);
    ASSERT_EQ(cbRead, 5000);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 40000));
    // Before releasing starts, every byte is kept: the probe reads from the start again.
    ASSERT_EQ(m_pSpool->Read(0, 5000, got.data(), &cbRead, nullptr), S_OK);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
    // A read across the end gives what there is.
    ASSERT_EQ(m_pSpool->Read(98000, 5000, got.data(), &cbRead, nullptr), S_OK);
    EXPECT_EQ(cbRead, 2000);
}

// The writer comes in steps; each read waits until its bytes are written.
TEST_F(SpoolTest, SlowWriterIsWaitedForStepByStep)
{
    Open(true, SpoolLimits{});
    const std::vector<BYTE> bytes = Counting(16 * 4096);
    std::vector<BYTE> got(bytes.size());
    std::atomic<int> cDone{0};
    std::atomic<bool> bOk{true};
    std::thread reader([&] {
        for (int k = 0; k < 16; ++k) {
            LONG cbRead = 0;
            const HRESULT hr = m_pSpool->Read(k * 4096, 4096, got.data() + k * 4096, &cbRead, nullptr);
            if (hr != S_OK || cbRead != 4096)
                bOk = false;
            cDone = k + 1;
        }
    });
    for (int k = 0; k < 16; ++k) {
        // The read of step k is waiting before its bytes are written.
        while (!m_pSpool->ReaderWaiting())
            std::this_thread::yield();
        EXPECT_EQ(cDone.load(), k);
        ASSERT_TRUE(WriteAll(m_writeFd, bytes.data() + k * 4096, 4096));
        while (cDone.load() == k)
            std::this_thread::yield();
    }
    reader.join();
    EXPECT_TRUE(bOk);
    EXPECT_EQ(got, bytes);
}

TEST_F(SpoolTest, WaitingReadEndsWhenItsCheckFails)
{
    Open(true, SpoolLimits{});
    std::atomic<bool> bStop{false};
    HRESULT hr = S_OK;
    std::thread reader([&] {
        BYTE b[16];
        LONG cbRead = 0;
        hr = m_pSpool->Read(0, 16, b, &cbRead, [&] { return bStop ? VFW_E_WRONG_STATE : S_OK; });
    });
    while (!m_pSpool->ReaderWaiting())
        std::this_thread::yield();
    bStop = true;
    reader.join();
    EXPECT_EQ(hr, VFW_E_WRONG_STATE);
}

TEST_F(SpoolTest, WriterThatClosesEarlyEndsTheWaitWithWhatThereIs)
{
    Open(true, SpoolLimits{});
    const std::vector<BYTE> bytes = Counting(10);
    ASSERT_TRUE(WriteAll(m_writeFd, bytes.data(), bytes.size()));
    CloseWriter();
    BYTE got[100];
    LONG cbRead = 0;
    EXPECT_EQ(m_pSpool->Read(0, 100, got, &cbRead, nullptr), S_OK);
    EXPECT_EQ(cbRead, 10);
    EXPECT_TRUE(m_pSpool->Ended());
    EXPECT_EQ(m_pSpool->Read(10, 100, got, &cbRead, nullptr), S_OK);
    EXPECT_EQ(cbRead, 0);
}

// A small memory bound and no ahead bound (a device is always drained): what
// does not fit in memory goes to the spill file and reads back the same.
TEST_F(SpoolTest, SpillsBeyondItsMemoryBoundAndReadsBackTheSame)
{
    SpoolLimits limits;
    limits.cbMemory = 16 * 1024;
    Open(false, limits);
    const std::vector<BYTE> bytes = Counting(300000);
    std::thread writer([&] {
        WriteAll(m_writeFd, bytes.data(), bytes.size());
        CloseWriter();
    });
    EXPECT_EQ(WaitForEnd(), 300000);
    writer.join();
    EXPECT_LE(m_pSpool->PeakMemoryHeld(), limits.cbMemory);
    EXPECT_GE(m_pSpool->BytesSpilled(), 300000u - limits.cbMemory);
    std::vector<BYTE> got(bytes.size());
    LONG cbRead = 0;
    ASSERT_EQ(m_pSpool->ReadArrived(0, static_cast<LONG>(got.size()), got.data(), &cbRead), S_OK);
    ASSERT_EQ(cbRead, 300000);
    EXPECT_EQ(got, bytes);
}

// Once releasing has started, a read far behind the furthest one is refused
// (the input cannot be read there again), while one inside the window behind works.
TEST_F(SpoolTest, ReadBehindTheReleasedBytesIsRefused)
{
    SpoolLimits limits;
    limits.cbMemory = 64 * 1024;  // 16 KiB chunks
    limits.cbBehind = 16 * 1024;
    Open(false, limits);
    const std::vector<BYTE> bytes = Counting(400000);
    std::thread writer([&] {
        WriteAll(m_writeFd, bytes.data(), bytes.size());
        CloseWriter();
    });
    m_pSpool->StartReleasing();
    std::vector<BYTE> got(8192);
    LONG cbRead = 0;
    for (LONGLONG at = 0; at < 400000; at += 8192)
        ASSERT_EQ(m_pSpool->Read(at, 8192, got.data(), &cbRead, nullptr), S_OK);
    writer.join();
    EXPECT_GT(m_pSpool->Base(), 0);
    EXPECT_EQ(m_pSpool->Read(0, 100, got.data(), &cbRead, nullptr), kSpoolReadBehind);
    EXPECT_EQ(cbRead, 0);
    EXPECT_EQ(m_pSpool->ReadArrived(0, 100, got.data(), &cbRead), kSpoolReadBehind);
    ASSERT_EQ(m_pSpool->Read(400000 - 10000, 100, got.data(), &cbRead, nullptr), S_OK);
    EXPECT_EQ(cbRead, 100);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, bytes.begin() + 390000));
    // Released chunks left memory.
    EXPECT_LE(m_pSpool->MemoryHeld(), limits.cbMemory);
}

// The probe reads far ahead before the run begins; the run then reads from the
// start again, which must still be there.
TEST_F(SpoolTest, ProbeReadsFarAheadKeepTheStartForTheRun)
{
    SpoolLimits limits;
    limits.cbMemory = 1 << 20;
    limits.cbBehind = 16 * 1024;
    Open(false, limits);
    const std::vector<BYTE> bytes = Counting(900000);
    ASSERT_TRUE(WriteAll(m_writeFd, bytes.data(), bytes.size()));
    CloseWriter();
    EXPECT_EQ(WaitForEnd(), 900000);
    std::vector<BYTE> got(4096);
    LONG cbRead = 0;
    ASSERT_EQ(m_pSpool->Read(890000, 4096, got.data(), &cbRead, nullptr), S_OK);
    m_pSpool->StartReleasing();
    ASSERT_EQ(m_pSpool->Read(0, 4096, got.data(), &cbRead, nullptr), S_OK);
    ASSERT_EQ(cbRead, 4096);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
}

// A pipe's writer is not read without end while nobody reads the spool: the
// reader thread stops once it is the ahead bound past the furthest read, and
// goes on as the reads move.
TEST_F(SpoolTest, PipeIsReadAheadOnlyAsFarAsItsBound)
{
    SpoolLimits limits;
    limits.cbMemory = 1 << 20;  // 256 KiB chunks
    limits.cbAhead = 64 * 1024;
    limits.cbBehind = 0;
    Open(true, limits);
    const std::size_t cbChunk = 256 * 1024;
    const std::vector<BYTE> bytes = Counting(4 << 20);
    std::thread writer([&] {
        WriteAll(m_writeFd, bytes.data(), bytes.size());
        CloseWriter();
    });
    m_pSpool->StartReleasing();
    std::vector<BYTE> got(16384);
    for (LONGLONG at = 0; at < static_cast<LONGLONG>(bytes.size()); at += 16384) {
        // At most one read of the input (a chunk's room) past the bound.
        EXPECT_LE(m_pSpool->Arrived(), at + static_cast<LONGLONG>(limits.cbAhead + cbChunk));
        LONG cbRead = 0;
        ASSERT_EQ(m_pSpool->Read(at, 16384, got.data(), &cbRead, nullptr), S_OK);
        ASSERT_EQ(cbRead, 16384);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + at));
    }
    writer.join();
    EXPECT_EQ(m_pSpool->BytesSpilled(), 0u);
    EXPECT_LE(m_pSpool->PeakMemoryHeld(), 3 * cbChunk);
}

// The spool stops with its reader thread blocked on a writer that never writes.
TEST_F(SpoolTest, StopsWhileItsReaderWaitsForTheWriter)
{
    Open(true, SpoolLimits{});
    m_pSpool.reset();
    SUCCEED();
}

}  // namespace
