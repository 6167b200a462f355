#include "api/CQueueSink.h"

#include <new>

// CQueueSinkPin

CQueueSinkPin::CQueueSinkPin(CQueueSink* pSink, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(L"CQueueSinkPin", pSink, pLock, phr, L"Input"), m_pSink(pSink)
{
}

HRESULT CQueueSinkPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    return *pmt == m_pSink->m_type ? S_OK : S_FALSE;
}

HRESULT CQueueSinkPin::Active()
{
    const HRESULT hr = CBaseInputPin::Active();
    if (SUCCEEDED(hr)) {
        m_pSink->m_bCompletePosted = false;
        m_pSink->m_pQueue->SetRunning(m_pSink->m_stream, true);
    }
    return hr;
}

HRESULT CQueueSinkPin::Inactive()
{
    // A push waiting for room ends first, so the upstream queue thread can stop.
    m_pSink->m_pQueue->SetRunning(m_pSink->m_stream, false);
    return CBaseInputPin::Inactive();
}

HRESULT CQueueSinkPin::EndOfStream()
{
    if (IsStopped())
        return VFW_E_WRONG_STATE;
    if (IsFlushing())
        return S_FALSE;
    // Posted before the end reaches the target, so that a caller who sees
    // every stream ended finds the graph's EC_COMPLETE (posted once the last
    // sink has posted its own) among the graph's events.
    if (!m_pSink->m_bCompletePosted.exchange(true))
        m_pSink->NotifyEvent(EC_COMPLETE, S_OK, 0);
    m_pSink->m_pQueue->PushEnd(m_pSink->m_stream);
    return S_OK;
}

HRESULT CQueueSinkPin::BeginFlush()
{
    CBaseInputPin::BeginFlush();
    m_pSink->m_pQueue->BeginFlush(m_pSink->m_stream);
    return S_OK;
}

HRESULT CQueueSinkPin::EndFlush()
{
    m_pSink->m_pQueue->EndFlush(m_pSink->m_stream);
    m_pSink->m_bCompletePosted = false;
    return CBaseInputPin::EndFlush();
}

HRESULT CQueueSinkPin::Receive(IMediaSample* pSample)
{
    const HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    return m_pSink->m_pQueue->Push(m_pSink->m_stream, pSample);
}

HRESULT CQueueSinkPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed)
{
    if (!pSamples || !nSamplesProcessed)
        return E_POINTER;
    *nSamplesProcessed = 0;
    HRESULT hr = S_OK;
    for (LONG i = 0; i < nSamples; ++i) {
        hr = CQueueSinkPin::Receive(pSamples[i]);
        if (hr != S_OK)
            break;
        ++*nSamplesProcessed;
    }
    return hr;
}

HRESULT CQueueSinkPin::ReceiveCanBlock() { return m_pSink->m_bNeverBlocks ? S_FALSE : S_OK; }

// CQueueSink

CQueueSink::CQueueSink(CSampleTarget* pQueue, int stream, const CMediaType& type, bool bNeverBlocks, HRESULT* phr)
    : CBaseFilter(L"CQueueSink", nullptr, &m_csFilter, GUID_NULL, phr), m_pQueue(pQueue), m_stream(stream),
      m_type(type), m_bNeverBlocks(bNeverBlocks)
{
    AddRef();  // the creator's reference, which it adopts
    HRESULT hr = S_OK;
    m_pPin = mpegsplit::ComPtr<CQueueSinkPin>(new (std::nothrow) CQueueSinkPin(this, &m_csFilter, &hr));
    if (!m_pPin)
        hr = E_OUTOFMEMORY;
    if (FAILED(hr) && phr)
        *phr = hr;
}

CQueueSink::~CQueueSink()
{
    if (m_pPin)
        m_pPin->Disconnect();
}
