#include "output/CSplitterOutputPin.h"

#include <cstring>
#include <new>

#include "filter/CBaseSplitterFilter.h"
#include "input/CPullReader.h"
#include "input/CSplitterInputPin.h"
#include "output/COutputSampleAllocator.h"
#include "output/CSplitterSeeking.h"
#include "baseclasses/COutputQueue.h"
#include "winapi/Win32.h"

namespace {

// Delivery queue: batches of exactly 50 (kBatchSize) unless a marker
// (send-anyway, end of stream, new segment) comes first.
constexpr LONG kListSize = 50;

// The allocator properties the pin stores for its downstream pin.
constexpr LONG kBufferCount = 100;
constexpr LONG kBufferSize = 0x8000;

// Stop of the new segment that opens every run of samples.
constexpr REFERENCE_TIME kSegmentStop = 0x7F00000000000000LL;

constexpr char kPushSourceFlagsValue[] = "PushSourceFlags";
constexpr ULONG kFlagsRefused = 0xFFFFFFFFu;

}  // namespace

CSplitterOutputPin::CSplitterOutputPin(CBaseSplitterFilter* pFilter, HRESULT* phr, LPCWSTR pName)
    : CBaseOutputPin(nullptr, pFilter, pFilter->FilterLock(), phr, pName),
      m_pSplitter(pFilter),
      m_MediaTypes(L"Output pin media types")
{
    m_pSeeking = new (std::nothrow)
        CSplitterSeeking(L"CSplitterFilter", GetOwner(), phr, pFilter->FilterLock(), this);
    if (!m_pSeeking && phr)
        *phr = E_OUTOFMEMORY;
}

CSplitterOutputPin::~CSplitterOutputPin()
{
    DropBatch();
    DestroyQueue();
    delete m_pSeeking;
    while (CMediaType* pmt = m_MediaTypes.RemoveHead())
        delete pmt;
}

HRESULT CSplitterOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMediaSeeking) {
        if (!m_pSeeking) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return GetInterface(static_cast<IMediaSeeking*>(m_pSeeking), ppv);
    }
    if (riid == IID_IAMPushSource) {
        // The flag is read at every query: the filter's property set may change
        // it at any time.
        if (!m_pSplitter->IsPushSource()) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return GetInterface(static_cast<IAMPushSource*>(this), ppv);
    }
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

// IPin

STDMETHODIMP CSplitterOutputPin::QueryInternalConnections(IPin** /*apPin*/, ULONG* /*nPin*/)
{
    return E_NOTIMPL;
}

// CBasePin

HRESULT CSplitterOutputPin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    for (POSITION pos = m_MediaTypes.GetHeadPosition(); pos;) {
        const CMediaType* pOffered = m_MediaTypes.GetNext(pos);
        // Major type, subtype, format type, format length and format bytes.
        if (*pOffered == *pmt || IsMpegAudioAlias(*pOffered, *pmt))
            return S_OK;
    }
    return S_FALSE;
}

// The filter's registration advertises Audio/MPEG1AudioPayload (the subtype
// built from WAVE_FORMAT_MPEG) for its audio pins, and decoders that know only
// that subtype ask for it: an MPEG audio pin accepts it with its own format
// block, byte for byte, as the same stream. It is never offered.
bool CSplitterOutputPin::IsMpegAudioAlias(const CMediaType& offered, const CMediaType& asked)
{
    return offered.majortype == MEDIATYPE_Audio && offered.subtype == MEDIASUBTYPE_MPEG1Payload &&
           asked.majortype == MEDIATYPE_Audio && asked.subtype == MEDIASUBTYPE_MPEG1AudioPayload &&
           offered.formattype == asked.formattype && offered.cbFormat == asked.cbFormat &&
           (offered.cbFormat == 0 ||
            (offered.pbFormat && asked.pbFormat && std::memcmp(offered.pbFormat, asked.pbFormat, offered.cbFormat) == 0));
}

HRESULT CSplitterOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    const CMediaType* pOffered = m_MediaTypes.GetByIndex(iPosition);
    if (!pOffered)
        return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(*pOffered);
}

