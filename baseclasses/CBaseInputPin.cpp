/*
 * Implements the receiving end of a connection: it holds an allocator and decides whether an
 * incoming sample may be processed. The allocator arrives through NotifyAllocator or is created on
 * demand by GetAllocator, and it stays until BreakConnect. Receive asks CheckStreaming, whose
 * answer depends on the filter state and on the marks that BeginFlush, EndFlush and Inactive
 * change.
 */
#include "baseclasses/CBaseInputPin.h"

#include "baseclasses/CMemAllocator.h"

CBaseInputPin::CBaseInputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                             LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT),
      m_pAllocator(nullptr),
      m_bReadOnly(FALSE),
      m_bFlushing(FALSE)
{
}

CBaseInputPin::~CBaseInputPin()
{
    SafeRelease(m_pAllocator);
}

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMemInputPin)
        return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// IMemInputPin

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator)
{
    if (!ppAllocator)
        return E_POINTER;
    *ppAllocator = nullptr;
    CAutoLock lock(m_pLock);
    if (!m_pAllocator) {
        const HRESULT hr = CMemAllocator::CreateAllocator(&m_pAllocator);
        if (FAILED(hr))
            return hr;
    }
    m_pAllocator->AddRef();
    *ppAllocator = m_pAllocator;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    if (!pAllocator)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    // The new reference is taken before the old one is dropped, so being handed the allocator
    // already held cannot destroy it.
    pAllocator->AddRef();
    IMemAllocator* pOld = m_pAllocator;
    m_pAllocator = pAllocator;
    if (pOld)
        pOld->Release();
    m_bReadOnly = bReadOnly;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* /*pProps*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample)
{
    if (!pSample)
        return E_POINTER;
    return CheckStreaming();
}

STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed)
{
    if (!pSamples || !nSamplesProcessed)
        return E_POINTER;
    HRESULT hr = S_OK;
    *nSamplesProcessed = 0;
    // Receive is virtual, so a derived pin's version handles each sample. With three samples and
    // S_FALSE for the second, the count is 1 and S_FALSE is returned; with nSamples 0 the result
    // is S_OK.
    for (LONG i = 0; i < nSamples; i++) {
        hr = Receive(pSamples[i]);
        if (hr != S_OK)
            break;
        (*nSamplesProcessed)++;
    }
    return hr;
}

STDMETHODIMP CBaseInputPin::ReceiveCanBlock()
{
    return S_OK;
}

// IPin

STDMETHODIMP CBaseInputPin::BeginFlush()
{
    m_bFlushing = TRUE;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush()
{
    m_bFlushing = FALSE;
    m_bRunTimeError = FALSE;
    return S_OK;
}

// CBasePin

HRESULT CBaseInputPin::BreakConnect()
{
    if (m_pAllocator) {
        m_pAllocator->Decommit();
        SafeRelease(m_pAllocator);
    }
    return S_OK;
}

HRESULT CBaseInputPin::Inactive()
{
    // Both marks are cleared before the allocator check, so they are reset even when
    // VFW_E_NO_ALLOCATOR is returned.
    m_bRunTimeError = FALSE;
    m_bFlushing = FALSE;
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Decommit();
}

HRESULT CBaseInputPin::CheckStreaming()
{
    // The order sets the priority: a pin that is both flushing and in error answers S_FALSE, not
    // VFW_E_RUNTIME_ERROR.
    if (IsStopped())
        return VFW_E_WRONG_STATE;
    if (m_bFlushing)
        return S_FALSE;
    if (m_bRunTimeError)
        return VFW_E_RUNTIME_ERROR;
    return S_OK;
}
