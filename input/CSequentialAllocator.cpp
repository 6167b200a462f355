#include "input/CSequentialAllocator.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

CSequentialAllocator::CSequentialAllocator(HRESULT* phr) : CMemAllocator(L"CSequential Allocator", nullptr, phr) {}

CSequentialAllocator::~CSequentialAllocator()
{
    delete[] m_ppSamples;
    m_ppSamples = nullptr;
    delete[] m_plSpanStock;
    m_plSpanStock = nullptr;
}

HRESULT CSequentialAllocator::Alloc()
{
    CAutoLock lck(this);
    delete[] m_ppSamples;
    m_ppSamples = nullptr;
    delete[] m_plSpanStock;
    m_plSpanStock = nullptr;
    HRESULT hr = VFW_E_SIZENOTSET;
    if (m_lCount > 0) {
        m_ppSamples = new (std::nothrow) CMediaSample*[static_cast<std::size_t>(m_lCount)]();
        m_plSpanStock = new (std::nothrow) LONG[static_cast<std::size_t>(m_lCount)]();
        if (!m_ppSamples || !m_plSpanStock) {
            delete[] m_ppSamples;
            m_ppSamples = nullptr;
            delete[] m_plSpanStock;
            m_plSpanStock = nullptr;
            return E_OUTOFMEMORY;
        }
        hr = CMemAllocator::Alloc();
    }
    if (FAILED(hr)) {
        // Alloc runs only with every buffer back, so nothing is pending; no
        // position may point into a block that may be gone.
        delete[] m_ppSamples;
        m_ppSamples = nullptr;
        delete[] m_plSpanStock;
        m_plSpanStock = nullptr;
        m_pBase = nullptr;
        m_cbBuffer = 0;
        m_iBufferShift = -1;
        m_cBuffers = 0;
    } else {
        // CMemAllocator reports an unchanged block as S_OK too; either way every
        // sample is on the free list now, so the table is built from it.
        BYTE* pLowest = reinterpret_cast<BYTE*>(UINTPTR_MAX);
        for (CMediaSample* p = m_lFree.Head(); p; p = m_lFree.Next(p)) {
            BYTE* pData = nullptr;
            p->GetPointer(&pData);
            if (reinterpret_cast<std::uintptr_t>(pData) < reinterpret_cast<std::uintptr_t>(pLowest))
                pLowest = pData;
        }
        m_pBase = pLowest;
        m_cbBuffer = m_lSize;
        m_iBufferShift = -1;
        if (m_cbBuffer > 0 && (m_cbBuffer & (m_cbBuffer - 1)) == 0)
            m_iBufferShift = std::countr_zero(static_cast<std::uint32_t>(m_cbBuffer));
        m_cBuffers = m_lCount;
        for (CMediaSample* p = m_lFree.Head(); p; p = m_lFree.Next(p)) {
            BYTE* pData = nullptr;
            p->GetPointer(&pData);
            const LONG i = IndexOf(pData);
            if (i >= 0 && i < m_cBuffers)
                m_ppSamples[i] = p;
        }
    }
    m_cbPending = 0;
    m_pConsume = m_pBase;
    m_pNextBuffer = m_pBase;
    m_pUnappended = nullptr;
    return hr;
}

BYTE* CSequentialAllocator::RingEnd() const
{
    return m_pBase + static_cast<std::ptrdiff_t>(m_cBuffers) * m_cbBuffer;
}

STDMETHODIMP CSequentialAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* /*pStartTime*/,
                                        REFERENCE_TIME* /*pEndTime*/, DWORD /*dwFlags*/)
{
    return TakeBuffer(ppBuffer, true);
}

HRESULT CSequentialAllocator::TakeBuffer(IMediaSample** ppBuffer, bool bForReader)
{
    if (!ppBuffer)
        return E_POINTER;
    *ppBuffer = nullptr;
    bool bNotified = false;
    for (;;) {
        bool bWait = false;
        {
            CAutoLock lck(this);
            if (!m_bCommitted)
                return VFW_E_NOT_COMMITTED;
            // The sample of the next buffer, taken off the free list by identity
            // when it is there: the table gives it (a committed ring always has one).
            CMediaSample* const pNext = m_ppSamples[IndexOf(m_pNextBuffer)];
            if (m_lFree.Remove(pNext)) {
                m_pNextBuffer += m_cbBuffer;
                if (m_pNextBuffer == RingEnd())
                    m_pNextBuffer = m_pBase;
                pNext->m_cRef = 1;
                if (bForReader)
                    m_pUnappended = pNext;
                *ppBuffer = pNext;
                return S_OK;
            }
            // Before the first wait, those who hold buffers are told (below)
            // and the buffer is looked for once more.
            bWait = bNotified || !m_pWaitNotify.load(std::memory_order_acquire);
            if (bWait) {
                // Someone else may be waiting for any free buffer.
                if (m_lFree.GetCount() > 0)
                    NotifySample();
                SetWaiting();
            }
        }
        if (bWait) {
            WaitForSingleObject(m_hSem, INFINITE);
        } else if (IRingWaitNotify* pNotify = m_pWaitNotify.load(std::memory_order_acquire)) {
            bNotified = true;
            pNotify->OnRingWait();
        }
    }
}

STDMETHODIMP CSequentialAllocator::ReleaseBuffer(IMediaSample* pBuffer)
{
    if (!pBuffer)
        return E_POINTER;
    {
        CAutoLock lck(this);
        if (pBuffer == m_pUnappended) {
            m_pUnappended = nullptr;
            BYTE* pData = nullptr;
            pBuffer->GetPointer(&pData);
            BYTE* pAfter = pData + m_cbBuffer;
            if (pAfter == RingEnd())
                pAfter = m_pBase;
            // Nothing was handed out after it: the ring steps back onto it, so the
            // next buffer still starts where the pending run ends.
            if (pAfter == m_pNextBuffer)
                m_pNextBuffer = pData;
        }
    }
    // May release the allocator's self-reference: nothing touches this afterwards.
    return CMemAllocator::ReleaseBuffer(pBuffer);
}

