/*
 * Hashes, counts and optionally stores the samples that reach one input pin, and can hold the
 * stream once a chosen number of bytes has arrived. Receive first waits at the gate event, then
 * updates the digest, the counters and the kept bytes under m_csData; when the number given to
 * HoldAfter is reached it closes the gate and signals m_hBytes, so the next sample waits.
 * BeginFlush and Inactive open the gate so that a waiting upstream thread can leave. The accessors
 * read under the same lock, and seeking calls go to the connected upstream pin.
 */
#include "CDigestSink.h"

#include <new>

CDigestSinkPin::CDigestSinkPin(CDigestSink* pSink, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(L"CDigestSinkPin", pSink, pLock, phr, L"Input"), m_pSink(pSink)
{
}

HRESULT CDigestSinkPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    // S_FALSE means refusal here although SUCCEEDED holds for it, so a caller must compare with
    // S_OK.
    return IsEqualGUID(pmt->majortype, m_pSink->m_majortype) && IsEqualGUID(pmt->subtype, m_pSink->m_subtype)
               ? S_OK
               : S_FALSE;
}

STDMETHODIMP CDigestSinkPin::EndOfStream()
{
    {
        // The inner block ends the lock before NotifyEvent, so the graph is never called with
        // m_csData held.
        CAutoLock lock(&m_pSink->m_csData);
        // A flush does not reset this count, so it covers the sink's whole life.
        ++m_pSink->m_cEndOfStream;
        SetEvent(m_pSink->m_hBytes);
    }
    m_pSink->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(m_pSink)));
    return S_OK;
}

// What arrives after a flush starts the stream anew (a seek).
STDMETHODIMP CDigestSinkPin::BeginFlush()
{
    // The base goes first so that the pin is already flushing when the gate opens: a Receive that
    // wakes then drops its sample instead of adding it to the new stream.
    const HRESULT hr = CBaseInputPin::BeginFlush();
    m_pSink->OpenGate();
    CAutoLock lock(&m_pSink->m_csData);
    m_pSink->m_md5 = CMd5();
    m_pSink->m_cb = 0;
    m_pSink->m_cSamples = 0;
    m_pSink->m_bytes.clear();
    return hr;
}

HRESULT CDigestSinkPin::Inactive()
{
    m_pSink->OpenGate();
    return CBaseInputPin::Inactive();
}

STDMETHODIMP CDigestSinkPin::Receive(IMediaSample* pSample)
{
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // S_FALSE from the base also ends the call, so only S_OK leads on to the gate.
    if (hr != S_OK)
        return hr;
    // The wait is made without m_csData; otherwise the accessors and BeginFlush would block for as
    // long as a sample is held.
    WaitForSingleObject(m_pSink->m_hGate, INFINITE);
    // A sample held across a flush belongs to the stream before it.
    if (IsFlushing() || IsStopped())
        return S_FALSE;
    BYTE* pData = nullptr;
    if (FAILED(pSample->GetPointer(&pData)))
        return E_FAIL;
    const LONG cb = pSample->GetActualDataLength();
    CAutoLock lock(&m_pSink->m_csData);
    m_pSink->m_md5.Update(pData, static_cast<std::size_t>(cb));
    m_pSink->m_cb += static_cast<ULONGLONG>(cb);
    ++m_pSink->m_cSamples;
    if (m_pSink->m_bKeepBytes)
        m_pSink->m_bytes.insert(m_pSink->m_bytes.end(), pData, pData + cb);
    // Zero means no limit. After HoldAfter(1), a first sample of 2048 bytes is counted whole, 2048
    // >= 1 closes the gate, and the second sample waits. Clearing the limit makes this happen once
    // per HoldAfter.
    if (m_pSink->m_cbSignal && m_pSink->m_cb >= m_pSink->m_cbSignal) {
        m_pSink->m_cbSignal = 0;
        ResetEvent(m_pSink->m_hGate);
        SetEvent(m_pSink->m_hBytes);
    }
    return S_OK;
}

