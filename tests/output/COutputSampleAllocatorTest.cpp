// Output samples over spans of an input block: the block goes back to the
// sequential allocator only when the input side and every sample over it have
// let go, in any order and also after both allocators were decommitted; the
// output allocator lives until its last sample is gone.
#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "input/CSequentialAllocator.h"
#include "output/COutputSampleAllocator.h"
#include "baseclasses/ComBase.h"

namespace {

LONG Refs(IMediaSample* p)
{
    return static_cast<CMediaSample*>(p)->m_cRef.load();
}

// A committed sequential allocator of four 4096-byte buffers with one buffer
// taken (the input side's reference), and a committed output allocator over it.
class OutputSampleAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HRESULT hr = S_OK;
        m_pInput = new CSequentialAllocator(&hr);
        ASSERT_EQ(S_OK, hr);
        m_pInput->AddRef();
        ALLOCATOR_PROPERTIES request{4, 4096, 1, 0};
        ALLOCATOR_PROPERTIES actual{};
        ASSERT_EQ(S_OK, m_pInput->SetProperties(&request, &actual));
        ASSERT_EQ(S_OK, m_pInput->Commit());
        ASSERT_EQ(S_OK, m_pInput->GetBuffer(&m_pBlock, nullptr, nullptr, 0));
        ASSERT_EQ(S_OK, m_pBlock->GetPointer(&m_pData));

        ASSERT_EQ(S_OK, COutputSampleAllocator::Create(m_pInput, &m_pOutput));
        ALLOCATOR_PROPERTIES outRequest{100, 0x8000, 1, 0};
        ASSERT_EQ(S_OK, m_pOutput->SetProperties(&outRequest, &actual));
        ASSERT_EQ(S_OK, m_pOutput->Commit());
    }
    void TearDown() override
    {
        if (m_pOutput) {
            m_pOutput->Decommit();
            m_pOutput->Release();
        }
        if (m_pBlock)
            m_pBlock->Release();
        m_pInput->Decommit();
        m_pInput->Release();
    }

    std::vector<IMediaSample*> Spans(int n, LONG lSpan = 100)
    {
        std::vector<IMediaSample*> samples;
        for (int i = 0; i < n; ++i) {
            IMediaSample* p = nullptr;
            EXPECT_EQ(S_OK, m_pOutput->CreateSample(m_pData + i * lSpan, lSpan, &p));
            samples.push_back(p);
        }
        return samples;
    }

    CSequentialAllocator* m_pInput = nullptr;
    IMediaSample* m_pBlock = nullptr;
    BYTE* m_pData = nullptr;
    COutputSampleAllocator* m_pOutput = nullptr;
};

TEST_F(OutputSampleAllocatorTest, SampleOverSpanPointsIntoBlockAndReferencesIt)
{
    std::vector<IMediaSample*> s = Spans(1);
    BYTE* p = nullptr;
    s[0]->GetPointer(&p);
    EXPECT_EQ(m_pData, p);
    EXPECT_EQ(100, s[0]->GetSize());
    EXPECT_EQ(100, s[0]->GetActualDataLength());
    EXPECT_EQ(2, Refs(m_pBlock));
    s[0]->Release();
    EXPECT_EQ(1, Refs(m_pBlock));
}

