#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/RingHarness.h"

using testkit::RingHarness;

namespace {

constexpr LONG S = 64;

// Waits (yielding) until pred holds; false after a generous deadline.
template <typename Pred>
bool Eventually(Pred pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

TEST(SequentialAllocator, BuffersComeOutInRingOrderEvenWhenLaterOnesReturnFirst)
{
    RingHarness ring(4, S);
    for (LONG i = 0; i < 4; ++i) {
        EXPECT_EQ(ring.Feed(S, /*bHold=*/true), i);  // output samples keep every buffer
        ASSERT_EQ(ring.Consume(S), S_OK);
    }
    std::vector<IMediaSample*>& held = ring.Held();
    for (int i = 3; i >= 1; --i)
        held[static_cast<std::size_t>(i)]->Release();

    // Buffers 1 to 3 are free, but the next in order is 0.
    auto next = std::async(std::launch::async, [&] { return ring.Take(); });
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    held[0]->Release();
    held.clear();
    IMediaSample* p = next.get();
    EXPECT_EQ(ring.IndexOf(p), 0);
    p->Release();  // given back unappended: handed out again next

    std::vector<IMediaSample*> walk;
    for (LONG expected : {0, 1, 2, 3}) {
        walk.push_back(ring.Take());
        EXPECT_EQ(ring.IndexOf(walk.back()), expected);
    }
    walk[0]->Release();
    walk.erase(walk.begin());
    walk.push_back(ring.Take());
    EXPECT_EQ(ring.IndexOf(walk.back()), 0);
    for (IMediaSample* q : walk)
        q->Release();
}

TEST(SequentialAllocator, ZeroLengthSampleNeitherCountsNorReferences)
{
    RingHarness ring(4, S);
    IMediaSample* p = ring.Take();
    p->SetActualDataLength(0);
    ring.Alloc()->AppendSample(p);
    EXPECT_EQ(ring.PendingCount(), 0);
    EXPECT_EQ(static_cast<CMediaSample*>(p)->m_cRef.load(), 1);
    p->Release();
}

TEST(SequentialAllocator, FindSampleCoversFirstAndLastByteOfEveryBuffer)
{
    RingHarness ring(4, S);
    std::vector<IMediaSample*> out;
    for (LONG i = 0; i < 4; ++i)
        out.push_back(ring.Take());
    for (LONG i = 0; i < 4; ++i) {
        EXPECT_EQ(ring.Alloc()->FindSample(ring.Base() + i * S), out[i]);
        EXPECT_EQ(ring.Alloc()->FindSample(ring.Base() + i * S + S - 1), out[i]);
    }
    for (IMediaSample* p : out)
        p->Release();
}

// One receive-path step: a block of `feed` bytes (none when 0) and then the
// parser's count, or a discard when consume is kDiscard.
struct Step {
    LONG feed;
    LONG consume;
};
constexpr LONG kDiscard = -1;

struct TailCase {
    const char* name;
    LONG cBuffers;
    std::vector<Step> steps;
    LONG pendingOffset;       // first pending byte, from the ring base
    LONG pendingCount;
    std::vector<LONG> refs;   // reference count of each buffer afterwards
    LONG nextBuffer;          // index GetBuffer hands out next
};

void PrintTo(const TailCase& c, std::ostream* os)
{
    *os << c.name;
}

class RingTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(RingTail, ConsumeKeepsRunContiguousAndReleasesWhatIsUsedUp)
{
    const TailCase& c = GetParam();
    RingHarness ring(c.cBuffers, S);
    for (const Step& step : c.steps) {
        if (step.feed > 0)
            ring.Feed(step.feed);
        if (step.consume == kDiscard)
            EXPECT_EQ(ring.Discard(), S_OK);
        else
            EXPECT_EQ(ring.Consume(step.consume), S_OK);
        EXPECT_TRUE(ring.PendingIntact());
    }
    EXPECT_EQ(ring.PendingOffset(), c.pendingOffset);
    EXPECT_EQ(ring.PendingCount(), c.pendingCount);
    EXPECT_EQ(ring.AllRefs(), c.refs);

    // The next block continues the run without a gap.
    EXPECT_EQ(ring.Feed(S), c.nextBuffer);
    EXPECT_TRUE(ring.PendingIntact());
    EXPECT_EQ(ring.Discard(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    SequentialAllocator, RingTail,
    ::testing::Values(
        TailCase{"BytesInMiddleOfBuffer3Consumed", 8,
                 {{S, S}, {S, S}, {S, S}, {S, S - 20}, {0, 20}}, 4 * S, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 4},
        TailCase{"DataEndingAtRingEndConsumedReturnsToBase", 4,
                 {{S, S}, {S, S}, {S, S}, {S, S}}, 0, 0, {0, 0, 0, 0}, 0},
        TailCase{"OneByteAtRingEndMovesToLastByteOfBuffer0", 4,
                 {{S, S}, {S, S}, {S, S}, {S, S - 1}}, S - 1, 1, {1, 0, 0, 0}, 1},
        TailCase{"TailOfExactlyOneBufferNeedsOneFrontBuffer", 4,
                 {{S, S}, {S, S}, {S, S / 2}, {S, S / 2}}, 0, S, {1, 0, 0, 0}, 1},
        TailCase{"TailOfOneBufferPlusOneByteNeedsTwo", 4,
                 {{S, S}, {S, S}, {S, S - 1}, {S, 0}}, S - 1, S + 1, {1, 1, 0, 0}, 2},
        TailCase{"DiscardOnBoundaryReleasesNothing", 4, {{S, S}, {0, kDiscard}}, S, 0, {0, 0, 0, 0}, 1},
        TailCase{"ShortBlockWhollyConsumedSkipsRestOfBuffer", 4, {{40, 40}}, S, 0, {0, 0, 0, 0}, 1},
        TailCase{"ShortBlockTailMovesUpToNextBoundary", 4, {{40, 30}}, S - 10, 10, {1, 0, 0, 0}, 1},
        TailCase{"ShortBlockTailAcrossBuffersMovesUp", 4, {{S, 0}, {40, 0}, {0, 10}}, 2 * S - 94, 94,
                 {1, 1, 0, 0}, 2},
        TailCase{"ShortBlockInLastBufferMovesToFront", 4, {{S, S}, {S, S}, {S, S}, {40, 30}}, S - 10, 10,
                 {1, 0, 0, 0}, 1}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

// A buffer the reader obtains and gives back unappended (reading disabled
// during a seek, a failed read) and a sample of length 0 must not open a gap
// that the parser would read as data.
TEST(SequentialAllocator, DroppedAndEmptyBuffersKeepDataContiguous)
{
    RingHarness ring(8, S);
    std::mt19937 rng(1234);
    const LONG cbMaxTail = 3 * S;  // well inside half the ring
    for (int i = 0; i < 4000; ++i) {
        switch (rng() % 4) {
        case 0: {  // dropped without appending
            IMediaSample* p = ring.Take();
            p->Release();
            break;
        }
        case 1: {  // appended with no data
            IMediaSample* p = ring.Take();
            p->SetActualDataLength(0);
            ring.Alloc()->AppendSample(p);
            p->Release();
            break;
        }
        default: {  // a full block, now and then a short one
            const LONG cb = (rng() % 5 == 0) ? static_cast<LONG>(1 + rng() % (S - 1)) : S;
            ring.Feed(cb);
            const LONG pending = ring.PendingCount();
            LONG n = static_cast<LONG>(rng() % (pending + 1));
            if (pending - n > cbMaxTail)
                n = pending - cbMaxTail;
            ASSERT_EQ(ring.Consume(n), S_OK);
            break;
        }
        }
        ASSERT_TRUE(ring.PendingIntact()) << "after step " << i;
    }
    ring.Discard();
    EXPECT_EQ(ring.FreeCount(), 8);
}

TEST(SequentialAllocator, TailLongerThanHalfTheRingIsRefusedWithoutHang)
{
    RingHarness ring(4, S);
    ring.Feed(S);
    ASSERT_EQ(ring.Consume(S), S_OK);
    ring.Feed(S);
    ASSERT_EQ(ring.Consume(0), S_OK);
    ring.Feed(S);
    ASSERT_EQ(ring.Consume(0), S_OK);
    ring.Feed(S);
    // Three buffers of tail at the ring end would need buffers 0 to 2, two of
    // which are its own.
    EXPECT_EQ(ring.Consume(0), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(ring.FreeCount(), 1);
    EXPECT_TRUE(ring.PendingIntact());

    EXPECT_EQ(ring.Discard(), S_OK);
    EXPECT_EQ(ring.FreeCount(), 4);
    EXPECT_EQ(ring.PendingOffset(), 0);
    EXPECT_EQ(ring.Feed(S), 0);
    EXPECT_EQ(ring.Discard(), S_OK);
}

TEST(SequentialAllocator, TailMoveCutShortByDecommitGivesFrontBuffersBack)
{
    RingHarness ring(4, S);
    ring.Feed(S);
    ASSERT_EQ(ring.Consume(S), S_OK);
    ring.Feed(S, /*bHold=*/true);  // an output sample keeps buffer 1
    ASSERT_EQ(ring.Consume(S), S_OK);
    ring.Feed(S);
    ASSERT_EQ(ring.Consume(S - 1), S_OK);
    ring.Feed(S);
    ASSERT_EQ(ring.FreeCount(), 1);  // buffer 0

    // A tail of S + 1 bytes needs buffers 0 and 1; the move takes 0 and waits for 1.
    auto move = std::async(std::launch::async, [&] { return ring.Consume(0); });
    ASSERT_TRUE(Eventually([&] { return ring.FreeCount() == 0; }));
    EXPECT_EQ(ring.Alloc()->Decommit(), S_OK);
    EXPECT_EQ(move.get(), VFW_E_NOT_COMMITTED);
    EXPECT_EQ(ring.FreeCount(), 1);  // buffer 0 is back

    ring.ReleaseHeld();
    ring.Discard();
    EXPECT_EQ(ring.FreeCount(), 4);
    EXPECT_EQ(ring.Alloc()->Commit(), S_OK);
}

// Span references come from a stock the buffer takes in one step: while spans
// are alive the buffer stays out, and the unused stock goes back with the
// pending reference, so the buffer returns once the last span is released.
TEST(SequentialAllocator, SpanReferencesFromTheStockGoBackWithThePendingReference)
{
    RingHarness ring(4, S);
    ring.Feed(S);
    ring.Feed(S);
    BYTE* pFirst = ring.Base();
    const LONG cSpans = CSequentialAllocator::kSpanReferenceStock + 6;  // one refill
    std::vector<IMediaSample*> spans;
    for (LONG i = 0; i < cSpans; ++i)
        spans.push_back(ring.Alloc()->TakeSpanReference(pFirst + i % S));
    spans.push_back(ring.Alloc()->TakeSpanReference(pFirst + S));
    EXPECT_EQ(ring.SampleAt(0), spans.front());
    EXPECT_EQ(ring.SampleAt(1), spans.back());

    ASSERT_EQ(ring.Consume(2 * S), S_OK);
    EXPECT_EQ(cSpans, ring.Refs(0));  // the spans' references only
    EXPECT_EQ(1, ring.Refs(1));
    EXPECT_EQ(2, ring.FreeCount());
    for (IMediaSample* p : spans)
        p->Release();
    EXPECT_EQ(4, ring.FreeCount());
    EXPECT_EQ(0, ring.Refs(0));
}

// Outside the pending run there is no pending reference to give a stock back
// with: the span gets a plain reference.
TEST(SequentialAllocator, SpanReferenceOutsideThePendingRunIsAPlainOne)
{
    RingHarness ring(4, S);
    IMediaSample* pHeld = ring.Take();  // buffer 0, never appended
    IMediaSample* pSpan = ring.Alloc()->TakeSpanReference(ring.Base() + 10);
    EXPECT_EQ(pHeld, pSpan);
    EXPECT_EQ(2, ring.Refs(0));
    pSpan->Release();
    pHeld->Release();
    EXPECT_EQ(4, ring.FreeCount());
}

class CCountingWaitNotify final : public IRingWaitNotify {
public:
    explicit CCountingWaitNotify(std::function<void()> onWait) : m_OnWait(std::move(onWait)) {}
    void OnRingWait() override
    {
        ++m_cCalls;
        m_OnWait();
    }
    int Calls() const { return m_cCalls; }

private:
    std::function<void()> m_OnWait;
    int m_cCalls = 0;
};

// Before GetBuffer waits for the next buffer of the ring, the holder of buffers
// is told, on the waiting thread; what it lets go in there is taken at once,
// without a wait.
TEST(SequentialAllocator, WaitIsAnnouncedFirstSoThatHeldBuffersCanBeLetGo)
{
    RingHarness ring(2, S);
    ring.Feed(S, /*bHold=*/true);  // buffer 0: an output sample keeps it
    ASSERT_EQ(ring.Consume(S), S_OK);
    ring.Feed(S);                   // buffer 1
    ASSERT_EQ(ring.Consume(S), S_OK);
    ASSERT_EQ(1, ring.FreeCount());

    CCountingWaitNotify notify([&ring] { ring.ReleaseHeld(); });
    ring.Alloc()->SetWaitNotify(&notify);
    IMediaSample* p = ring.Take();  // buffer 0 comes next in ring order
    EXPECT_EQ(0, ring.IndexOf(p));
    EXPECT_EQ(1, notify.Calls());
    p->Release();
    // A buffer that is free at once is no wait.
    p = ring.Take();
    EXPECT_EQ(1, notify.Calls());
    p->Release();
    ring.Alloc()->SetWaitNotify(nullptr);
}
