/*
 * Carries pulled blocks from the reader's thread through CInputPinReader's callbacks to the pin,
 * and from there to the filter under its locks. Connecting builds a new ring allocator, binds the
 * reader to it, lets the filter complete, then looks up the upstream property set and measures a
 * byte rate if that set gives none. Disconnecting starts with the filter's side. A failure reaches
 * the graph from Receive or from the reader's OnError, and m_bFailureReported keeps the second
 * from repeating the first. Rate queries share only a locked pointer and an atomic value with
 * connection.
 */
#include "input/CSplitterInputPin.h"

#include <new>

#include "filter/CBaseSplitterFilter.h"
#include "input/CAsyncReaderRange.h"
#include "input/CSequentialAllocator.h"

// CInputPinReader

CInputPinReader::CInputPinReader(CSplitterInputPin* pPin)
{
    // Not counted, since the reader is a member of the pin. The pin is still under construction
    // here, so the pointer may be stored but not yet used.
    m_pOwnerPin = pPin;
}

CInputPinReader::~CInputPinReader()
{
    // The thread calls this class's operations: it must end before they go.
    DisconnectReader();
}

HRESULT CInputPinReader::OnReceive(IMediaSample* pSample)
{
    return m_pOwnerPin->Receive(pSample);
}

void CInputPinReader::OnEndOfStream()
{
    m_pOwnerPin->EndOfStream();
}

void CInputPinReader::OnError(HRESULT hr)
{
    // A failure the pin's Receive has reported and ended the stream for is not
    // reported twice.
    if (m_pOwnerPin->TakeFailureReported())
        return;
    if (hr == VFW_E_WRONG_STATE)
        return;
    // A success code raises no event but still ends the stream below.
    if (FAILED(hr))
        m_pOwnerPin->SplitterFilter()->NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(hr), 0);
    m_pOwnerPin->EndOfStream();
}

void CInputPinReader::OnBeginFlush()
{
    m_pOwnerPin->BeginFlush();
}

void CInputPinReader::OnEndFlush()
{
    m_pOwnerPin->EndFlush();
}

void CInputPinReader::OnWaitForData()
{
    // Output pins gather samples into batches; without this call a partly filled batch could stay
    // unsent for as long as the source has no data.
    m_pOwnerPin->SplitterFilter()->OnReaderWait();
}

// CSplitterInputPin

CSplitterInputPin::CSplitterInputPin(CBaseSplitterFilter* pFilter, HRESULT* phr)
    : CBaseInputPin(L"CSplitterInputPin", pFilter, pFilter->FilterLock(), phr, L"Input"),
      m_Reader(this),
      m_pSplitter(pFilter)
{
    // The filter's reference.
    NonDelegatingAddRef();
}

CSplitterInputPin::~CSplitterInputPin()
{
    SetUpstreamProps(nullptr);
    // Must happen in this body: members declared after m_Reader, such as m_bFailureReported, are
    // destroyed before it, and a callback from a running thread would still use them.
    m_Reader.DisconnectReader();
}

void CSplitterInputPin::SetUpstreamProps(IKsPropertySet* pProps)
{
    IKsPropertySet* pOld = nullptr;
    {
        CAutoLock lock(&m_csUpstreamProps);
        pOld = m_pUpstreamProps;
        m_pUpstreamProps = pProps;
    }
    // Outside the lock: the last release may run the upstream filter's teardown.
    if (pOld)
        pOld->Release();
}

IKsPropertySet* CSplitterInputPin::UpstreamProps()
{
    CAutoLock lock(&m_csUpstreamProps);
    // The reference is taken inside the lock; otherwise another thread could swap the pointer and
    // drop the last reference between the read and the AddRef.
    if (m_pUpstreamProps)
        m_pUpstreamProps->AddRef();
    return m_pUpstreamProps;
}

HRESULT CSplitterInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMemInputPin) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
}

CSequentialAllocator* CSplitterInputPin::SequentialAllocator() const
{
    // The pin's allocator slot only ever holds the allocator CheckConnect made.
    return static_cast<CSequentialAllocator*>(m_pAllocator);
}

