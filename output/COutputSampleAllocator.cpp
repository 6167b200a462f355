#include "output/COutputSampleAllocator.h"

#include <new>

#include "input/CSequentialAllocator.h"

COutputSampleAllocator::COutputSampleAllocator(CSequentialAllocator* pInputAllocator, HRESULT* phr)
    : CBaseAllocator(nullptr, nullptr, phr, TRUE, FALSE), m_pInputAllocator(pInputAllocator)
{
}

COutputSampleAllocator::~COutputSampleAllocator()
{
    // The last reference is gone, so every sample is back on one of the lists.
    CMediaSample* pList[] = {m_pSpare, m_pReturned.exchange(nullptr, std::memory_order_acquire)};
    for (CMediaSample* p : pList) {
        while (p) {
            CMediaSample* pNext = p->m_pNext;
            delete p;
            p = pNext;
        }
    }
}

HRESULT COutputSampleAllocator::Create(CSequentialAllocator* pInputAllocator, COutputSampleAllocator** ppAllocator)
{
    if (!ppAllocator)
        return E_POINTER;
    *ppAllocator = nullptr;
    HRESULT hr = S_OK;
    auto* pNew = new (std::nothrow) COutputSampleAllocator(pInputAllocator, &hr);
    if (!pNew)
        return E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete pNew;
        return hr;
    }
    pNew->NonDelegatingAddRef();
    *ppAllocator = pNew;
    return S_OK;
}

HRESULT COutputSampleAllocator::CreateSample(const BYTE* pData, LONG lLength, IMediaSample** ppSample)
{
    if (!ppSample)
        return E_POINTER;
    *ppSample = nullptr;
    if (!m_pInputAllocator)
        return VFW_E_NO_ALLOCATOR;
    if (lLength < 0 || (!pData && lLength > 0))
        return E_INVALIDARG;
    // An empty span covers no byte of any block, and its address may be the end
    // of the ring: it references no input sample.
    IMediaSample* pInput = nullptr;
    if (lLength > 0) {
        pInput = m_pInputAllocator->TakeSpanReference(pData);
        if (!pInput)
            return E_UNEXPECTED;
    }

    if (!m_pSpare)
        m_pSpare = m_pReturned.exchange(nullptr, std::memory_order_acquire);
    CMediaSample* pSample = m_pSpare;
    // The sample only reads the span: downstream got this allocator read-only.
    if (pSample) {
        m_pSpare = pSample->m_pNext;
        pSample->m_pNext = nullptr;
        pSample->SetPointer(const_cast<BYTE*>(pData), lLength);
    } else {
        HRESULT hr = S_OK;
        pSample = new (std::nothrow) CMediaSample(nullptr, this, &hr, const_cast<BYTE*>(pData), lLength);
        if (!pSample) {
            hr = E_OUTOFMEMORY;
        } else if (FAILED(hr)) {
            delete pSample;
            pSample = nullptr;
        }
        if (!pSample) {
            if (pInput)
                pInput->Release();
            return hr;
        }
    }
    AddRef();
    // A free sample has no reference that anyone could touch: a store, not an
    // interlocked increment.
    pSample->m_cRef.store(1, std::memory_order_relaxed);
    *ppSample = pSample;
    return S_OK;
}

STDMETHODIMP COutputSampleAllocator::ReleaseBuffer(IMediaSample* pSample)
{
    if (!pSample)
        return E_POINTER;
    auto* pMediaSample = static_cast<CMediaSample*>(pSample);
    BYTE* pData = pMediaSample->Buffer();
    // Looked up before anything is released: the input allocator stays alive at
    // least until its sample is given back.
    IMediaSample* pInput = nullptr;
    if (m_pInputAllocator && pData && pMediaSample->BufferSize() > 0)
        pInput = m_pInputAllocator->FindSample(pData);
    if (pInput)
        pInput->Release();
    // Its times and marks were cleared by its Release; the next CreateSample
    // points it at a new span.
    pMediaSample->m_pNext = m_pReturned.load(std::memory_order_relaxed);
    while (!m_pReturned.compare_exchange_weak(pMediaSample->m_pNext, pMediaSample, std::memory_order_release,
                                              std::memory_order_relaxed)) {
    }
    // The sample's reference; this allocator may be gone afterwards.
    Release();
    return S_OK;
}