// 'I' is the input side's reference, digits the three output samples.
class ReleaseOrderTest : public OutputSampleAllocatorTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ReleaseOrderTest, BlockReturnsOnlyAfterLastHolderLetsGo)
{
    std::vector<IMediaSample*> s = Spans(3);
    IMediaSample* pBlock = m_pBlock;
    m_pBlock = nullptr;
    ASSERT_EQ(4, Refs(pBlock));
    LONG remaining = 4;
    for (char c : GetParam()) {
        if (c == 'I')
            pBlock->Release();
        else
            s[static_cast<std::size_t>(c - '0')]->Release();
        --remaining;
        EXPECT_EQ(remaining, Refs(pBlock)) << "after releasing " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, ReleaseOrderTest, ::testing::Values("I012", "012I", "210I", "1I20", "20I1", "I120"));

TEST_F(OutputSampleAllocatorTest, EmptySpanReferencesNoBlock)
{
    IMediaSample* p = nullptr;
    // The end of the ring is a valid address for an empty span.
    ASSERT_EQ(S_OK, m_pOutput->CreateSample(m_pData + 4 * 4096, 0, &p));
    EXPECT_EQ(1, Refs(m_pBlock));
    p->Release();
    EXPECT_EQ(1, Refs(m_pBlock));
}

// The span check once indexed the sample table with whatever address it was
// given: one just below the block read before the table.
TEST_F(OutputSampleAllocatorTest, SpanOutsideTheBlockIsRefused)
{
    BYTE elsewhere[16] = {};
    const BYTE* pBefore = reinterpret_cast<const BYTE*>(reinterpret_cast<std::uintptr_t>(m_pData) - 1);
    for (const BYTE* p : {pBefore, static_cast<const BYTE*>(m_pData + 4 * 4096), static_cast<const BYTE*>(elsewhere)}) {
        IMediaSample* pSample = nullptr;
        EXPECT_EQ(E_UNEXPECTED, m_pOutput->CreateSample(p, 1, &pSample));
        EXPECT_EQ(nullptr, pSample);
    }
}

TEST_F(OutputSampleAllocatorTest, BlocksReturnAfterBothAllocatorsAreDecommitted)
{
    std::vector<IMediaSample*> s = Spans(2);
    // The filter stops: both allocators are decommitted while samples are out,
    // and decommitting the output allocator completes at once.
    EXPECT_EQ(S_OK, m_pOutput->Decommit());
    m_pBlock->Release();
    m_pBlock = nullptr;
    EXPECT_EQ(S_OK, m_pInput->Decommit());

    IMediaSample* pBlock = m_pInput->FindSample(m_pData);
    EXPECT_EQ(2, Refs(pBlock));
    s[1]->Release();
    s[0]->Release();
    EXPECT_EQ(0, Refs(pBlock));
    // The input allocator's decommit has completed: it can start afresh.
    EXPECT_EQ(S_OK, m_pInput->Commit());
    IMediaSample* pNext = nullptr;
    ASSERT_EQ(S_OK, m_pInput->GetBuffer(&pNext, nullptr, nullptr, 0));
    BYTE* pNextData = nullptr;
    pNext->GetPointer(&pNextData);
    EXPECT_EQ(m_pData, pNextData);
    pNext->Release();
}

TEST_F(OutputSampleAllocatorTest, AllocatorIsDestroyedWithItsLastSample)
{
    std::vector<IMediaSample*> s = Spans(2);
    // The pin disconnects: it decommits and drops the allocator.
    m_pOutput->Decommit();
    const LONG before = CBaseObject::ObjectsActive();
    m_pOutput->Release();
    m_pOutput = nullptr;
    EXPECT_EQ(before, CBaseObject::ObjectsActive());
    s[0]->Release();
    EXPECT_EQ(before, CBaseObject::ObjectsActive());
    s[1]->Release();
    EXPECT_EQ(before - 1, CBaseObject::ObjectsActive());
    EXPECT_EQ(1, Refs(m_pBlock));
}

TEST_F(OutputSampleAllocatorTest, GetBufferNeverYieldsASample)
{
    IMediaSample* p = reinterpret_cast<IMediaSample*>(0x1);
    EXPECT_EQ(VFW_E_TIMEOUT, m_pOutput->GetBuffer(&p, nullptr, nullptr, AM_GBF_NOWAIT));
    EXPECT_EQ(nullptr, p);
    // A waiting GetBuffer ends with the decommit.
    HRESULT hrWait = S_OK;
    std::thread waiter([&] {
        IMediaSample* q = nullptr;
        hrWait = m_pOutput->GetBuffer(&q, nullptr, nullptr, 0);
    });
    m_pOutput->Decommit();
    waiter.join();
    EXPECT_EQ(VFW_E_NOT_COMMITTED, hrWait);
}

TEST(OutputSampleAllocator, WithoutInputAllocatorNoSampleIsMade)
{
    COutputSampleAllocator* pOutput = nullptr;
    ASSERT_EQ(S_OK, COutputSampleAllocator::Create(nullptr, &pOutput));
    BYTE b = 0;
    IMediaSample* p = nullptr;
    EXPECT_EQ(VFW_E_NO_ALLOCATOR, pOutput->CreateSample(&b, 1, &p));
    EXPECT_EQ(nullptr, p);
    pOutput->Release();
}

}  // namespace

namespace {

// A released sample object is the next one handed out, over its new span and
// with nothing left of its last use (times, marks); it still references the
// block of its new span.
TEST_F(OutputSampleAllocatorTest, ReleasedSampleIsReusedWithNothingLeftOfItsLastUse)
{
    IMediaSample* pFirst = nullptr;
    ASSERT_EQ(S_OK, m_pOutput->CreateSample(m_pData, 100, &pFirst));
    REFERENCE_TIME tStart = 5;
    REFERENCE_TIME tStop = 6;
    pFirst->SetTime(&tStart, &tStop);
    pFirst->SetSyncPoint(TRUE);
    pFirst->SetDiscontinuity(TRUE);
    pFirst->Release();
    EXPECT_EQ(1, Refs(m_pBlock));

    IMediaSample* pNext = nullptr;
    ASSERT_EQ(S_OK, m_pOutput->CreateSample(m_pData + 200, 50, &pNext));
    EXPECT_EQ(pFirst, pNext);
    BYTE* pPointer = nullptr;
    pNext->GetPointer(&pPointer);
    EXPECT_EQ(m_pData + 200, pPointer);
    EXPECT_EQ(50, pNext->GetSize());
    EXPECT_EQ(50, pNext->GetActualDataLength());
    EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, pNext->GetTime(&tStart, &tStop));
    EXPECT_EQ(S_FALSE, pNext->IsSyncPoint());
    EXPECT_EQ(S_FALSE, pNext->IsDiscontinuity());
    EXPECT_EQ(2, Refs(m_pBlock));
    pNext->Release();
    EXPECT_EQ(1, Refs(m_pBlock));
}

// Samples released on other threads come back to the creating thread's list.
TEST_F(OutputSampleAllocatorTest, SamplesReleasedOnAnotherThreadAreReused)
{
    std::vector<IMediaSample*> first = Spans(8);
    std::thread([&first] {
        for (IMediaSample* p : first)
            p->Release();
    }).join();
    std::vector<IMediaSample*> again = Spans(8);
    for (IMediaSample* p : again)
        EXPECT_NE(first.end(), std::find(first.begin(), first.end(), p));
    for (IMediaSample* p : again)
        p->Release();
    EXPECT_EQ(1, Refs(m_pBlock));
}

}  // namespace
