/*
 * Hashes and counts the samples that reach a one-pin sink, and can stop the stream at a chosen
 * byte count. Samples pass a gate event before they are added to the totals under m_csData; the
 * sample that reaches the HoldAfter threshold closes the gate behind itself and sets the bytes
 * event, so a thread waiting on that event can act while the next sample waits. A flush opens the
 * gate and clears the totals. Seeking calls keep no state here: each looks up the connected peer's
 * IMediaSeeking, calls it and releases it.
 */
#include "CDigestSink.h"

#include <new>

// Compares the major type and subtype only; the format block is not looked at.
HRESULT CDigestSink::CheckInputType(const CMediaType& mt)
{
    return IsEqualGUID(mt.majortype, m_majortype) && IsEqualGUID(mt.subtype, m_subtype) ? S_OK : S_FALSE;
}

HRESULT CDigestSink::OnEndOfStream()
{
    {
        CAutoLock lock(&m_csData);
        ++m_cEndOfStream;
        // Wakes a waiter even when the stream ends short of its HoldAfter threshold; the gate
        // stays as it is.
        SetEvent(m_hBytes);
    }
    // Posted after m_csData is released, so the lock is not held during the call.
    PostCompleteOnce(reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
    return S_OK;
}

void CDigestSink::OnBeginFlush()
{
    OpenGate();
    CAutoLock lock(&m_csData);
    // An unreached threshold and the end of stream count survive the flush: with HoldAfter(1000)
    // and 600 bytes in, 1000 new bytes are needed afterwards.
    m_md5 = CMd5();
    m_cb = 0;
    m_cSamples = 0;
    m_bytes.clear();
}

HRESULT CDigestSink::OnReceive(IMediaSample* pSample)
{
    // Waits before taking m_csData, so a held stream does not block the getters, HoldAfter or a
    // flush.
    WaitForSingleObject(m_hGate, INFINITE);
    // A sample held across a flush belongs to the stream before it.
    if (InputPin()->IsFlushing() || InputPin()->IsStopped())
        return S_FALSE;
    BYTE* pData = nullptr;
    if (FAILED(pSample->GetPointer(&pData)))
        return E_FAIL;
    const LONG cb = pSample->GetActualDataLength();
    CAutoLock lock(&m_csData);
    m_md5.Update(pData, static_cast<std::size_t>(cb));
    m_cb += static_cast<ULONGLONG>(cb);
    ++m_cSamples;
    if (m_bKeepBytes)
        m_bytes.insert(m_bytes.end(), pData, pData + cb);
    // Fires once per HoldAfter, and 0 means no threshold. After HoldAfter(1), a first sample of
    // 2048 bytes is counted whole and returns S_OK; the next one waits at the gate.
    if (m_cbSignal && m_cb >= m_cbSignal) {
        m_cbSignal = 0;
        ResetEvent(m_hGate);
        SetEvent(m_hBytes);
    }
    return S_OK;
}

// Both events are manual reset. The gate starts set, so samples flow freely until a threshold is
// reached.
CDigestSink::CDigestSink(const GUID& majortype, const GUID& subtype, BOOL bKeepBytes, HRESULT* phr)
    : COneInputSink(L"CDigestSink", phr),
      m_majortype(majortype),
      m_subtype(subtype),
      m_bKeepBytes(bKeepBytes),
      m_hBytes(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hGate(CreateEventW(nullptr, TRUE, TRUE, nullptr))
{
}

CDigestSink::~CDigestSink()
{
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

// Counts over the sink's whole life, unlike the byte and sample totals.
LONG CDigestSink::EndOfStreamCount()
{
    CAutoLock lock(&m_csData);
    return m_cEndOfStream;
}

// Finishes a copy of the hash, so m_md5 can go on taking samples after a digest is read.
std::string CDigestSink::Digest()
{
    CAutoLock lock(&m_csData);
    CMd5 copy = m_md5;
    return copy.HexDigest();
}

std::vector<BYTE> CDigestSink::KeptBytes()
{
    CAutoLock lock(&m_csData);
    return m_bytes;
}

// Leaves the gate alone and counts bytes already received: if the total is past cb, the next
// sample triggers the hold. The lock keeps OnReceive from setting the event between the two steps.
void CDigestSink::HoldAfter(ULONGLONG cb)
{
    CAutoLock lock(&m_csData);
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
    if (!InputPin() || FAILED(InputPin()->ConnectedTo(&pPeer)) || !pPeer)
        return nullptr;
    IMediaSeeking* pSeeking = nullptr;
    if (FAILED(pPeer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking))))
        pSeeking = nullptr;
    // The peer's reference from ConnectedTo ends here; pSeeking holds one of its own, which
    // Forward releases.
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