// CBasePin

HRESULT CSplitterInputPin::Active()
{
    const HRESULT hr = m_Reader.Activate();
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::Active();
}

HRESULT CSplitterInputPin::Inactive()
{
    m_Reader.Deactivate();
    return CBaseInputPin::Inactive();
}

HRESULT CSplitterInputPin::Run(REFERENCE_TIME tStart)
{
    return CBaseInputPin::Run(tStart);
}

HRESULT CSplitterInputPin::CheckMediaType(const CMediaType* pmt)
{
    return m_pSplitter->CheckInputType(pmt);
}

HRESULT CSplitterInputPin::CheckConnect(IPin* pPin)
{
    HRESULT hr = CBaseInputPin::CheckConnect(pPin);
    if (FAILED(hr))
        return hr;

    // The base check may have left another success code, and the constructor reports through this
    // variable.
    hr = S_OK;
    CSequentialAllocator* pAllocator = new (std::nothrow) CSequentialAllocator(&hr);
    if (!pAllocator)
        return E_OUTOFMEMORY;
    if (FAILED(hr)) {
        // No reference has been taken yet, so the object is deleted directly rather than released.
        delete pAllocator;
        return hr;
    }
    // Drops an allocator left in the slot by an earlier attempt.
    SafeRelease(m_pAllocator);
    m_pAllocator = pAllocator;
    // The slot's own reference; the base gives it back in BreakConnect.
    m_pAllocator->AddRef();

    hr = m_Reader.ConnectReader(pPin, m_pAllocator, TRUE);
    if (SUCCEEDED(hr) && m_Reader.Allocator() != m_pAllocator) {
        // Blocks in another allocator's memory would be parsed and lent out as
        // if they were the ring's.
        m_Reader.DisconnectReader();
        hr = VFW_E_NO_ALLOCATOR;
    }
    return hr;
}

HRESULT CSplitterInputPin::BreakConnect()
{
    // The output pins' allocators hold an uncounted pointer to the ring allocator, so the filter
    // drops its output side before the base releases the ring.
    m_pSplitter->BreakInputConnect();
    m_Reader.DisconnectReader();
    SetUpstreamProps(nullptr);
    m_dMeasuredByteRate = 0.0;
    // Decommits and releases the allocator.
    return CBaseInputPin::BreakConnect();
}

HRESULT CSplitterInputPin::CompleteConnect(IPin* pReceivePin)
{
    // The property set is looked up even if this fails, but the result is kept and returned, and
    // the measuring reads are spared.
    const HRESULT hr = m_pSplitter->CompleteInputConnect(pReceivePin);
    PIN_INFO info{};
    if (pReceivePin && pReceivePin->QueryPinInfo(&info) == S_OK) {
        if (info.pFilter) {
            IKsPropertySet* pProps = nullptr;
            if (SUCCEEDED(info.pFilter->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&pProps))))
                SetUpstreamProps(pProps);
            // QueryPinInfo returned the filter with a reference.
            info.pFilter->Release();
        }
    }
    if (SUCCEEDED(hr))
        MeasureByteRateIfUnreported();
    return hr;
}

void CSplitterInputPin::MeasureByteRateIfUnreported()
{
    // Cleared first, so that each early return below leaves 0.0 instead of the rate of a previous
    // connection.
    m_dMeasuredByteRate = 0.0;
    if (IKsPropertySet* pProps = UpstreamProps()) {
        double dRate = 0.0;
        DWORD cbReturned = 0;
        const HRESULT hr = pProps->Get(GUID_NULL, 6, &dRate, sizeof(dRate), nullptr, 0, &cbReturned);
        pProps->Release();
        // The result code decides, not the value: an upstream that answers 0.0 counts as having
        // reported.
        if (SUCCEEDED(hr))
            return;
    }
    IAsyncReader* pReader = m_Reader.AsyncReader();
    if (!pReader)
        return;
    CAsyncReaderRange range(pReader);
    LONGLONG llAvailable = 0;
    StreamTiming timing;
    if (SUCCEEDED(range.Available(&llAvailable)) && SUCCEEDED(MeasureStreamTiming(&range, llAvailable, &timing)))
        m_dMeasuredByteRate = timing.dByteRate;
}

