// The spool over an input of its own interface that no system provides: the
// contract ISpoolInput states (pieces of any size, the end as a read of no
// bytes, a read failure, Cancel ending a read that waits) is all the spool
// relies on, in every build. Every wait is a handshake on the spool's state.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "host/CSpool.h"

namespace {

// What the test gives the input, and what the input saw.
struct ScriptedState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::vector<BYTE>> pieces;
    bool bEnd = false;
    HRESULT hrFailure = S_OK;
    bool bCancelled = false;

    void Give(std::vector<BYTE> piece)
    {
        std::lock_guard<std::mutex> lock(mutex);
        pieces.push_back(std::move(piece));
        cv.notify_all();
    }
    void End(HRESULT hr = S_OK)
    {
        std::lock_guard<std::mutex> lock(mutex);
        bEnd = true;
        hrFailure = hr;
        cv.notify_all();
    }
};

// Each Read gives one piece (or the part of it that fits) and waits while
// there is none.
class CScriptedInput final : public ISpoolInput {
public:
    explicit CScriptedInput(std::shared_ptr<ScriptedState> pState) : m_pState(std::move(pState)) {}

    HRESULT Read(BYTE* pBuffer, std::size_t cb, std::size_t* pcbRead) override
    {
        *pcbRead = 0;
        std::unique_lock<std::mutex> lock(m_pState->mutex);
        m_pState->cv.wait(lock, [&] { return m_pState->bCancelled || m_pState->bEnd || !m_pState->pieces.empty(); });
        if (m_pState->bCancelled)
            return kSpoolInputCancelled;
        if (m_pState->pieces.empty())
            return m_pState->hrFailure;
        std::vector<BYTE>& piece = m_pState->pieces.front();
        const std::size_t n = std::min(cb, piece.size());
        std::copy(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n), pBuffer);
        piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        if (piece.empty())
            m_pState->pieces.pop_front();
        *pcbRead = n;
        return S_OK;
    }

    void Cancel() override
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        m_pState->bCancelled = true;
        m_pState->cv.notify_all();
    }

private:
    std::shared_ptr<ScriptedState> m_pState;
};

std::vector<BYTE> Counting(std::size_t cb, std::size_t from = 0)
{
    std::vector<BYTE> bytes(cb);
    for (std::size_t i = 0; i < cb; ++i)
        bytes[i] = static_cast<BYTE>((from + i) * 13 + (from + i) / 257);
    return bytes;
}

class SpoolInputTest : public ::testing::Test {
protected:
    void Open(const SpoolLimits& limits = SpoolLimits{})
    {
        m_pSpool = std::make_unique<CSpool>(std::make_unique<CScriptedInput>(m_pState), true, limits);
        ASSERT_EQ(m_pSpool->Start(), S_OK);
    }

    std::shared_ptr<ScriptedState> m_pState = std::make_shared<ScriptedState>();
    std::unique_ptr<CSpool> m_pSpool;
};

TEST_F(SpoolInputTest, PiecesOfAnySizeAreReadAtPositionsAndTheEndIsAReadOfNoBytes)
{
    // A small memory bound: most of the pieces go through the spill file.
    SpoolLimits limits;
    limits.cbMemory = 16 * 1024;
    Open(limits);
    const std::vector<std::size_t> sizes = {1, 4095, 5000, 70000, 3};
    std::vector<BYTE> all;
    for (std::size_t cb : sizes) {
        std::vector<BYTE> piece = Counting(cb, all.size());
        all.insert(all.end(), piece.begin(), piece.end());
        m_pState->Give(std::move(piece));
    }
    m_pState->End();
    std::vector<BYTE> read(all.size() + 100);
    LONG cbRead = 0;
    ASSERT_EQ(m_pSpool->Read(0, static_cast<LONG>(read.size()), read.data(), &cbRead, nullptr), S_OK);
    ASSERT_EQ(cbRead, static_cast<LONG>(all.size()));
    read.resize(all.size());
    EXPECT_EQ(read, all);
    EXPECT_TRUE(m_pSpool->Ended());
    EXPECT_EQ(m_pSpool->ReadFailure(), S_OK);
    EXPECT_GT(m_pSpool->BytesSpilled(), 0u);
    EXPECT_LE(m_pSpool->PeakMemoryHeld(), limits.cbMemory);
}

TEST_F(SpoolInputTest, AReadFailureEndsTheSpoolWithItAfterTheBytesBeforeIt)
{
    Open();
    m_pState->Give(Counting(100));
    m_pState->End(HRESULT_FROM_WIN32(ERROR_READ_FAULT));
    std::vector<BYTE> read(200);
    LONG cbRead = 0;
    EXPECT_EQ(m_pSpool->Read(0, 200, read.data(), &cbRead, nullptr), HRESULT_FROM_WIN32(ERROR_READ_FAULT));
    EXPECT_EQ(cbRead, 100);
    EXPECT_TRUE(m_pSpool->Ended());
    EXPECT_EQ(m_pSpool->ReadFailure(), HRESULT_FROM_WIN32(ERROR_READ_FAULT));
}

TEST_F(SpoolInputTest, TheSpoolsEndCancelsAReadThatWaitsForAWriterThatNeverWrites)
{
    Open();
    m_pState->Give(Counting(10));
    LONGLONG llArrived = 0;
    ASSERT_EQ(m_pSpool->WaitForBytes(10, nullptr, &llArrived), S_OK);
    EXPECT_EQ(llArrived, 10);
    // The input now waits for bytes that never come; the spool's end must not.
    m_pSpool.reset();
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    EXPECT_TRUE(m_pState->bCancelled);
}

}  // namespace
