#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baseclasses/COutputQueue.h"

namespace {

// A limit for a test that would otherwise hang; a wait ends as soon as its events are there.
constexpr auto kTimeout = std::chrono::seconds(10);

// A sample that only counts its references; its id travels downstream.
class CountedSample final : public IMediaSample {
public:
    explicit CountedSample(int id, std::atomic<int>* pLive) : m_id(id), m_pLive(pLive) {}
    int Id() const { return m_id; }
    LONG Refs() const { return m_cRef.load(); }

    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++m_cRef); }
    // Reaching zero lowers the live count but deletes nothing. The pool owns the memory, so a test
    // can still ask a released sample for its reference count.
    ULONG Release() override
    {
        const LONG c = --m_cRef;
        if (c == 0)
            --*m_pLive;
        return static_cast<ULONG>(c);
    }
    HRESULT GetPointer(BYTE**) override { return E_NOTIMPL; }
    LONG GetSize() override { return 0; }
    HRESULT GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT IsSyncPoint() override { return S_FALSE; }
    HRESULT SetSyncPoint(BOOL) override { return S_OK; }
    HRESULT IsPreroll() override { return S_FALSE; }
    HRESULT SetPreroll(BOOL) override { return S_OK; }
    LONG GetActualDataLength() override { return 0; }
    HRESULT SetActualDataLength(LONG) override { return S_OK; }
    HRESULT GetMediaType(AM_MEDIA_TYPE** pp) override
    {
        *pp = nullptr;
        return S_FALSE;
    }
    HRESULT SetMediaType(AM_MEDIA_TYPE*) override { return S_OK; }
    HRESULT IsDiscontinuity() override { return S_FALSE; }
    HRESULT SetDiscontinuity(BOOL) override { return S_OK; }
    HRESULT GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    HRESULT SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }

private:
    const int m_id;
    std::atomic<int>* m_pLive;
    // Starts at 0; the pool adds the reference that is handed to the queue. Atomic, because the
    // queue thread and the test thread both change it.
    std::atomic<LONG> m_cRef{0};
};

