// COutputSampleAllocator: the allocator of every output pin. It owns no memory:
// its samples are plain CMediaSample objects over spans of input blocks held by
// the input pin's CSequentialAllocator. It exists so that each output sample has
// an owning allocator whose ReleaseBuffer runs when the sample's last reference
// goes; there the input block is given back and the sample object destroyed.
//
// References of one output sample (all taken by CreateSample):
//   - one on the sample itself, for whoever it is handed to;
//   - one on the input sample whose buffer holds the span's first byte: since
//     the sequential allocator hands buffers out only in ring order, that
//     reference keeps the whole span from being refilled;
//   - one on this allocator, so that it outlives the pin's disconnection for as
//     long as samples over it are alive.
// ReleaseBuffer gives the last two back, on whatever thread drops the sample. An
// empty span covers no input byte and references no input sample.
//
// Sample objects are reused: ReleaseBuffer puts a released sample on a shared
// return list (a lock-free push, from any thread), and CreateSample takes
// samples from a list of its own, which it refills by taking the whole return
// list in one exchange. In the steady state no sample is allocated or freed;
// every sample object is destroyed with the allocator. CreateSample runs on one
// thread at a time (the thread that parses the input): the own list is that
// thread's alone, and the single taker makes the exchange free of ABA.
//
// Properties are stored and reported but allocate nothing; the free list stays
// empty, so Commit and Decommit complete at once even with samples in use, and
// GetBuffer never yields a sample (VFW_E_TIMEOUT without waiting, otherwise
// VFW_E_NOT_COMMITTED once decommitted).
#pragma once

#include <atomic>

#include "baseclasses/CBaseAllocator.h"

class CSequentialAllocator;

class COutputSampleAllocator : public CBaseAllocator {
public:
    // A new allocator with one reference, bound to pInputAllocator (may be null:
    // then no sample can be made). The failure of the base's construction, or
    // E_OUTOFMEMORY, with *ppAllocator null.
    static HRESULT Create(CSequentialAllocator* pInputAllocator, COutputSampleAllocator** ppAllocator);

    // IMemAllocator
    // Called by a sample whose count reached 0: the input sample over its span
    // is released, the sample destroyed, and the sample's reference on this
    // allocator dropped (which may destroy it). No lock is taken.
    STDMETHODIMP ReleaseBuffer(IMediaSample* pSample) override;

    // A sample over [pData, pData + lLength), which must lie in a buffer of the
    // input allocator, with one reference for the caller; the input sample and
    // this allocator are referenced for it (an empty span references no input
    // sample). VFW_E_NO_ALLOCATOR without an input allocator, E_UNEXPECTED when
    // no input sample holds pData, E_INVALIDARG for a negative length or a null
    // pData with a length, E_OUTOFMEMORY.
    HRESULT CreateSample(const BYTE* pData, LONG lLength, IMediaSample** ppSample);

    CSequentialAllocator* InputAllocator() const { return m_pInputAllocator; }

protected:
    // There is no memory to free.
    void Free() override {}

private:
    COutputSampleAllocator(CSequentialAllocator* pInputAllocator, HRESULT* phr);
    ~COutputSampleAllocator() override;

    // The input pin's allocator: not counted. While an output sample lives, the
    // input sample it references keeps that allocator from completing a
    // decommit, and so alive.
    CSequentialAllocator* const m_pInputAllocator;
    // Released samples, chained through m_pNext: pushed by ReleaseBuffer on any
    // thread, taken whole by CreateSample.
    std::atomic<CMediaSample*> m_pReturned{nullptr};
    // Samples ready for CreateSample, chained through m_pNext; CreateSample's
    // thread only.
    CMediaSample* m_pSpare = nullptr;
};