// IPin

STDMETHODIMP CSplitterInputPin::EndOfStream()
{
    CAutoLock lock(m_pSplitter->ReceiveLock());
    // Only failures stop here. A flushing pin yields S_FALSE, which passes, so the filter still
    // hears of the end of stream.
    const HRESULT hr = CheckStreaming();
    if (FAILED(hr))
        return hr;
    m_pSplitter->EndOfStream();
    return S_OK;
}

STDMETHODIMP CSplitterInputPin::BeginFlush()
{
    CAutoLock lock(m_pLock);
    CBaseInputPin::BeginFlush();
    // Releases a reader thread that waits in GetBuffer.
    if (m_pAllocator)
        m_pAllocator->Decommit();
    m_pSplitter->BeginFlush();
    return S_OK;
}

STDMETHODIMP CSplitterInputPin::EndFlush()
{
    // Waits for a Receive in progress to leave the filter before the flush state is reset.
    CAutoLock lock(m_pSplitter->ReceiveLock());
    CBaseInputPin::EndFlush();
    m_pSplitter->EndFlush();
    // Committed last, so the reader gets buffers again only after pin and filter have both left
    // the flush.
    if (m_pAllocator)
        m_pAllocator->Commit();
    return S_OK;
}

// IMemInputPin

STDMETHODIMP CSplitterInputPin::Receive(IMediaSample* pSample)
{
    CAutoLock lock(m_pSplitter->ReceiveLock());
    HRESULT hr = CBaseInputPin::Receive(pSample);
    // Returned unreported: the reader's OnError decides whether the graph hears of it.
    if (FAILED(hr))
        return hr;
    hr = m_pSplitter->Receive(pSample);
    // S_FALSE, for example, ends the stream without an event; E_FAIL sends EC_ERRORABORT first and
    // sets the mark.
    if (hr != S_OK) {
        if (FAILED(hr)) {
            m_pSplitter->NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(hr), 0);
            m_bFailureReported = true;
        }
        // Takes the receive lock a second time; the critical section lets its owning thread
        // re-enter.
        EndOfStream();
    }
    return hr;
}

STDMETHODIMP CSplitterInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* /*pProps*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CSplitterInputPin::ReceiveCanBlock()
{
    return S_FALSE;
}

// Upstream property queries

namespace {

// Takes over the reference UpstreamProps gave.
template <typename T>
T QueryUpstream(IKsPropertySet* pProps, DWORD dwId, T value)
{
    if (pProps) {
        DWORD cbReturned = 0;
        // Get is told 8 bytes, so a smaller type would be overrun and a larger one only partly
        // filled.
        static_assert(sizeof(T) == 8);
        pProps->Get(GUID_NULL, dwId, &value, 8, nullptr, 0, &cbReturned);
        pProps->Release();
    }
    return value;
}

}  // namespace

double CSplitterInputPin::GetUpstreamByteRate()
{
    if (IKsPropertySet* pProps = UpstreamProps()) {
        double dRate = 0.0;
        DWORD cbReturned = 0;
        const HRESULT hr = pProps->Get(GUID_NULL, 6, &dRate, sizeof(dRate), nullptr, 0, &cbReturned);
        pProps->Release();
        // Asked anew at each call, so a rate that upstream starts to report later replaces the
        // measured one, even if it is 0.0.
        if (SUCCEEDED(hr))
            return dRate;
    }
    return m_dMeasuredByteRate.load();
}

LONGLONG CSplitterInputPin::GetUpstreamByteLimit()
{
    return QueryUpstream<LONGLONG>(UpstreamProps(), 7, 0);
}

double CSplitterInputPin::GetUpstreamRate()
{
    return QueryUpstream<double>(UpstreamProps(), 8, 1.0);
}
