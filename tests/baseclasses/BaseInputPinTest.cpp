/*
 * Checks when an input pin accepts samples, how flushing and deactivation reset it, how batches
 * are delivered and who holds its allocator. A scripted pin runs the base class's Receive check
 * first and then answers from a list, so a test can choose where a batch stops. The fixture's
 * filter supplies the state that the check reads, and ForceState sets it without going through
 * Pause or Run. The last test calls the same check from a second thread while the state changes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/TestFilter.h"
#include "baseclasses/CBaseInputPin.h"
#include "baseclasses/CMediaSample.h"
#include "baseclasses/CMemAllocator.h"

using namespace testkit;

namespace {

// An input pin whose Receive answers from a script after the base check, and
// records the samples it was given.
class CScriptedInputPin : public CBaseInputPin {
public:
    // The pin shares the filter's own lock.
    explicit CScriptedInputPin(CTestFilter* pFilter)
        : CBaseInputPin(L"CScriptedInputPin", pFilter, pFilter->Lock(), nullptr, L"In")
    {
    }
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    // A sample the base check refuses is not recorded and uses up no script entry. Otherwise the
    // nth recorded sample gets the nth result, and samples past the end of the script get S_OK.
    HRESULT Receive(IMediaSample* pSample) override
    {
        const HRESULT hr = CBaseInputPin::Receive(pSample);
        if (hr != S_OK)
            return hr;
        // Kept without a reference, as the pointers are only compared and the samples outlive the
        // calls.
        m_Received.push_back(pSample);
        const std::size_t i = m_Received.size() - 1;
        return i < m_Script.size() ? m_Script[i] : S_OK;
    }
    void SetRunTimeError() { m_bRunTimeError = TRUE; }
    // Hands out the pin's pointer without adding a reference, so the caller must not release it.
    IMemAllocator* Allocator() const { return m_pAllocator; }

    std::vector<HRESULT> m_Script;
    std::vector<IMediaSample*> m_Received;
};

class BaseInputPinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pFilter = new CTestFilter;
        m_pPin = m_pFilter->Add(new CScriptedInputPin(m_pFilter));
    }
    // The filter owns the pin added to it, so releasing the filter is enough.
    void TearDown() override { m_pFilter->Release(); }

    CTestFilter* m_pFilter = nullptr;
    CScriptedInputPin* m_pPin = nullptr;
};

// The rows fix the order of the checks: a stopped filter comes first, then flushing, then a
// run-time error. With all three set the answer is VFW_E_WRONG_STATE; with the last two it is
// S_FALSE.
TEST_F(BaseInputPinTest, CheckStreamingRefusesStoppedFlushingAndFailedPins)
{
    struct Row {
        const char* name;
        FILTER_STATE state;
        bool flushing, runTimeError;
        HRESULT expected;
    };
    const Row rows[] = {
        {"stopped", State_Stopped, false, false, VFW_E_WRONG_STATE},
        {"stopped wins over flushing", State_Stopped, true, true, VFW_E_WRONG_STATE},
        {"paused", State_Paused, false, false, S_OK},
        {"running", State_Running, false, false, S_OK},
        {"flushing", State_Running, true, false, S_FALSE},
        {"flushing wins over an error", State_Paused, true, true, S_FALSE},
        {"run-time error", State_Running, false, true, VFW_E_RUNTIME_ERROR},
    };
    CMediaSample sample(L"sample", nullptr, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_pFilter->ForceState(row.state);
        // Clears the flushing and error marks the previous row may have left.
        m_pPin->EndFlush();
        if (row.flushing)
            m_pPin->BeginFlush();
        if (row.runTimeError)
            m_pPin->SetRunTimeError();
        EXPECT_EQ(m_pPin->CheckStreaming(), row.expected);
        // The qualified call goes past the scripted override, so the base class's answer is tested
        // directly.
        EXPECT_EQ(m_pPin->CBaseInputPin::Receive(&sample), row.expected);
    }
    m_pFilter->ForceState(State_Stopped);
}

TEST_F(BaseInputPinTest, FlushAndInactiveClearTheMarks)
{
    // The filter must not be stopped here, or CheckStreaming would give VFW_E_WRONG_STATE whatever
    // the marks are.
    m_pFilter->ForceState(State_Paused);
    ASSERT_EQ(m_pPin->BeginFlush(), S_OK);
    EXPECT_TRUE(m_pPin->IsFlushing());
    m_pPin->SetRunTimeError();
    ASSERT_EQ(m_pPin->EndFlush(), S_OK);
    EXPECT_FALSE(m_pPin->IsFlushing());
    EXPECT_EQ(m_pPin->CheckStreaming(), S_OK);  // the error went with the flush

    // Inactive clears both marks, also without an allocator to decommit.
    m_pPin->BeginFlush();
    m_pPin->SetRunTimeError();
    // The result reports the missing allocator, yet the marks are cleared all the same.
    EXPECT_EQ(m_pPin->Inactive(), VFW_E_NO_ALLOCATOR);
    EXPECT_FALSE(m_pPin->IsFlushing());
    EXPECT_EQ(m_pPin->CheckStreaming(), S_OK);

    // With an allocator, Inactive decommits it.
    IMemAllocator* pAlloc = nullptr;
    // The first request makes the pin create an allocator and keep it, which gives Inactive
    // something to decommit.
    ASSERT_EQ(m_pPin->GetAllocator(&pAlloc), S_OK);
    // One buffer of 64 bytes, alignment 1, no prefix. The properties have to be set before Commit
    // can allocate.
    ALLOCATOR_PROPERTIES want{1, 64, 1, 0}, actual{};
    ASSERT_EQ(pAlloc->SetProperties(&want, &actual), S_OK);
    ASSERT_EQ(pAlloc->Commit(), S_OK);
    EXPECT_EQ(m_pPin->Inactive(), S_OK);
    IMediaSample* pSample = nullptr;
    // A decommitted allocator refuses at once, where a committed one could make the caller wait
    // for a free buffer.
    EXPECT_EQ(pAlloc->GetBuffer(&pSample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    pAlloc->Release();
    m_pFilter->ForceState(State_Stopped);
}

// The processed count covers accepted samples only, not the one that stopped the batch. For S_OK,
// S_OK, S_FALSE it is 2, although three samples were offered.
TEST_F(BaseInputPinTest, ReceiveMultipleStopsAtTheFirstResultOtherThanOk)
{
    struct Row {
        const char* name;
        std::vector<HRESULT> script;
        LONG nSamples;
        HRESULT expected;
        LONG processed;
    };
    const Row rows[] = {
        {"all accepted", {S_OK, S_OK, S_OK}, 3, S_OK, 3},
        {"S_FALSE stops", {S_OK, S_OK, S_FALSE, S_OK}, 4, S_FALSE, 2},
        {"a failure stops at once", {E_FAIL}, 4, E_FAIL, 0},
        {"no samples", {}, 0, S_OK, 0},
    };
    CMediaSample s0(L"s0", nullptr, nullptr), s1(L"s1", nullptr, nullptr), s2(L"s2", nullptr, nullptr),
        s3(L"s3", nullptr, nullptr);
    IMediaSample* samples[] = {&s0, &s1, &s2, &s3};
    m_pFilter->ForceState(State_Running);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_pPin->m_Script = row.script;
        // The script is indexed by the number of samples received, so both have to start afresh
        // for each row.
        m_pPin->m_Received.clear();
        // Starts at -1 so that a count left unwritten shows, also for the empty batch, which must
        // report 0.
        LONG processed = -1;
        EXPECT_EQ(m_pPin->ReceiveMultiple(samples, row.nSamples, &processed), row.expected);
        EXPECT_EQ(processed, row.processed);
        // Every sample up to the one that stopped the batch was offered, in order.
        const std::size_t offered = row.expected == S_OK ? static_cast<std::size_t>(row.nSamples)
                                                         : static_cast<std::size_t>(row.processed) + 1;
        // Stops here on a wrong size, as the loop below would otherwise index past the end of
        // m_Received.
        ASSERT_EQ(m_pPin->m_Received.size(), offered);
        for (std::size_t i = 0; i < offered; i++)
            EXPECT_EQ(m_pPin->m_Received[i], samples[i]);
    }

    // A refused streaming check stops the batch before the first sample.
    m_pPin->BeginFlush();
    m_pPin->m_Received.clear();
    LONG processed = -1;
    EXPECT_EQ(m_pPin->ReceiveMultiple(samples, 4, &processed), S_FALSE);
    EXPECT_EQ(processed, 0);
    EXPECT_TRUE(m_pPin->m_Received.empty());
    m_pFilter->ForceState(State_Stopped);
}

TEST_F(BaseInputPinTest, AllocatorIsCreatedOnceAndReplacedByNotify)
{
    IMemAllocator* pFirst = nullptr;
    IMemAllocator* pAgain = nullptr;
    ASSERT_EQ(m_pPin->GetAllocator(&pFirst), S_OK);
    // The second call returns the same allocator with one more reference, released just below.
    ASSERT_EQ(m_pPin->GetAllocator(&pAgain), S_OK);
    EXPECT_EQ(pFirst, pAgain);
    pAgain->Release();

    HRESULT hr = S_OK;
    auto* pOther = new CMemAllocator(L"other", nullptr, &hr);
    ASSERT_EQ(hr, S_OK);
    IMemAllocator* pOtherAlloc = pOther;
    // A new allocator starts with a count of 0, so this is the test's own reference. The pin's
    // makes two, and the AddRef checked below gives 3.
    pOtherAlloc->AddRef();
    ASSERT_EQ(m_pPin->NotifyAllocator(pOtherAlloc, TRUE), S_OK);
    EXPECT_EQ(m_pPin->Allocator(), pOtherAlloc);
    EXPECT_TRUE(m_pPin->IsReadOnly());
    // The pin holds the new allocator and has let go of its own.
    EXPECT_EQ(pOtherAlloc->AddRef(), 3u);
    pOtherAlloc->Release();
    // The pin dropped its reference when it was given the other allocator, so the test's is the
    // last and the count reaches 0.
    EXPECT_EQ(pFirst->Release(), 0u);
    pOtherAlloc->Release();

    EXPECT_EQ(m_pPin->GetAllocatorRequirements(nullptr), E_NOTIMPL);
    EXPECT_EQ(m_pPin->ReceiveCanBlock(), S_OK);
    IMemInputPin* pMemInput = nullptr;
    ASSERT_EQ(m_pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&pMemInput)), S_OK);
    EXPECT_EQ(pMemInput, static_cast<IMemInputPin*>(m_pPin));
    pMemInput->Release();
}

TEST_F(BaseInputPinTest, StreamingCheckIsSafeAgainstFlushesAndStateChanges)
{
    // The streaming thread tests the marks and the filter state while the control
    // thread changes them; every answer must be one of the four.
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    std::thread streaming([&] {
        while (!done.load()) {
            const HRESULT hr = m_pPin->CheckStreaming();
            if (hr != S_OK && hr != S_FALSE && hr != VFW_E_WRONG_STATE && hr != VFW_E_RUNTIME_ERROR)
                unexpected++;
        }
    });
    // Each round takes the filter from stopped through paused, a flush and running back to
    // stopped, so the other thread can meet any of these states.
    for (int i = 0; i < 2000; i++) {
        m_pFilter->Pause();
        m_pPin->BeginFlush();
        m_pPin->EndFlush();
        m_pFilter->Run(i);
        m_pFilter->Stop();
    }
    done = true;
    // The thread uses the fixture's pin, so it has to end before TearDown. An ASSERT that returned
    // before this join would destroy a running std::thread and terminate the program.
    streaming.join();
    EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