void CSequentialAllocator::AppendSample(IMediaSample* pSample)
{
    if (!pSample)
        return;
    const LONG cb = pSample->GetActualDataLength();
    if (cb <= 0)
        return;
    {
        CAutoLock lck(this);
        if (pSample == m_pUnappended)
            m_pUnappended = nullptr;
    }
    pSample->AddRef();
    m_cbPending += cb;
}

BYTE* CSequentialAllocator::GetPending(LONG* pcbPending)
{
    if (pcbPending)
        *pcbPending = m_cbPending;
    return m_pConsume;
}

void CSequentialAllocator::ReleaseBuffers(LONG first, LONG last)
{
    for (LONG i = first; i < last; ++i) {
        if (i >= 0 && i < m_cBuffers && m_ppSamples[i]) {
            // The stock never holds the last reference: the pending one is
            // released after it.
            if (const LONG lStock = m_plSpanStock[i]) {
                m_plSpanStock[i] = 0;
                m_ppSamples[i]->m_cRef.fetch_sub(lStock, std::memory_order_release);
            }
            m_ppSamples[i]->Release();
        }
    }
}

HRESULT CSequentialAllocator::Consume(LONG cb)
{
    if (cb < 0 || cb > m_cbPending)
        return E_INVALIDARG;
    if (!m_pBase || !m_ppSamples)
        return S_OK;  // never allocated: nothing can be pending

    const LONG first = IndexOf(m_pConsume);
    LONG last = IndexOf(m_pConsume + cb);
    m_cbPending -= cb;
    m_pConsume += cb;
    if (m_cbPending == 0 && (m_pConsume - m_pBase) % m_cbBuffer != 0) {
        // The rest of this buffer is never filled: the next buffer handed out
        // starts at the next boundary.
        last += 1;
        m_pConsume = m_pBase + static_cast<std::ptrdiff_t>(last) * m_cbBuffer;
    }
    ReleaseBuffers(first, last);

    if (m_cbPending > 0 && (m_pConsume + m_cbPending - m_pBase) % m_cbBuffer != 0)
        AlignTailToBoundary();
    if (m_pConsume + m_cbPending == RingEnd())
        return MoveTailToFront();
    return S_OK;
}

void CSequentialAllocator::AlignTailToBoundary()
{
    const std::ptrdiff_t end = (m_pConsume + m_cbPending) - m_pBase;
    const std::ptrdiff_t boundary = (end / m_cbBuffer + 1) * m_cbBuffer;
    BYTE* pDest = m_pBase + boundary - m_cbPending;
    // Only pending bytes move, and only forward inside buffers that hold pending
    // bytes: no delivered span is touched.
    std::memmove(pDest, m_pConsume, static_cast<std::size_t>(m_cbPending));
    const LONG first = IndexOf(m_pConsume);
    m_pConsume = pDest;
    ReleaseBuffers(first, IndexOf(m_pConsume));
}

HRESULT CSequentialAllocator::DiscardPending()
{
    return Consume(m_cbPending);
}

IMediaSample* CSequentialAllocator::FindSample(const BYTE* p) const
{
    const LONG i = CheckedIndexOf(p);
    return i >= 0 ? m_ppSamples[i] : nullptr;
}

IMediaSample* CSequentialAllocator::TakeSpanReference(const BYTE* p)
{
    const LONG i = CheckedIndexOf(p);
    if (i < 0)
        return nullptr;
    CMediaSample* pSample = m_ppSamples[i];
    // Outside the pending run nothing would give a stock back: a plain reference.
    if (!IsPending(i)) {
        pSample->AddRef();
        return pSample;
    }
    if (m_plSpanStock[i] == 0) {
        pSample->m_cRef.fetch_add(kSpanReferenceStock, std::memory_order_relaxed);
        m_plSpanStock[i] = kSpanReferenceStock;
    }
    --m_plSpanStock[i];
    return pSample;
}

HRESULT CSequentialAllocator::MoveTailToFront()
{
    if (m_cbPending == 0) {
        m_pConsume = m_pBase;
        return S_OK;
    }
    const LONG S = m_cbBuffer;
    const LONG k = (S + m_cbPending - 1) / S;
    // The k front buffers must not be the tail's own k buffers, which only this
    // move would release.
    if (2 * static_cast<LONGLONG>(k) > m_cBuffers)
        return VFW_E_BUFFER_OVERFLOW;

    // The ring has wrapped: these are buffers 0 .. k - 1, each waited for until no
    // output sample is left over it.
    for (LONG i = 0; i < k; ++i) {
        IMediaSample* pSample = nullptr;
        const HRESULT hr = TakeBuffer(&pSample, false);
        if (FAILED(hr)) {
            for (LONG j = 0; j < i; ++j)
                m_ppSamples[j]->Release();
            CAutoLock lck(this);
            m_pNextBuffer = m_pBase;
            return hr;
        }
    }
    BYTE* pDest = m_pBase + static_cast<std::ptrdiff_t>(k) * S - m_cbPending;
    std::memcpy(pDest, m_pConsume, static_cast<std::size_t>(m_cbPending));
    m_pConsume = pDest;
    // The front buffers keep GetBuffer's reference as their pending reference.
    ReleaseBuffers(m_cBuffers - k, m_cBuffers);
    return S_OK;
}