HRESULT CSplitterOutputPin::CompleteConnect(IPin* pReceivePin)
{
    return CBaseOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CSplitterOutputPin::Active()
{
    m_bDiscontinuity = TRUE;
    m_hrHandOver = S_OK;
    if (!IsConnected())
        return S_OK;
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr))
        return hr;
    // A second Active without Inactive keeps its queue rather than leak it.
    if (OutputQueue())
        return S_OK;
    hr = S_OK;
    // Direct delivery builds the queue with bAuto: it delivers on the reader
    // thread when the downstream pin says its Receive never blocks.
    const BOOL bAuto = m_pSplitter->IsDirectDelivery();
    auto* pQueue = new (std::nothrow) COutputQueue(GetConnected(), &hr, bAuto, TRUE, kBatchSize, TRUE, kListSize,
                                                  THREAD_PRIORITY_NORMAL, false);
    if (!pQueue)
        return E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete pQueue;
        return hr;
    }
    pQueue->SetHoldLimit(m_pSplitter->QueueHoldLimit());
    m_pOutputQueue.store(pQueue, std::memory_order_release);
    return S_OK;
}

HRESULT CSplitterOutputPin::Inactive()
{
    // The parsing thread has ended: what it made goes downstream (which may
    // refuse it) before the queue ends, so that a stop loses no sample the
    // reader counts as delivered.
    if (COutputQueue* pQueue = OutputQueue()) {
        HandOver();
        pQueue->Drain();
    }
    const HRESULT hr = CBaseOutputPin::Inactive();
    if (FAILED(hr))
        return hr;
    DropBatch();
    DestroyQueue();
    return S_OK;
}

void CSplitterOutputPin::DropBatch()
{
    for (LONG i = 0; i < m_cBatch; ++i)
        m_ppBatch[i]->Release();
    m_cBatch = 0;
}

void CSplitterOutputPin::HandOver(bool bSendAnyway)
{
    COutputQueue* pQueue = OutputQueue();
    if (!pQueue) {
        DropBatch();
        return;
    }
    if (m_cBatch == 0) {
        if (bSendAnyway)
            pQueue->SendAnyway();
        return;
    }
    // The queue takes over every sample's reference, also those it refuses.
    const LONG cSamples = m_cBatch;
    m_cBatch = 0;
    m_hrHandOver = bSendAnyway ? pQueue->ReceiveMultipleAndSend(m_ppBatch, cSamples, nullptr)
                               : pQueue->ReceiveMultiple(m_ppBatch, cSamples, nullptr);
}

void CSplitterOutputPin::DestroyQueue()
{
    // The queue's thread ends and what it still holds is released.
    delete m_pOutputQueue.exchange(nullptr, std::memory_order_acq_rel);
}

// CBaseOutputPin

HRESULT CSplitterOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    if (!ppAlloc)
        return E_POINTER;
    *ppAlloc = nullptr;
    if (!pPin)
        return E_POINTER;
    HRESULT hr = InitAllocator(ppAlloc);
    if (SUCCEEDED(hr)) {
        ALLOCATOR_PROPERTIES request{};
        hr = DecideBufferSize(*ppAlloc, &request);
        if (SUCCEEDED(hr))
            hr = pPin->NotifyAllocator(*ppAlloc, TRUE);
    }
    if (FAILED(hr)) {
        SafeRelease(*ppAlloc);
        return hr;
    }
    return S_OK;
}

HRESULT CSplitterOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties)
{
    if (!pAlloc || !pProperties)
        return E_POINTER;
    pProperties->cBuffers = kBufferCount;
    pProperties->cbBuffer = kBufferSize;
    pProperties->cbAlign = 1;
    pProperties->cbPrefix = 0;
    ALLOCATOR_PROPERTIES actual{};
    return pAlloc->SetProperties(pProperties, &actual);
}

HRESULT CSplitterOutputPin::InitAllocator(IMemAllocator** ppAlloc)
{
    if (!ppAlloc)
        return E_POINTER;
    *ppAlloc = nullptr;
    CSplitterInputPin* pInput = m_pSplitter->InputPin();
    COutputSampleAllocator* pAllocator = nullptr;
    const HRESULT hr = COutputSampleAllocator::Create(pInput ? pInput->SequentialAllocator() : nullptr, &pAllocator);
    if (FAILED(hr))
        return hr;
    *ppAlloc = pAllocator;
    return S_OK;
}

COutputSampleAllocator* CSplitterOutputPin::SampleAllocator() const
{
    return static_cast<COutputSampleAllocator*>(m_pAllocator);
}

HRESULT CSplitterOutputPin::DeliverEndOfStream()
{
    HandOver();
    if (COutputQueue* pQueue = OutputQueue())
        pQueue->EOS();
    return S_OK;
}

HRESULT CSplitterOutputPin::DeliverBeginFlush()
{
    if (COutputQueue* pQueue = OutputQueue())
        pQueue->BeginFlush();
    return S_OK;
}

