/*
 * Turns the input pin's calls into hooks on the owning filter, with the base class's own handling
 * run before or after each hook. Activation, begin-flush, new segments and samples go through the
 * base first; deactivation and end-flush reach the sink first. The pin and the filter share
 * m_bCompletePosted, which Active and EndFlush clear and PostCompleteOnce sets.
 */
#include "host/COneInputSink.h"

#include <new>

// COneInputSinkPin

COneInputSinkPin::COneInputSinkPin(COneInputSink* pSink, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(L"COneInputSinkPin", pSink, pLock, phr, L"Input"), m_pSink(pSink)
{
}

HRESULT COneInputSinkPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    return m_pSink->CheckInputType(*pmt);
}

HRESULT COneInputSinkPin::Active()
{
    const HRESULT hr = CBaseInputPin::Active();
    if (SUCCEEDED(hr)) {
        // Cleared before the hook, so a sink may already post its completion from OnActive.
        m_pSink->m_bCompletePosted = false;
        m_pSink->OnActive();
    }
    return hr;
}

HRESULT COneInputSinkPin::Inactive()
{
    m_pSink->OnInactive();
    return CBaseInputPin::Inactive();
}

STDMETHODIMP COneInputSinkPin::EndOfStream()
{
    if (IsStopped())
        return VFW_E_WRONG_STATE;
    if (IsFlushing())
        return S_FALSE;
    return m_pSink->OnEndOfStream();
}

STDMETHODIMP COneInputSinkPin::BeginFlush()
{
    const HRESULT hr = CBaseInputPin::BeginFlush();
    m_pSink->OnBeginFlush();
    return hr;
}

STDMETHODIMP COneInputSinkPin::EndFlush()
{
    m_pSink->OnEndFlush();
    // Cleared while EndOfStream still turns calls away as flushing, so the next end of stream let
    // through can post again.
    m_pSink->m_bCompletePosted = false;
    return CBaseInputPin::EndFlush();
}

STDMETHODIMP COneInputSinkPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    const HRESULT hr = CBaseInputPin::NewSegment(tStart, tStop, dRate);
    m_pSink->OnNewSegment(tStart, tStop, dRate);
    return hr;
}

STDMETHODIMP COneInputSinkPin::Receive(IMediaSample* pSample)
{
    const HRESULT hr = CBaseInputPin::Receive(pSample);
    // Compared with S_OK, not tested with SUCCEEDED: S_FALSE is a success code, yet its sample
    // must not reach the sink.
    if (hr != S_OK)
        return hr;
    return m_pSink->OnReceive(pSample);
}

STDMETHODIMP COneInputSinkPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed)
{
    if (!pSamples || !nSamplesProcessed)
        return E_POINTER;
    m_pSink->OnReceiveMultiple();
    *nSamplesProcessed = 0;
    HRESULT hr = S_OK;
    // If the third of five samples gets S_FALSE, the caller sees a count of 2 and S_FALSE.
    for (LONG i = 0; i < nSamples; ++i) {
        hr = COneInputSinkPin::Receive(pSamples[i]);
        if (hr != S_OK)
            break;
        ++*nSamplesProcessed;
    }
    return hr;
}

STDMETHODIMP COneInputSinkPin::ReceiveCanBlock() { return m_pSink->CanBlock(); }

// COneInputSink

COneInputSink::COneInputSink(LPCWSTR pName, HRESULT* phr) : CBaseFilter(pName, nullptr, &m_csFilter, GUID_NULL, phr)
{
    AddRef();  // the creator's reference, which it adopts
    HRESULT hr = S_OK;
    m_pPin = mpegsplit::ComPtr<COneInputSinkPin>(new (std::nothrow) COneInputSinkPin(this, &m_csFilter, &hr));
    if (!m_pPin)
        hr = E_OUTOFMEMORY;
    if (FAILED(hr) && phr)
        *phr = hr;
}

COneInputSink::~COneInputSink()
{
    if (m_pPin)
        m_pPin->Disconnect();
}

void COneInputSink::PostCompleteOnce(LONG_PTR lParam2)
{
    // exchange returns the old value, so of two threads arriving together just one posts.
    if (!m_bCompletePosted.exchange(true))
        NotifyEvent(EC_COMPLETE, S_OK, lParam2);
}