// What the downstream pin saw, in order: "B<n>:<first id>" for a batch of n
// samples, "EOS", "NS<start>,<stop>,<rate>", "BF", "EF".
class RecordingPin : public IPin, public IMemInputPin {
public:
    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // The class has two interface bases, so each cast picks the matching part of the object.
        // IUnknown goes through IPin every time, which gives callers one stable identity pointer.
        if (riid == IID_IMemInputPin && m_bOffersMemInputPin) {
            *ppv = static_cast<IMemInputPin*>(this);
        } else if (riid == IID_IPin || riid == IID_IUnknown) {
            *ppv = static_cast<IPin*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++m_cRef); }
    // Does not delete, since the tests keep their pins on the stack. A count back at 0 shows that
    // the queue returned its references.
    ULONG Release() override { return static_cast<ULONG>(--m_cRef); }

    // IPin
    HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT Disconnect() override { return E_NOTIMPL; }
    HRESULT ConnectedTo(IPin**) override { return E_NOTIMPL; }
    HRESULT ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
    HRESULT QueryDirection(PIN_DIRECTION*) override { return E_NOTIMPL; }
    HRESULT QueryId(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT QueryAccept(const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    HRESULT QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    HRESULT EndOfStream() override { return Record("EOS"); }
    HRESULT BeginFlush() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex before the notify, so a batch held in ReceiveMultiple wakes, finds
        // the flag true and returns.
        m_bFlushing = true;
        m_events.push_back("BF");
        m_cv.notify_all();
        return S_OK;
    }
    HRESULT EndFlush() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // From here a blocking pin holds batches again. A batch held earlier must have left its
        // wait by now, or it would find the flag false and stay blocked.
        m_bFlushing = false;
        m_events.push_back("EF");
        m_cv.notify_all();
        return S_OK;
    }
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override
    {
        // The rate is written as a whole number of tenths, so 1.0 reads as 10 and the text does
        // not depend on how a double is formatted.
        return Record("NS" + std::to_string(tStart) + "," + std::to_string(tStop) + "," +
                      std::to_string(static_cast<int>(dRate * 10)));
    }

    // IMemInputPin
    HRESULT GetAllocator(IMemAllocator**) override { return E_NOTIMPL; }
    HRESULT NotifyAllocator(IMemAllocator*, BOOL) override { return E_NOTIMPL; }
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    // A single sample is recorded as a batch of one, so both ways of delivery look alike in the
    // event list.
    HRESULT Receive(IMediaSample* pSample) override
    {
        LONG n = 0;
        return ReceiveMultiple(&pSample, 1, &n);
    }
    // Takes the batch as processed even when it answers with a failure. At least one sample is
    // required, because the event names the id of the first.
    HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override
    {
        // A unique_lock, because the wait below has to give up the mutex; otherwise BeginFlush
        // could not get in to end it.
        std::unique_lock<std::mutex> lock(m_mutex);
        for (LONG i = 0; i < nSamples; ++i)
            EXPECT_GT(static_cast<CountedSample*>(pSamples[i])->Refs(), 0) << "a sample reached the pin released";
        // Recorded before any blocking, so a test that sees this event knows that the pin is
        // holding the batch.
        m_events.push_back(std::string("B").append(std::to_string(nSamples)).append(":").append(
            std::to_string(static_cast<CountedSample*>(pSamples[0])->Id())));
        m_batchThreads.push_back(std::this_thread::get_id());
        m_cv.notify_all();
        // A blocking pin holds the batch, as a renderer does, until a flush begins.
        if (m_bBlock)
            m_cv.wait(lock, [this] { return m_bFlushing; });
        *nSamplesProcessed = nSamples;
        // Batches are numbered from 0 before the counter goes up: with a failing index of 1, batch
        // 0 succeeds and batch 1 fails. The failed batch is still in the event list. An index of
        // -1 turns failures off.
        const HRESULT hr = m_failFromBatch >= 0 && m_nBatches >= m_failFromBatch ? m_hrFailure : S_OK;
        ++m_nBatches;
        return hr;
    }
    HRESULT ReceiveCanBlock() override { return m_hrCanBlock; }

    // Test side.
    bool WaitForEvents(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Asks for at least n events, so surplus ones do not stall the test; the comparison of the
        // whole list afterwards finds them. Returns false on timeout.
        return m_cv.wait_for(lock, kTimeout, [&] { return m_events.size() >= n; });
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // One entry per batch, in the order of arrival; other events add nothing here.
    std::vector<std::thread::id> BatchThreads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_batchThreads;
    }
    void FailFromBatch(int index, HRESULT hr)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failFromBatch = index;
        m_hrFailure = hr;
    }
    void BlockInReceive()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bBlock = true;
    }
    LONG Refs() const { return m_cRef.load(); }

    // Read without the mutex, so a test sets this and the next field before it builds the queue.
    bool m_bOffersMemInputPin = true;
    HRESULT m_hrCanBlock = S_OK;

private:
    HRESULT Record(std::string event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
        m_cv.notify_all();
        return S_OK;
    }

    std::atomic<LONG> m_cRef{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
    std::vector<std::thread::id> m_batchThreads;
    bool m_bBlock = false;
    bool m_bFlushing = false;
    // Counts over the pin's whole life; a flush does not set it back.
    int m_nBatches = 0;
    int m_failFromBatch = -1;
    HRESULT m_hrFailure = S_OK;
};

// The samples a test hands to the queue, each with the one reference the queue
// takes over.
class SamplePool {
public:
    // Ids run from 0 in the order of the calls, so the first id of a batch tells how many samples
    // were made before it, including ones that were refused or dropped. The samples are held by
    // pointer, so their addresses stay valid when the vector grows.
    CountedSample* Next()
    {
        m_samples.push_back(std::make_unique<CountedSample>(static_cast<int>(m_samples.size()), &m_live));
        ++m_live;
        m_samples.back()->AddRef();
        return m_samples.back().get();
    }
    int Live() const { return m_live.load(); }
    CountedSample* At(std::size_t i) { return m_samples[i].get(); }

private:
    std::vector<std::unique_ptr<CountedSample>> m_samples;
    std::atomic<int> m_live{0};
};

// The output pin's settings: batches of exactly 50, on a thread unless told not to.
std::unique_ptr<COutputQueue> MakeQueue(RecordingPin& pin, BOOL bQueue = TRUE, HRESULT* phr = nullptr,
                                        bool bFlushingOpt = false)
{
    HRESULT hr = S_OK;
    // The first FALSE turns off the automatic choice of mode, so bQueue alone decides whether
    // there is a thread.
    auto q = std::make_unique<COutputQueue>(&pin, phr ? phr : &hr, FALSE, bQueue, 50, TRUE, 50, 0, bFlushingOpt);
    EXPECT_EQ(phr ? *phr : hr, S_OK);
    return q;
}

