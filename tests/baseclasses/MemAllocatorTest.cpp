/*
 * Exercises the pooled sample allocator through its states: properties set, committed, samples
 * handed out, decommit pending, memory given up. The fixture owns one reference to a subclass that
 * reveals the waiter count, the Free calls and the destruction; teardown drops that reference and
 * expects the object to be gone. A test must therefore release its samples before it ends, because
 * a sample still out keeps the allocator alive. Tests that need a blocked caller start it on a
 * second thread and poll the waiter count before they act, so their order of events does not rest
 * on sleeps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "baseclasses/CMemAllocator.h"

namespace {

// Exposes what the tests watch: waiters, Free calls, destruction.
class CWatchedAllocator : public CMemAllocator {
public:
    CWatchedAllocator(HRESULT* phr, std::atomic<bool>* pDestroyed)
        : CMemAllocator(L"watched", nullptr, phr), m_pDestroyed(pDestroyed)
    {
    }
    // The flag lives in the fixture, because the allocator cannot be asked anything once it is
    // gone.
    ~CWatchedAllocator() override { m_pDestroyed->store(true); }
    LONG Waiting()
    {
        // The allocator serves as its own lock. Threads inside GetBuffer change the count, so it
        // is read under that lock.
        CAutoLock lck(this);
        return m_lWaiting;
    }
    int FreeCalls()
    {
        CAutoLock lck(this);
        return m_cFree;
    }
    const BYTE* Block() const { return m_pBuffer; }

protected:
    void Free() override
    {
        // A call made from the base class destructor does not reach this override, as the derived
        // part is gone by then; such a call is not counted.
        ++m_cFree;
        CMemAllocator::Free();
    }

private:
    std::atomic<bool>* m_pDestroyed;
    int m_cFree = 0;
};

// Owns one reference through m_pAlloc. A test that gives this reference up itself must set the
// pointer to null, or teardown releases it a second time.
class MemAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HRESULT hr = S_OK;
        m_pAlloc = new CWatchedAllocator(&hr, &m_destroyed);
        ASSERT_EQ(hr, S_OK);
        // The new object starts with no reference. This one is balanced by the Release in
        // TearDown, which is why that single call can destroy it.
        m_pAlloc->AddRef();
    }
    void TearDown() override
    {
        // Null when the test has already dropped the fixture's reference.
        if (m_pAlloc) {
            m_pAlloc->Decommit();
            m_pAlloc->Release();
        }
        // This also catches a leaked sample: one that was not released keeps the allocator alive,
        // and the flag stays false even if the test's own checks passed.
        EXPECT_TRUE(m_destroyed.load());
    }

    // The default alignment is 1, which leaves sizes unrounded; 0 would not do as a default, since
    // it is refused with VFW_E_BADALIGN. The resulting properties are dropped here, so a test that
    // needs the rounded size asks GetProperties.
    HRESULT Configure(LONG count, LONG size, LONG align = 1, LONG prefix = 0)
    {
        ALLOCATOR_PROPERTIES req{count, size, align, prefix}, actual{};
        return m_pAlloc->SetProperties(&req, &actual);
    }
    // Without AM_GBF_NOWAIT this blocks when no sample is free, so on the test's own thread it is
    // called while the pool still has one. The check is an EXPECT because the ASSERT macros cannot
    // be used in a function that returns a value.
    IMediaSample* Get(DWORD flags = 0)
    {
        IMediaSample* p = nullptr;
        EXPECT_EQ(m_pAlloc->GetBuffer(&p, nullptr, nullptr, flags), S_OK);
        return p;
    }
    static BYTE* Data(IMediaSample* p)
    {
        BYTE* b = nullptr;
        p->GetPointer(&b);
        return b;
    }
    // Starts GetBuffer on another thread and returns once it waits for a sample.
    std::thread StartWaitingGetBuffer(HRESULT* phr, IMediaSample** pp)
    {
        // The two result pointers are copied into the thread, so what they point to must live
        // until the caller has joined it. Neither may be read before the join.
        std::thread t([this, phr, pp] { *phr = m_pAlloc->GetBuffer(pp, nullptr, nullptr, 0); });
        // The count rises once the thread is waiting for a sample. The pool must be empty when
        // this starts: if a sample were free, GetBuffer would return without waiting and the loop
        // could go on without end.
        while (m_pAlloc->Waiting() == 0)
            std::this_thread::yield();
        return t;
    }

    std::atomic<bool> m_destroyed{false};
    CWatchedAllocator* m_pAlloc = nullptr;
};

// One request and the outcome wanted. The actual size is compared when the request succeeds, so
// the refused rows carry 0 there.
struct PropertiesCase {
    LONG size, align, prefix;
    HRESULT expected;
    LONG actualSize;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const PropertiesCase& c, std::ostream* os)
{
    *os << "size " << c.size << ", align " << c.align << ", prefix " << c.prefix;
}

class SetPropertiesTest : public MemAllocatorTest, public ::testing::WithParamInterface<PropertiesCase> {};

// Size and prefix are rounded up together, and the reported size is what remains after the prefix.
// For 100 bytes with a prefix of 8 and alignment 64, 108 becomes 128, which leaves 120 for data.
// Without a prefix, 1000 at alignment 16 becomes 1008, while 1024 is already a multiple and stays.
TEST_P(SetPropertiesTest, RoundsPrefixAndSizeUpToAlignment)
{
    const PropertiesCase& c = GetParam();
    ALLOCATOR_PROPERTIES req{3, c.size, c.align, c.prefix}, actual{};
    ASSERT_EQ(m_pAlloc->SetProperties(&req, &actual), c.expected);
    if (c.expected != S_OK)
        return;
    EXPECT_EQ(actual.cBuffers, 3);
    EXPECT_EQ(actual.cbBuffer, c.actualSize);
    EXPECT_EQ(actual.cbAlign, c.align);
    EXPECT_EQ(actual.cbPrefix, c.prefix);
    // The stored properties must show the same rounding as the ones SetProperties handed back.
    ALLOCATOR_PROPERTIES got{};
    EXPECT_EQ(m_pAlloc->GetProperties(&got), S_OK);
    EXPECT_EQ(got.cbBuffer, c.actualSize);
}

// The refused rows cover an alignment that is zero, not a power of two, or negative, and a
// negative prefix. In the last row, rounding 0x7FFFFFFF up to a multiple of 16 would give
// 0x80000000, which no longer fits in a LONG.
INSTANTIATE_TEST_SUITE_P(Cases, SetPropertiesTest,
                         ::testing::Values(PropertiesCase{1000, 1, 0, S_OK, 1000},
                                           PropertiesCase{1000, 16, 0, S_OK, 1008},
                                           PropertiesCase{1024, 16, 0, S_OK, 1024},
                                           PropertiesCase{100, 64, 8, S_OK, 120},
                                           PropertiesCase{16384, 0, 0, VFW_E_BADALIGN, 0},
                                           PropertiesCase{16384, 3, 0, VFW_E_BADALIGN, 0},
                                           PropertiesCase{16384, -4, 0, VFW_E_BADALIGN, 0},
                                           PropertiesCase{100, 4, -1, E_INVALIDARG, 0},
                                           PropertiesCase{0x7FFFFFFF, 16, 0, E_INVALIDARG, 0}));

// The buffers must follow one another at a stride of prefix plus rounded size. For 3 buffers of
// 100 bytes, alignment 64 and prefix 8, the stride is 120 + 8 = 128, so the data pointers lie at
// offsets 8, 136 and 264 in the block.
TEST_F(MemAllocatorTest, BuffersAbutInOneAlignedBlock)
{
    const struct {
        LONG count, size, align, prefix;
    } cases[] = {{4, 1000, 16, 0}, {3, 100, 64, 8}, {32, 16384, 1, 0}};
    // One allocator serves the three layouts in turn. Each round has to end with its samples
    // released and the pool decommitted, because SetProperties refuses a pool that is committed or
    // has samples out.
    for (const auto& c : cases) {
        ASSERT_EQ(Configure(c.count, c.size, c.align, c.prefix), S_OK);
        ALLOCATOR_PROPERTIES props{};
        m_pAlloc->GetProperties(&props);
        const std::ptrdiff_t stride = props.cbBuffer + c.prefix;
        ASSERT_EQ(m_pAlloc->Commit(), S_OK);

        std::vector<IMediaSample*> samples;
        for (LONG i = 0; i < c.count; ++i)
            samples.push_back(Get());
        std::vector<BYTE*> data;
        for (IMediaSample* p : samples) {
            EXPECT_EQ(p->GetSize(), props.cbBuffer);
            data.push_back(Data(p));
        }
        // The order in which the pool hands out its samples is not part of the check, so the
        // pointers are sorted by address before neighbours are compared.
        std::sort(data.begin(), data.end());
        EXPECT_EQ(data.front(), m_pAlloc->Block() + c.prefix);
        // The alignment applies to the start of the prefix, not to the data: with prefix 8 and
        // alignment 64 the data itself sits 8 bytes past an aligned address.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data.front() - c.prefix) % c.align, 0u);
        // On a page, as the platform's block is: a read copied into a buffer a
        // few bytes off its source's place in the page runs far slower.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m_pAlloc->Block()) % 4096, 0u);
        for (std::size_t i = 1; i < data.size(); ++i)
            EXPECT_EQ(data[i] - data[i - 1], stride) << "buffer " << i;

        for (IMediaSample* p : samples)
            EXPECT_EQ(p->Release(), 0u);
        ASSERT_EQ(m_pAlloc->Decommit(), S_OK);
    }
}

// Takes the allocator through the states in which a call must be refused, and checks that each
// refusal has its own code. With one sample out after Decommit, GetBuffer already fails, yet the
// properties cannot change until that sample comes back.
TEST_F(MemAllocatorTest, StateErrors)
{
    IMediaSample* p = nullptr;
    EXPECT_EQ(m_pAlloc->Commit(), VFW_E_SIZENOTSET);
    EXPECT_EQ(m_pAlloc->GetBuffer(&p, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);

    ASSERT_EQ(Configure(2, 100), S_OK);
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    EXPECT_EQ(Configure(2, 200), VFW_E_ALREADY_COMMITTED);

    IMediaSample* pOut = Get();
    ASSERT_EQ(m_pAlloc->Decommit(), S_OK);
    EXPECT_EQ(m_pAlloc->GetBuffer(&p, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Configure(2, 200), VFW_E_BUFFERS_OUTSTANDING);
    pOut->Release();
    EXPECT_EQ(Configure(2, 200), S_OK);
}

TEST_F(MemAllocatorTest, NoWaitWithNothingFreeTimesOut)
{
    ASSERT_EQ(Configure(1, 100), S_OK);
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    IMediaSample* pOut = Get();
    IMediaSample* p = nullptr;
    EXPECT_EQ(m_pAlloc->GetBuffer(&p, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(m_pAlloc->Waiting(), 0);  // a caller that never waits is not counted
    pOut->Release();
    p = Get(AM_GBF_NOWAIT);
    // With a single buffer in the pool, the sample just released is the one that must come back.
    EXPECT_EQ(p, pOut);
    p->Release();
}

TEST_F(MemAllocatorTest, GetBufferWaitsUntilASampleIsReleased)
{
    ASSERT_EQ(Configure(1, 100), S_OK);
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    IMediaSample* pOut = Get();
    // Starts at a value that is no valid count, so a call that left it untouched would fail the
    // check for 0.
    LONG lFree = -1;
    m_pAlloc->GetFreeCount(&lFree);
    EXPECT_EQ(lFree, 0);

    HRESULT hr = E_FAIL;
    IMediaSample* pGot = nullptr;
    std::thread waiter = StartWaitingGetBuffer(&hr, &pGot);
    // The waiter may own the sample again before this call returns. The result must still be the
    // count this Release reached, 0, and not the waiter's new reference.
    EXPECT_EQ(pOut->Release(), 0u);
    waiter.join();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(pGot, pOut);
    EXPECT_EQ(pGot->Release(), 0u);  // handed out with exactly one reference
}

// Both outputs start with values the call has to replace: S_OK, so that the failure must come from
// GetBuffer, and a non-null pointer, so that the null must have been written. The sample in pOut
// stays out throughout, so the wait can end through Decommit alone.
TEST_F(MemAllocatorTest, DecommitWakesWaitingGetBufferWithNotCommitted)
{
    ASSERT_EQ(Configure(1, 100), S_OK);
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    IMediaSample* pOut = Get();

    HRESULT hr = S_OK;
    IMediaSample* pGot = reinterpret_cast<IMediaSample*>(1);
    std::thread waiter = StartWaitingGetBuffer(&hr, &pGot);
    ASSERT_EQ(m_pAlloc->Decommit(), S_OK);
    waiter.join();
    EXPECT_EQ(hr, VFW_E_NOT_COMMITTED);
    EXPECT_EQ(pGot, nullptr);
    pOut->Release();
}

// With two samples out, Decommit returns at once and leaves the work pending. The first return
// leaves the count of Free calls at 0, the second brings it to 1.
TEST_F(MemAllocatorTest, DecommitCompletesWhenTheLastSampleReturns)
{
    ASSERT_EQ(Configure(2, 100), S_OK);
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    IMediaSample* a = Get();
    IMediaSample* b = Get();
    ASSERT_EQ(m_pAlloc->Decommit(), S_OK);
    EXPECT_EQ(m_pAlloc->FreeCalls(), 0);
    a->Release();
    EXPECT_EQ(m_pAlloc->FreeCalls(), 0);
    b->Release();
    EXPECT_EQ(m_pAlloc->FreeCalls(), 1);
}

TEST_F(MemAllocatorTest, CommitDuringPendingDecommitKeepsSamplesOut)
{
    ASSERT_EQ(Configure(2, 100), S_OK);
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    IMediaSample* a = Get();
    ASSERT_EQ(m_pAlloc->Decommit(), S_OK);
    // This commit calls off the pending decommit, so the sample still out stays part of the pool.
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    IMediaSample* b = Get();  // the other buffer: the pool was not rebuilt
    EXPECT_NE(a, b);
    a->Release();
    b->Release();
    ASSERT_EQ(m_pAlloc->Decommit(), S_OK);
    // One call in total: the first Decommit was called off before it got as far as Free, and this
    // one finds both samples back.
    EXPECT_EQ(m_pAlloc->FreeCalls(), 1);
}

// A decommit followed by the same properties must leave the memory where it is, which shows as an
// unchanged block address. A new count and size must then take effect: three free samples of 200
// bytes.
TEST_F(MemAllocatorTest, UnchangedPropertiesKeepTheBlock)
{
    ASSERT_EQ(Configure(2, 100), S_OK);
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    const BYTE* block = m_pAlloc->Block();
    ASSERT_EQ(m_pAlloc->Decommit(), S_OK);
    ASSERT_EQ(Configure(2, 100), S_OK);
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    EXPECT_EQ(m_pAlloc->Block(), block);
    ASSERT_EQ(m_pAlloc->Decommit(), S_OK);

    ASSERT_EQ(Configure(3, 200), S_OK);
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    LONG lFree = 0;
    m_pAlloc->GetFreeCount(&lFree);
    EXPECT_EQ(lFree, 3);
    IMediaSample* p = Get();
    EXPECT_EQ(p->GetSize(), 200);
    p->Release();
}

TEST_F(MemAllocatorTest, AllocatorOutlivesItsLastReferenceWhileSamplesAreOut)
{
    ASSERT_EQ(Configure(1, 100), S_OK);
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    IMediaSample* p = Get();
    m_pAlloc->Decommit();
    m_pAlloc->Release();
    // Keeps TearDown from touching a reference that has already been given back; it still checks
    // the destruction flag.
    m_pAlloc = nullptr;
    EXPECT_FALSE(m_destroyed.load());
    p->Release();  // completes the decommit and drops the last reference
    EXPECT_TRUE(m_destroyed.load());
}

// Counts references without deleting anything, because the test keeps the object on its stack.
struct CCountingNotify : IMemAllocatorNotifyCallbackTemp {
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return static_cast<ULONG>(++m_cRef); }
    ULONG Release() override { return static_cast<ULONG>(--m_cRef); }
    HRESULT NotifyRelease() override
    {
        ++m_cNotified;
        return S_OK;
    }
    std::atomic<int> m_cRef{0};
    std::atomic<int> m_cNotified{0};
};

TEST_F(MemAllocatorTest, ReleaseCallbackRunsOnEveryReturnedSample)
{
    void* pv = nullptr;
    ASSERT_EQ(m_pAlloc->QueryInterface(IID_IMemAllocatorCallbackTemp, &pv), S_OK);
    auto* pCallback = static_cast<IMemAllocatorCallbackTemp*>(pv);
    CCountingNotify notify;
    ASSERT_EQ(pCallback->SetNotify(&notify), S_OK);
    // SetNotify must take a reference of its own.
    EXPECT_EQ(notify.m_cRef.load(), 1);

    ASSERT_EQ(Configure(2, 100), S_OK);
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    Get()->Release();
    Get()->Release();
    EXPECT_EQ(notify.m_cNotified.load(), 2);

    // The callback has to be cleared while notify still exists, or the allocator would keep a
    // pointer to a dead stack object.
    ASSERT_EQ(pCallback->SetNotify(nullptr), S_OK);
    EXPECT_EQ(notify.m_cRef.load(), 0);
    pCallback->Release();
}

// Four threads compete for two buffers, so some of them have to wait. Each fills its 64 bytes with
// its own index and reads them back; if two held the same buffer at once, one could find the
// other's value.
TEST_F(MemAllocatorTest, ConcurrentGetAndReleaseNeverShareASample)
{
    constexpr int kThreads = 4, kRounds = 2000;
    ASSERT_EQ(Configure(2, 64), S_OK);
    ASSERT_EQ(m_pAlloc->Commit(), S_OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value, because the loop changes t while the threads already
        // run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                IMediaSample* p = nullptr;
                if (m_pAlloc->GetBuffer(&p, nullptr, nullptr, 0) != S_OK) {
                    ++failures;
                    return;
                }
                BYTE* b = Data(p);
                std::fill(b, b + 64, static_cast<BYTE>(t));
                if (std::any_of(b, b + 64, [t](BYTE x) { return x != t; }))
                    ++failures;
                p->Release();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    LONG lFree = 0;
    m_pAlloc->GetFreeCount(&lFree);
    // Both buffers must be back in the pool, so the 8000 rounds lost none.
    EXPECT_EQ(lFree, 2);
}

TEST(MemAllocatorFactoryTest, CreateInstanceAnswersMemAllocator)
{
    HRESULT hr = E_FAIL;
    CUnknown* pUnk = CMemAllocator::CreateInstance(nullptr, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(pUnk, nullptr);
    void* pv = nullptr;
    // The new object holds no reference yet, so the one added by this query is the first.
    ASSERT_EQ(pUnk->NonDelegatingQueryInterface(IID_IMemAllocator, &pv), S_OK);
    static_cast<IMemAllocator*>(pv)->Release();  // the only reference: destroys it
}

}  // namespace
