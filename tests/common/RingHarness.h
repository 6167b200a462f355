// Drives a CSequentialAllocator the way the reader and the filter's receive path
// do, with every byte of the input drawn from the pattern of BytePattern.h so
// that the pending run can be checked byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "common/BytePattern.h"
#include "input/CSequentialAllocator.h"

namespace testkit {

class RingHarness {
public:
    RingHarness(LONG cBuffers, LONG cbBuffer) : m_cBuffers(cBuffers), m_cbBuffer(cbBuffer)
    {
        HRESULT hr = S_OK;
        m_pAlloc = new CSequentialAllocator(&hr);
        EXPECT_EQ(hr, S_OK);
        m_pAlloc->AddRef();
        ALLOCATOR_PROPERTIES req{cBuffers, cbBuffer, 1, 0};
        ALLOCATOR_PROPERTIES actual{};
        EXPECT_EQ(m_pAlloc->SetProperties(&req, &actual), S_OK);
        EXPECT_EQ(m_pAlloc->Commit(), S_OK);
        // Buffer 0 comes out first after a commit; its data address is the base.
        IMediaSample* p = Take();
        p->GetPointer(&m_pBase);
        p->Release();
    }
    ~RingHarness()
    {
        m_pAlloc->Decommit();
        m_pAlloc->Release();
    }
    RingHarness(const RingHarness&) = delete;
    RingHarness& operator=(const RingHarness&) = delete;

    CSequentialAllocator* Alloc() const { return m_pAlloc; }
    BYTE* Base() const { return m_pBase; }

    IMediaSample* Take()
    {
        IMediaSample* p = nullptr;
        EXPECT_EQ(m_pAlloc->GetBuffer(&p, nullptr, nullptr, 0), S_OK);
        return p;
    }
    LONG IndexOf(IMediaSample* p) const
    {
        BYTE* pData = nullptr;
        p->GetPointer(&pData);
        return static_cast<LONG>((pData - m_pBase) / m_cbBuffer);
    }
    IMediaSample* SampleAt(LONG index) const { return m_pAlloc->FindSample(m_pBase + index * m_cbBuffer); }
    LONG Refs(LONG index) const { return static_cast<CMediaSample*>(SampleAt(index))->m_cRef.load(); }
    std::vector<LONG> AllRefs() const
    {
        std::vector<LONG> refs;
        for (LONG i = 0; i < m_cBuffers; ++i)
            refs.push_back(Refs(i));
        return refs;
    }
    LONG FreeCount() const
    {
        LONG n = 0;
        m_pAlloc->GetFreeCount(&n);
        return n;
    }

    // What the reader does with one block of cb stream bytes, and the receive
    // path's append. With bHold an extra reference stays on the buffer, as an
    // output sample over it would keep. Returns the buffer index.
    LONG Feed(LONG cb, bool bHold = false)
    {
        IMediaSample* p = Take();
        BYTE* pData = nullptr;
        p->GetPointer(&pData);
        for (LONG i = 0; i < cb; ++i)
            pData[i] = PatternByte(m_written + i);
        p->SetActualDataLength(cb);
        m_pAlloc->AppendSample(p);
        m_written += cb;
        if (bHold) {
            p->AddRef();
            m_held.push_back(p);
        }
        const LONG index = IndexOf(p);
        p->Release();
        return index;
    }
    HRESULT Consume(LONG cb)
    {
        const HRESULT hr = m_pAlloc->Consume(cb);
        if (SUCCEEDED(hr) || hr == VFW_E_NOT_COMMITTED)
            m_consumed += cb;
        return hr;
    }
    HRESULT Discard()
    {
        const HRESULT hr = m_pAlloc->DiscardPending();
        m_consumed = m_written;
        return hr;
    }
    std::vector<IMediaSample*>& Held() { return m_held; }
    void ReleaseHeld()
    {
        for (IMediaSample* p : m_held)
            p->Release();
        m_held.clear();
    }

    LONG PendingCount() const
    {
        LONG cb = 0;
        m_pAlloc->GetPending(&cb);
        return cb;
    }
    LONG PendingOffset() const
    {
        LONG cb = 0;
        return static_cast<LONG>(m_pAlloc->GetPending(&cb) - m_pBase);
    }
    // The pending run is exactly the stream bytes not yet consumed.
    ::testing::AssertionResult PendingIntact() const
    {
        LONG cb = 0;
        const BYTE* p = m_pAlloc->GetPending(&cb);
        if (cb != m_written - m_consumed)
            return ::testing::AssertionFailure() << "pending " << cb << ", expected " << (m_written - m_consumed);
        for (LONG i = 0; i < cb; ++i) {
            if (p[i] != PatternByte(m_consumed + i))
                return ::testing::AssertionFailure() << "byte " << i << " of the pending run (stream offset "
                                                     << (m_consumed + i) << ") is wrong";
        }
        return ::testing::AssertionSuccess();
    }

private:
    LONG m_cBuffers;
    LONG m_cbBuffer;
    CSequentialAllocator* m_pAlloc = nullptr;
    BYTE* m_pBase = nullptr;
    LONGLONG m_written = 0;   // stream bytes appended so far
    LONGLONG m_consumed = 0;  // stream offset of the first pending byte
    std::vector<IMediaSample*> m_held;
};

}  // namespace testkit