// The gate starts set, so samples pass until a limit is reached. Both events are manual reset: one
// SetEvent lasts until an explicit ResetEvent.
CDigestSink::CDigestSink(const GUID& majortype, const GUID& subtype, BOOL bKeepBytes, HRESULT* phr)
    : CBaseFilter(L"CDigestSink", nullptr, &m_csFilter, GUID_NULL, phr),
      m_majortype(majortype),
      m_subtype(subtype),
      m_bKeepBytes(bKeepBytes),
      m_hBytes(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hGate(CreateEventW(nullptr, TRUE, TRUE, nullptr))
{
    // Taken before the pin is built, so that a paired AddRef and Release during construction
    // cannot bring the count to zero.
    AddRef();
    HRESULT hr = S_OK;
    m_pPin = new (std::nothrow) CDigestSinkPin(this, &m_csFilter, &hr);
    if (!m_pPin)
        hr = E_OUTOFMEMORY;
    else
        m_pPin->AddRef();
    // Written only on failure, so the caller sets *phr to a success code beforehand.
    if (FAILED(hr) && phr)
        *phr = hr;
}

CDigestSink::~CDigestSink()
{
    if (m_pPin) {
        m_pPin->Disconnect();
        m_pPin->Release();
    }
    CloseHandle(m_hBytes);
    CloseHandle(m_hGate);
}

ULONGLONG CDigestSink::Bytes()
{
    CAutoLock lock(&m_csData);
    return m_cb;
}

LONG CDigestSink::Samples()
{
    CAutoLock lock(&m_csData);
    return m_cSamples;
}

LONG CDigestSink::EndOfStreamCount()
{
    CAutoLock lock(&m_csData);
    return m_cEndOfStream;
}

std::string CDigestSink::Digest()
{
    CAutoLock lock(&m_csData);
    // HexDigest works on a copy, so m_md5 can go on taking samples afterwards.
    CMd5 copy = m_md5;
    return copy.HexDigest();
}

std::vector<BYTE> CDigestSink::KeptBytes()
{
    CAutoLock lock(&m_csData);
    return m_bytes;
}

void CDigestSink::HoldAfter(ULONGLONG cb)
{
    CAutoLock lock(&m_csData);
    // The limit is compared with the total since the last flush, earlier bytes included, and only
    // when a sample arrives. The gate itself is not touched here.
    m_cbSignal = cb;
    ResetEvent(m_hBytes);
}

HRESULT CDigestSink::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IAMFilterMiscFlags))
        return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    if (IsEqualIID(riid, IID_IMediaSeeking))
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

IMediaSeeking* CDigestSink::Upstream()
{
    IPin* pPeer = nullptr;
    if (!m_pPin || FAILED(m_pPin->ConnectedTo(&pPeer)) || !pPeer)
        return nullptr;
    IMediaSeeking* pSeeking = nullptr;
    if (FAILED(pPeer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking))))
        pSeeking = nullptr;
    // Only the pin reference is dropped; the one on pSeeking passes to the caller, and Forward
    // releases it.
    pPeer->Release();
    return pSeeking;
}

namespace {
// Calls f on the upstream IMediaSeeking, E_NOTIMPL when there is none.
template <typename F>
HRESULT Forward(IMediaSeeking* pSeeking, F f)
{
    if (!pSeeking)
        return E_NOTIMPL;
    const HRESULT hr = f(pSeeking);
    pSeeking->Release();
    return hr;
}
}  // namespace

STDMETHODIMP CDigestSink::GetCapabilities(DWORD* p)
{
    // The lambda runs before Forward returns, so capturing the parameters by reference is enough.
    // The other seeking methods follow the same pattern.
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->GetCapabilities(p); });
}
STDMETHODIMP CDigestSink::CheckCapabilities(DWORD* p)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->CheckCapabilities(p); });
}
STDMETHODIMP CDigestSink::IsFormatSupported(const GUID* p)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->IsFormatSupported(p); });
}
STDMETHODIMP CDigestSink::QueryPreferredFormat(GUID* p)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->QueryPreferredFormat(p); });
}
STDMETHODIMP CDigestSink::GetTimeFormat(GUID* p)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->GetTimeFormat(p); });
}
STDMETHODIMP CDigestSink::IsUsingTimeFormat(const GUID* p)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->IsUsingTimeFormat(p); });
}
STDMETHODIMP CDigestSink::SetTimeFormat(const GUID* p)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->SetTimeFormat(p); });
}
STDMETHODIMP CDigestSink::GetDuration(LONGLONG* p)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->GetDuration(p); });
}
STDMETHODIMP CDigestSink::GetStopPosition(LONGLONG* p)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->GetStopPosition(p); });
}
STDMETHODIMP CDigestSink::GetCurrentPosition(LONGLONG* p)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->GetCurrentPosition(p); });
}
STDMETHODIMP CDigestSink::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                            const GUID* pSourceFormat)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) {
        return s->ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat);
    });
}
STDMETHODIMP CDigestSink::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags)
{
    // No position is kept here; what was received is cleared in BeginFlush, not by this call.
    return Forward(Upstream(),
                   [&](IMediaSeeking* s) { return s->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags); });
}
STDMETHODIMP CDigestSink::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->GetPositions(pCurrent, pStop); });
}
STDMETHODIMP CDigestSink::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->GetAvailable(pEarliest, pLatest); });
}
STDMETHODIMP CDigestSink::SetRate(double dRate)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->SetRate(dRate); });
}
STDMETHODIMP CDigestSink::GetRate(double* pdRate)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->GetRate(pdRate); });
}
STDMETHODIMP CDigestSink::GetPreroll(LONGLONG* p)
{
    return Forward(Upstream(), [&](IMediaSeeking* s) { return s->GetPreroll(p); });
}