// A failed ASSERT leaves this helper but not the calling test, which goes on with fewer samples
// and fails its later checks.
void ReceiveN(COutputQueue& q, SamplePool& pool, int n)
{
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(q.Receive(pool.Next()), S_OK);
}

using Events = std::vector<std::string>;

// Every case runs with the queue thread and on the caller's thread.
class OutputQueueModes : public ::testing::TestWithParam<BOOL> {};

// 120 samples go out as 50, 50 and the forced 20, whose first ids are 0, 50 and 100. With exactly
// 100 nothing is left over, and SendAnyway must not send an empty batch.
TEST_P(OutputQueueModes, BatchesAreExactlyFiftyAndSendAnywayForcesOutTheRest)
{
    struct Case {
        int samples;
        Events expected;
    };
    const Case cases[] = {
        {30, {"B30:0"}},
        {120, {"B50:0", "B50:50", "B20:100"}},
        {100, {"B50:0", "B50:50"}},
        {1, {"B1:0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        RecordingPin pin;
        SamplePool pool;
        {
            // The queue lives in an inner scope, so it is gone before the counts are checked. The
            // pin and the pool are declared first because they have to outlive it.
            auto q = MakeQueue(pin, GetParam());
            ReceiveN(*q, pool, c.samples);
            q->SendAnyway();
            ASSERT_TRUE(pin.WaitForEvents(c.expected.size()));
            EXPECT_EQ(pin.Events(), c.expected);
        }
        EXPECT_EQ(pool.Live(), 0);
        EXPECT_EQ(pin.Refs(), 0);
    }
}

TEST_P(OutputQueueModes, PartialBatchWaitsForSendAnyway)
{
    RecordingPin pin;
    SamplePool pool;
    auto q = MakeQueue(pin, GetParam());
    ReceiveN(*q, pool, 30);
    // Nothing may go out before the batch fills: the samples are still queued.
    EXPECT_FALSE(q->IsIdle());
    EXPECT_TRUE(pin.Events().empty());
    // The queue still holds its reference to each of the 30 samples.
    EXPECT_EQ(pool.Live(), 30);
    q->SendAnyway();
    ASSERT_TRUE(pin.WaitForEvents(1));
    EXPECT_EQ(pin.Events(), (Events{"B30:0"}));
}

TEST_P(OutputQueueModes, EndOfStreamFollowsQueuedSamplesAndRefusesLaterOnes)
{
    RecordingPin pin;
    SamplePool pool;
    auto q = MakeQueue(pin, GetParam());
    // 70 samples make one full batch and 20 that the end of the stream has to push out ahead of
    // itself.
    ReceiveN(*q, pool, 70);
    q->EOS();
    ASSERT_TRUE(pin.WaitForEvents(3));
    EXPECT_EQ(pin.Events(), (Events{"B50:0", "B20:50", "EOS"}));

    CountedSample* late = pool.Next();
    // A refused sample is consumed as well: the queue releases it, so the caller must not release
    // it again after S_FALSE.
    EXPECT_EQ(q->Receive(late), S_FALSE);
    EXPECT_EQ(late->Refs(), 0);

    // Lifts the end-of-stream state without sending anything downstream.
    q->Reset();
    ReceiveN(*q, pool, 2);
    q->SendAnyway();
    ASSERT_TRUE(pin.WaitForEvents(4));
    // The late sample used up id 70, so the next batch starts at 71.
    EXPECT_EQ(pin.Events().back(), "B2:71");
}

TEST_P(OutputQueueModes, NewSegmentKeepsItsPlaceBetweenSamples)
{
    RecordingPin pin;
    SamplePool pool;
    auto q = MakeQueue(pin, GetParam());
    ReceiveN(*q, pool, 10);
    // The ten waiting samples must go out first, although they do not fill a batch, so no batch
    // spans two segments. The large stop time shows that all 64 bits get through.
    q->NewSegment(100, 0x7F00000000000000LL, 1.0);
    ReceiveN(*q, pool, 5);
    q->SendAnyway();
    ASSERT_TRUE(pin.WaitForEvents(3));
    EXPECT_EQ(pin.Events(), (Events{"B10:0", "NS100," + std::to_string(0x7F00000000000000LL) + ",10", "B5:10"}));
}

TEST_P(OutputQueueModes, BeginFlushReleasesQueuedSamplesAndRefusesUntilEndFlush)
{
    RecordingPin pin;
    SamplePool pool;
    auto q = MakeQueue(pin, GetParam());
    ReceiveN(*q, pool, 10);  // a partial batch: still queued
    q->BeginFlush();
    // The waiting samples must be released by the time BeginFlush returns, on either thread, so
    // this needs no wait.
    EXPECT_EQ(pool.Live(), 0);

    CountedSample* during = pool.Next();
    EXPECT_EQ(q->Receive(during), S_FALSE);
    EXPECT_EQ(during->Refs(), 0);

    q->EndFlush();
    ReceiveN(*q, pool, 5);
    q->SendAnyway();
    ASSERT_TRUE(pin.WaitForEvents(3));
    // Ids 0 to 9 were dropped by the flush and 10 was refused during it, so delivery goes on at
    // 11.
    EXPECT_EQ(pin.Events(), (Events{"BF", "EF", "B5:11"}));
}

TEST_P(OutputQueueModes, DownstreamFailureStopsDeliveryUntilEndFlush)
{
    RecordingPin pin;
    SamplePool pool;
    pin.FailFromBatch(0, E_FAIL);
    auto q = MakeQueue(pin, GetParam());
    ReceiveN(*q, pool, 49);
    // The result is not checked, here and in the loop below, because it depends on the mode: on
    // the caller's thread the failure is known at once, with a queue thread it may not have come
    // back yet.
    q->Receive(pool.Next());  // completes the first batch, which fails downstream
    for (int i = 0; i < 10; ++i)
        q->Receive(pool.Next());
    q->EOS();
    // A new segment is passed on even after a failure; it arrives after the
    // end of stream would have, so it shows that one was dropped.
    q->NewSegment(7, 8, 1.0);
    ASSERT_TRUE(pin.WaitForEvents(2));
    EXPECT_EQ(pin.Events(), (Events{"B50:0", "NS7,8,10"}));
    // The segment event follows everything queued before it, so the failed batch and the ten later
    // samples must have been released by now.
    EXPECT_EQ(pool.Live(), 0);

    CountedSample* refused = pool.Next();
    // Once stored, the pin's own error code is what later callers get.
    EXPECT_EQ(q->Receive(refused), E_FAIL);
    EXPECT_EQ(refused->Refs(), 0);

    // The pin is set to succeed first; the flush then clears the failure the queue remembers. Ids
    // 0 to 59 went in before and 60 was refused, so the new batch starts at 61.
    pin.FailFromBatch(-1, S_OK);
    q->BeginFlush();
    q->EndFlush();
    ReceiveN(*q, pool, 3);
    q->SendAnyway();
    ASSERT_TRUE(pin.WaitForEvents(5));
    EXPECT_EQ(pin.Events(), (Events{"B50:0", "NS7,8,10", "BF", "EF", "B3:61"}));
}

// 20 samples do not fill a batch, so they are still waiting when the queue is destroyed. They must
// be released and not sent, and the queue's hold on the pin must end too.
TEST_P(OutputQueueModes, DestructionReleasesSamplesWithoutSendingThem)
{
    RecordingPin pin;
    SamplePool pool;
    {
        auto q = MakeQueue(pin, GetParam());
        ReceiveN(*q, pool, 20);
    }
    EXPECT_EQ(pool.Live(), 0);
    EXPECT_TRUE(pin.Events().empty());
    EXPECT_EQ(pin.Refs(), 0);
}

// A new segment given while a flush is under way belongs to the data the flush
// discards: it must not open the data after the end-flush.
TEST_P(OutputQueueModes, NewSegmentInsideAFlushIsDropped)
{
    RecordingPin pin;
    SamplePool pool;
    auto q = MakeQueue(pin, GetParam());
    q->BeginFlush();
    q->NewSegment(100, 200, 1.0);
    q->EndFlush();
    q->NewSegment(300, 400, 1.0);
    ReceiveN(*q, pool, 2);
    q->SendAnyway();
    ASSERT_TRUE(pin.WaitForEvents(4));
    EXPECT_EQ(pin.Events(), (Events{"BF", "EF", "NS300,400,10", "B2:0"}));
}

// A pin that refused a batch does not get the end of stream; the queue drops
// it silently, and a Drain waiting for the list to empty missed that and
// waited for ever (a stopped renderer before the splitter's Stop).
TEST(OutputQueueThread, DrainReturnsWhenTheLastEntryIsAnEndOfStreamNotSent)
{
    // The pin refused the first batch; the end of stream queued after it
    // alone is dropped, and Drain, called while it is still queued, must
    // learn that the list is empty.
    for (int round = 0; round < 50; ++round) {
        RecordingPin pin;
        pin.FailFromBatch(0, VFW_E_WRONG_STATE);
        SamplePool pool;
        auto q = MakeQueue(pin, TRUE);
        for (int i = 0; i < 50; ++i)
            q->Receive(pool.Next());
        ASSERT_TRUE(pin.WaitForEvents(1));
        while (!q->IsIdle())
            std::this_thread::yield();
        auto drained = std::async(std::launch::async, [&] {
            q->EOS();
            q->Drain();
        });
        if (drained.wait_for(kTimeout) != std::future_status::ready) {
            ADD_FAILURE() << "Drain did not return (round " << round << ")";
            std::abort();  // the queue's thread and Drain are stuck; nothing can end them
        }
        EXPECT_TRUE(q->IsIdle());
    }
}

// Drain sends the partial batch that would otherwise wait for its batch to
// fill, and returns once it is downstream: nothing is left for the destructor
// to release unsent.
TEST_P(OutputQueueModes, DrainSendsThePartialBatchBeforeItReturns)
{
    RecordingPin pin;
    SamplePool pool;
    {
        auto q = MakeQueue(pin, GetParam());
        ReceiveN(*q, pool, 70);
        q->Drain();
        EXPECT_EQ(pin.Events(), (Events{"B50:0", "B20:50"}));
        EXPECT_TRUE(q->IsIdle());
        q->Drain();  // nothing queued: returns at once
        q->EOS();
        ASSERT_TRUE(pin.WaitForEvents(3));
    }
    EXPECT_EQ(pin.Events(), (Events{"B50:0", "B20:50", "EOS"}));
    EXPECT_EQ(pool.Live(), 0);
}

INSTANTIATE_TEST_SUITE_P(ThreadAndCaller, OutputQueueModes, ::testing::Values(TRUE, FALSE),
                         [](const ::testing::TestParamInfo<BOOL>& info) {
                             return info.param ? std::string("Queued") : std::string("Direct");
                         });

TEST(OutputQueue, BatchesGoOutOnTheQueueThreadOnlyWhenQueued)
{
    for (BOOL bQueue : {TRUE, FALSE}) {
        RecordingPin pin;
        SamplePool pool;
        auto q = MakeQueue(pin, bQueue);
        EXPECT_EQ(q->IsQueued(), bQueue);
        ReceiveN(*q, pool, 50);
        ASSERT_TRUE(pin.WaitForEvents(1));
        // The batch arrives on the test's own thread exactly when there is no queue thread.
        EXPECT_EQ(pin.BatchThreads()[0] == std::this_thread::get_id(), !bQueue);
    }
}

// With a hold limit the queue thread sends a partial batch by itself once its
// first sample has waited that long, with no SendAnyway, marker or further
// sample: a producer that stalls keeps nothing back. The wait is the queue's;
// the test only waits for the batch to arrive.
TEST(OutputQueue, PartialBatchLeavesByItselfOnceItsHoldLimitRunsOut)
{
    RecordingPin pin;
    SamplePool pool;
    auto q = MakeQueue(pin);
    q->SetHoldLimit(std::chrono::microseconds(1000));
    ReceiveN(*q, pool, 3);
    ASSERT_TRUE(pin.WaitForEvents(1));
    ReceiveN(*q, pool, 2);
    ASSERT_TRUE(pin.WaitForEvents(2));
    EXPECT_EQ(pin.Events(), (Events{"B3:0", "B2:3"}));
}

TEST(OutputQueue, EndFlushWaitsForTheBatchThePinHolds)
{
    RecordingPin pin;
    SamplePool pool;
    // Set before the queue exists, so the first batch is already held.
    pin.BlockInReceive();
    auto q = MakeQueue(pin);
    ReceiveN(*q, pool, 50);
    ASSERT_TRUE(pin.WaitForEvents(1));  // the thread is inside ReceiveMultiple now
    // With the thread stuck in the pin, these ten and the end of the stream stay in the queue,
    // where BeginFlush can drop them.
    ReceiveN(*q, pool, 10);
    q->EOS();
    q->BeginFlush();  // drops the queued ten and the end of stream, and frees the pin's wait
    q->EndFlush();
    // EndFlush returned after the held batch came back, so all are released.
    EXPECT_EQ(pool.Live(), 0);
    EXPECT_TRUE(q->IsIdle());
    EXPECT_EQ(pin.Events(), (Events{"B50:0", "BF", "EF"}));
}

// Runs on the caller's thread, so the pin's answer comes back from the same call that fills the
// batch. S_FALSE from the pin stops delivery just as an error does.
TEST(OutputQueue, ResetClearsAStoredDownstreamFailure)
{
    RecordingPin pin;
    SamplePool pool;
    pin.FailFromBatch(0, S_FALSE);
    auto q = MakeQueue(pin, FALSE);
    ReceiveN(*q, pool, 49);
    EXPECT_EQ(q->Receive(pool.Next()), S_FALSE);  // the batch went down and was refused
    // Refused from the stored result, without reaching the pin. It takes id 50, which is why the
    // batch after Reset starts at 51.
    EXPECT_EQ(q->Receive(pool.Next()), S_FALSE);
    pin.FailFromBatch(-1, S_OK);
    q->Reset();
    ReceiveN(*q, pool, 50);
    EXPECT_EQ(pin.Events(), (Events{"B50:0", "B50:51"}));
}

TEST(OutputQueue, AutoModeQueuesOnlyForAPinThatCanBlock)
{
    struct Case {
        HRESULT canBlock;
        BOOL bQueue;
        BOOL expected;
    };
    // In automatic mode the pin's answer overrides bQueue: S_OK asks for a thread and S_FALSE for
    // none. When the pin answers with an error, bQueue decides, as the last two rows show.
    const Case cases[] = {{S_OK, FALSE, TRUE}, {S_FALSE, TRUE, FALSE}, {E_NOTIMPL, TRUE, TRUE}, {E_NOTIMPL, FALSE, FALSE}};
    for (const Case& c : cases) {
        RecordingPin pin;
        pin.m_hrCanBlock = c.canBlock;
        HRESULT hr = S_OK;
        COutputQueue q(&pin, &hr, TRUE, c.bQueue);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(q.IsQueued(), c.expected) << std::hex << c.canBlock;
    }
}

// A queue whose construction failed must still follow the ownership rule: Receive fails but
// releases the sample it was given. The pin's count at the end shows that the failed construction
// kept no reference either.
TEST(OutputQueue, PinWithoutMemInputPinFailsConstruction)
{
    RecordingPin pin;
    pin.m_bOffersMemInputPin = false;
    HRESULT hr = S_OK;
    {
        COutputQueue q(&pin, &hr, FALSE, TRUE, 50, TRUE);
        EXPECT_EQ(hr, E_NOINTERFACE);
        SamplePool pool;
        CountedSample* s = pool.Next();
        EXPECT_TRUE(FAILED(q.Receive(s)));
        EXPECT_EQ(s->Refs(), 0);
    }
    EXPECT_EQ(pin.Refs(), 0);
}

TEST(OutputQueue, ReceiveMultipleTakesEverySampleEvenWhenRefused)
{
    RecordingPin pin;
    SamplePool pool;
    auto q = MakeQueue(pin);
    // The null in the middle makes the whole array invalid. None of it is queued, processed
    // reports 0, and the two real samples on either side are released.
    IMediaSample* batch[3] = {pool.Next(), nullptr, pool.Next()};
    LONG processed = -1;
    EXPECT_EQ(q->ReceiveMultiple(batch, 3, &processed), E_POINTER);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(pool.Live(), 0);

    IMediaSample* good[2] = {pool.Next(), pool.Next()};
    EXPECT_EQ(q->ReceiveMultiple(good, 2, &processed), S_OK);
    EXPECT_EQ(processed, 2);
    q->SendAnyway();
    ASSERT_TRUE(pin.WaitForEvents(1));
    // Ids 0 and 1 went to the refused array, so this batch starts at 2.
    EXPECT_EQ(pin.Events(), (Events{"B2:2"}));
}

// The first flush is passed on even though nothing was sent before it. The second is held back,
// and the batch of 50 in between makes the third go through again.
TEST(OutputQueue, FlushingOptionSkipsAFlushWhenNothingWentDownSinceTheLast)
{
    RecordingPin pin;
    SamplePool pool;
    auto q = MakeQueue(pin, TRUE, nullptr, true);
    q->BeginFlush();
    q->EndFlush();
    q->BeginFlush();  // nothing delivered since: not passed on
    q->EndFlush();
    ReceiveN(*q, pool, 50);
    ASSERT_TRUE(pin.WaitForEvents(3));
    q->BeginFlush();
    q->EndFlush();
    EXPECT_EQ(pin.Events(), (Events{"BF", "EF", "B50:0", "BF", "EF"}));
}

// On the caller's thread the combined call sends the caller's array as it
// stands when nothing waits; what reaches the pin, what is released and what is
// answered must be exactly what ReceiveMultiple followed by SendAnyway gives.
TEST(OutputQueue, ReceiveMultipleAndSendActsAsReceiveMultipleThenSendAnyway)
{
    struct Case {
        int waiting;     // samples handed in before, still waiting for a full batch
        int given;
        int failFrom;    // the first batch the pin refuses; -1: none
        Events expected;
    };
    // 20 waiting and 40 given make 60, so the first batch mixes both and 10 remain. Where batch 1
    // fails, the last 20 are released unsent. An empty array must still push out the ten that
    // wait.
    const Case cases[] = {
        {0, 30, -1, {"B30:0"}},
        {0, 120, -1, {"B50:0", "B50:50", "B20:100"}},
        {20, 40, -1, {"B50:0", "B10:50"}},
        {0, 120, 1, {"B50:0", "B50:50"}},
        {10, 0, -1, {"B10:0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.waiting << " waiting, " << c.given << " given");
        std::vector<Events> seen;
        std::vector<HRESULT> results;
        // The separate calls run first and the combined call second, each with a fresh pin and
        // pool, so what one run leaves behind cannot affect the other.
        for (bool bCombined : {false, true}) {
            RecordingPin pin;
            SamplePool pool;
            pin.FailFromBatch(c.failFrom, E_FAIL);
            {
                // Without a queue thread, the delivery is finished when the calls return, so
                // nothing has to be waited for.
                auto q = MakeQueue(pin, FALSE);
                std::vector<IMediaSample*> batch;
                for (int i = 0; i < c.waiting; ++i)
                    batch.push_back(pool.Next());
                LONG processed = -1;
                ASSERT_EQ(q->ReceiveMultiple(batch.data(), c.waiting, &processed), S_OK);
                batch.clear();
                for (int i = 0; i < c.given; ++i)
                    batch.push_back(pool.Next());
                HRESULT hr = S_OK;
                if (bCombined) {
                    hr = q->ReceiveMultipleAndSend(batch.data(), c.given, &processed);
                } else {
                    hr = q->ReceiveMultiple(batch.data(), c.given, &processed);
                    q->SendAnyway();
                }
                EXPECT_EQ(processed, c.given);
                EXPECT_EQ(pool.Live(), 0) << "every sample is sent or released by now";
                results.push_back(hr);
                // One more sample shows what the queue remembers, such as a stored failure. Each
                // run thus adds two results: entries 0 and 1 come from the separate calls, 2 and 3
                // from the combined one.
                results.push_back(q->Receive(pool.Next()));
            }
            seen.push_back(pin.Events());
            EXPECT_EQ(pin.Refs(), 0);
        }
        EXPECT_EQ(seen[0], c.expected);
        EXPECT_EQ(seen[1], c.expected);
        EXPECT_EQ(results[0], results[2]);
        EXPECT_EQ(results[1], results[3]);
    }
}

TEST(OutputQueue, PopEventIsSetWhenTheThreadTakesABatch)
{
    RecordingPin pin;
    SamplePool pool;
    // An auto-reset event that starts unset, so the wait below succeeds only if the queue sets it.
    HANDLE hPop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(hPop, nullptr);
    {
        auto q = MakeQueue(pin);
        q->SetPopEvent(hPop);
        ReceiveN(*q, pool, 50);
        EXPECT_EQ(WaitForSingleObject(hPop, 10000), WAIT_OBJECT_0);
    }
    // The handle is closed after the inner scope has destroyed the queue, so the queue thread
    // cannot set an event that no longer exists.
    CloseHandle(hPop);
}

}  // namespace