HRESULT CSplitterOutputPin::DeliverEndFlush()
{
    // No parsing runs during the end of a flush. Samples gathered before it
    // belong to the discarded data (the filter's reader hands its samples over
    // at the end of every block, so it leaves none; a caller of Deliver that
    // did not is kept from sending stale data).
    DropBatch();
    m_hrHandOver = S_OK;
    m_bDiscontinuity = TRUE;
    if (COutputQueue* pQueue = OutputQueue())
        pQueue->EndFlush();
    return S_OK;
}

// IStreamSink

HRESULT CSplitterOutputPin::Deliver(const BYTE* pData, LONG lLength, REFERENCE_TIME rtTime, BOOL bTimeValid)
{
    if (!IsConnected())
        return S_FALSE;
    // Connected but inactive: nothing could take the sample.
    COutputQueue* pQueue = OutputQueue();
    COutputSampleAllocator* pAllocator = SampleAllocator();
    if (!pQueue || !pAllocator)
        return VFW_E_NOT_COMMITTED;

    IMediaSample* pSample = nullptr;
    const HRESULT hr = pAllocator->CreateSample(pData, lLength, &pSample);
    if (FAILED(hr))
        return hr;

    if (bTimeValid) {
        // One unit long: the stream gives a start time only.
        REFERENCE_TIME rtStart = rtTime;
        REFERENCE_TIME rtStop = rtTime == MAX_TIME ? rtTime : rtTime + 1;
        pSample->SetTime(&rtStart, &rtStop);
        pSample->SetSyncPoint(TRUE);
    }

    // Read before the exchange: the flag is rarely set, and a plain load spares
    // every sample a locked instruction.
    if (m_bDiscontinuity.load(std::memory_order_relaxed) && m_bDiscontinuity.exchange(FALSE)) {
        pSample->SetDiscontinuity(TRUE);
        REFERENCE_TIME rtSegmentStart = 0;
        if (CSplitterInputPin* pInput = m_pSplitter->InputPin())
            rtSegmentStart = pInput->Reader()->m_rtSeekTime.load();
        // The new segment comes after the samples gathered before it.
        HandOver();
        pQueue->NewSegment(rtSegmentStart, kSegmentStop, 1.0);
    }
    m_ppBatch[m_cBatch++] = pSample;
    if (m_cBatch == kBatchSize)
        HandOver();
    return m_hrHandOver;
}

void CSplitterOutputPin::AddMediaType(const AM_MEDIA_TYPE* pmt)
{
    AppendMediaType(pmt);
}

HRESULT CSplitterOutputPin::AppendMediaType(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    HRESULT hr = S_OK;
    auto* pCopy = new (std::nothrow) CMediaType(*pmt, &hr);
    if (!pCopy)
        return E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete pCopy;
        return hr;
    }
    if (!m_MediaTypes.AddTail(pCopy)) {
        delete pCopy;
        return E_OUTOFMEMORY;
    }
    IncrementTypeVersion();
    return S_OK;
}

void CSplitterOutputPin::GetConnectedType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return;
    // No lock (see the header): the connection changes only while the filter is
    // stopped and no parsing thread runs.
    if (!IsConnected() || FAILED(CopyMediaType(pmt, &m_mt))) {
        const CMediaType empty;
        *pmt = AM_MEDIA_TYPE{};
        pmt->bFixedSizeSamples = empty.bFixedSizeSamples;
        pmt->lSampleSize = empty.lSampleSize;
    }
}

// IAMLatency

STDMETHODIMP CSplitterOutputPin::GetLatency(REFERENCE_TIME* /*prtLatency*/)
{
    return E_NOTIMPL;
}

// IAMPushSource

STDMETHODIMP CSplitterOutputPin::GetPushSourceFlags(ULONG* pFlags)
{
    if (!pFlags)
        return E_POINTER;
    if (!ReadSplitterSetting(kPushSourceFlagsValue, pFlags))
        return S_OK;
    return *pFlags == kFlagsRefused ? E_FAIL : S_OK;
}

STDMETHODIMP CSplitterOutputPin::SetPushSourceFlags(ULONG /*Flags*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CSplitterOutputPin::SetStreamOffset(REFERENCE_TIME /*rtOffset*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CSplitterOutputPin::GetStreamOffset(REFERENCE_TIME* /*prtOffset*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CSplitterOutputPin::GetMaxStreamOffset(REFERENCE_TIME* /*prtMaxOffset*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CSplitterOutputPin::SetMaxStreamOffset(REFERENCE_TIME /*rtMaxOffset*/)
{
    return E_NOTIMPL;
}
