#include "filter/CBaseSplitterFilter.h"

#include <new>

#include "input/CAsyncReaderRange.h"
#include "input/CSequentialAllocator.h"
#include "input/CSplitterInputPin.h"
#include "output/CSplitterOutputPin.h"
#include "baseclasses/COutputQueue.h"

namespace {

// The parser's view of the source while it probes: the upstream reader with a
// read position of its own. Lives on the stack of CompleteInputConnect.
class CByteSource final : public IByteSource {
public:
    explicit CByteSource(IAsyncReader* pReader) : m_pReader(pReader), m_range(pReader) {}

    HRESULT GetLength(LONGLONG* pTotal) override
    {
        if (!m_pReader)
            return E_UNEXPECTED;
        LONGLONG llAvailable = 0;
        return m_pReader->Length(pTotal, &llAvailable);
    }
    HRESULT Rewind(LONGLONG /*llPosition*/) override
    {
        m_llPosition = 0;
        return S_OK;
    }
    // A short read at the end of the source (S_FALSE) leaves the position.
    HRESULT Read(BYTE* pBuffer, LONG lSize) override
    {
        if (!m_pReader)
            return E_UNEXPECTED;
        const HRESULT hr = m_pReader->SyncRead(m_llPosition, lSize, pBuffer);
        if (hr == S_OK)
            m_llPosition += lSize;
        return hr;
    }
    // The upstream reader has every byte of its total (IAsyncReader::Length's
    // available equals its total): nothing more is on its way.
    BOOL IsComplete() override
    {
        LONGLONG llTotal = 0;
        LONGLONG llAvailable = 0;
        return m_pReader && m_pReader->Length(&llTotal, &llAvailable) == S_OK && llAvailable >= llTotal;
    }
    // Cut to what the reader reports available at the first positioned read, so
    // that a file still being written is read as far as it is written.
    IPositionedReader* PositionedReader() override { return m_pReader ? &m_range : nullptr; }

private:
    IAsyncReader* m_pReader;  // the input pin's reader's, not counted
    LONGLONG m_llPosition = 0;
    CAsyncReaderRange m_range;
};

IPin* AsPin(CSplitterOutputPin* pPin)
{
    return static_cast<IPin*>(pPin);
}

// A queue with a thread of its own keeps a partial batch until it fills, its
// hold limit runs out, or it is asked to send. A sparse pin's batch of 50 can
// span more input blocks than the ring holds, so the filter also asks every
// such queue to send every kBlocksPerPush blocks (384 KiB with the 16 KiB
// blocks): three quarters of the usual 32-buffer ring, so that in the steady
// state the queue threads have a quarter of the ring (8 blocks) to send and
// release what they were pushed before the reader reaches a buffer that
// unsent samples still hold (which would stop it until its wait pushes them
// out). Each push wakes every sleeping queue thread, a system call on the
// reader's thread each: at half the ring (16) the wakes cost the 10-pin bench
// stream 9% more wall time than at 24. This is for the ring, not for
// latency: the hold limit bounds that (see QueueHoldLimit).
constexpr LONG kBlocksPerPush = 24;

}  // namespace

CBaseSplitterFilter::CBaseSplitterFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid, phr),
      m_OutputPins(L"Output pins"),
      m_Callback(this),
      m_RingWait(this)
{
}

ULONG CBaseSplitterFilter::NonDelegatingRelease()
{
    // The last reference: a filter released while it still runs stops here,
    // while the whole object (the concrete filter's part too) still exists,
    // since its reader thread and output queues make virtual calls into it. No
    // other holder can take a reference now, so the count stays 1 until the
    // release below.
    if (m_cRef.load(std::memory_order_acquire) == 1 && !IsStopped())
        Stop();
    return CBaseFilter::NonDelegatingRelease();
}

CBaseSplitterFilter::~CBaseSplitterFilter()
{
    // Stopped already by the last release. A filter deleted without one while
    // running still has its threads ended before the pins go.
    if (!IsStopped())
        CBaseSplitterFilter::Stop();
    DeleteInputPin();
    RemoveOutputPins();
    delete m_pParser;
    m_pParser = nullptr;
}

// CBaseFilter

int CBaseSplitterFilter::GetPinCount()
{
    CAutoLock lock(&m_csPinList);
    return (m_pInput ? 1 : 0) + static_cast<int>(m_OutputPins.GetCount());
}

CBasePin* CBaseSplitterFilter::GetPin(int n)
{
    CAutoLock lock(&m_csPinList);
    if (m_pInput) {
        if (n == 0)
            return m_pInput;
        n -= 1;
    }
    if (n < 0 || n >= m_OutputPins.GetCount())
        return nullptr;
    return m_OutputPins.GetByIndex(n);
}

// IMediaFilter

STDMETHODIMP CBaseSplitterFilter::Pause()
{
    CAutoLock lock(&m_csFilter);
    if (m_State != State_Stopped) {
        m_State = State_Paused;
        return S_OK;
    }
    // A pin that cannot start (its output queue's thread or the reader's
    // cannot be made) fails the pause with its reason: the filter stays
    // stopped, with the pins that did start stopped again, rather than report
    // a pause in which nothing will ever be delivered.
    HRESULT hr = S_OK;
    for (POSITION pos = m_OutputPins.GetHeadPosition(); pos && SUCCEEDED(hr);) {
        CSplitterOutputPin* pPin = m_OutputPins.GetNext(pos);
        if (pPin->IsConnected())
            hr = pPin->Active();
    }
    // Held before the input starts, so that the first block waits until the
    // pending input is discarded and the delivery modes are updated.
    CAutoLock lockReceive(&m_csReceive);
    if (SUCCEEDED(hr) && m_pInput && m_pInput->IsConnected())
        hr = m_pInput->Active();
    if (FAILED(hr)) {
        for (POSITION pos = m_OutputPins.GetHeadPosition(); pos;) {
            CSplitterOutputPin* pPin = m_OutputPins.GetNext(pos);
            if (pPin->IsConnected())
                pPin->Inactive();
        }
        return hr;
    }
    m_State = State_Paused;
    if (m_pInput) {
        if (CSequentialAllocator* pAllocator = m_pInput->SequentialAllocator())
            pAllocator->DiscardPending();
    }
    if (m_pParser)
        m_pParser->UpdateDeliveryModes();
    return S_OK;
}

STDMETHODIMP CBaseSplitterFilter::Run(REFERENCE_TIME tStart)
{
    return CBaseFilter::Run(tStart);
}

STDMETHODIMP CBaseSplitterFilter::Stop()
{
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Stopped)
        return S_OK;
    // Ends the reader thread before the receive lock is waited for, so a Receive
    // under way finishes first.
    if (m_pInput)
        m_pInput->Inactive();
    CAutoLock lockReceive(&m_csReceive);
    for (POSITION pos = m_OutputPins.GetHeadPosition(); pos;) {
        CSplitterOutputPin* pPin = m_OutputPins.GetNext(pos);
        if (pPin->IsConnected())
            pPin->Inactive();
    }
    if (m_pInput) {
        if (CSequentialAllocator* pAllocator = m_pInput->SequentialAllocator()) {
            // The next run reads again what the parser had not consumed: a
            // packet cut by the block end is not lost with the discarded input.
            LONG cbPending = 0;
            pAllocator->GetPending(&cbPending);
            m_pInput->Reader()->ResumeBefore(cbPending);
            pAllocator->DiscardPending();
        }
    }
    if (m_pParser)
        m_pParser->UpdateDeliveryModes();
    m_State = State_Stopped;
    return S_OK;
}

// Output pins

CSplitterOutputPin* CBaseSplitterFilter::NewOutputPin(LPCWSTR pName, HRESULT* phr)
{
    return new (std::nothrow) CSplitterOutputPin(this, phr, pName);
}

BOOL CBaseSplitterFilter::AddOutputPin(CSplitterOutputPin* pPin)
{
    CAutoLock lock(&m_csFilter);
    CAutoLock lockList(&m_csPinList);
    IncrementPinVersion();
    AsPin(pPin)->AddRef();
    if (!m_OutputPins.AddTail(pPin)) {
        AsPin(pPin)->Release();
        return FALSE;
    }
    return TRUE;
}

HRESULT CBaseSplitterFilter::CreateOutputPin(LPCWSTR pName, IStreamSink** ppSink)
{
    if (!ppSink)
        return E_POINTER;
    HRESULT hr = S_OK;
    CSplitterOutputPin* pPin = NewOutputPin(pName, &hr);
    if (FAILED(hr)) {
        delete pPin;  // no reference was ever taken
        return hr;
    }
    if (!pPin)
        return E_OUTOFMEMORY;
    if (!AddOutputPin(pPin))
        return E_OUTOFMEMORY;
    *ppSink = pPin->Sink();
    return S_OK;
}

void CBaseSplitterFilter::RemoveOutputPins()
{
    CAutoLock lock(&m_csFilter);
    CAutoLock lockList(&m_csPinList);
    while (CSplitterOutputPin* pPin = m_OutputPins.RemoveHead()) {
        IncrementPinVersion();
        if (pPin->IsConnected()) {
            pPin->GetConnected()->Disconnect();
            pPin->Disconnect();
        }
        AsPin(pPin)->Release();
    }
}

void CBaseSplitterFilter::DeleteInputPin()
{
    CSplitterInputPin* pPin = m_pInput;
    if (!pPin)
        return;
    // A pin counts its own references: a peer that still held one would keep it
    // alive past this filter.
    if (pPin->IsConnected()) {
        pPin->GetConnected()->Disconnect();
        pPin->Disconnect();
    }
    m_pInput = nullptr;
    pPin->Release();
}

void CBaseSplitterFilter::SendQueuedSamples(bool bBlockEnd)
{
    bool bPushThreads = true;
    if (bBlockEnd) {
        const LONG cBlocks = m_cBlocksSincePush.load(std::memory_order_relaxed) + 1;
        bPushThreads = cBlocks >= kBlocksPerPush;
        m_cBlocksSincePush.store(bPushThreads ? 0 : cBlocks, std::memory_order_relaxed);
    } else {
        m_cBlocksSincePush.store(0, std::memory_order_relaxed);
    }
    for (POSITION pos = m_OutputPins.GetHeadPosition(); pos;) {
        CSplitterOutputPin* pPin = m_OutputPins.GetNext(pos);
        const COutputQueue* pQueue = pPin->OutputQueue();
        pPin->HandOver(pQueue && (bPushThreads || !pQueue->IsQueued()));
    }
}

void CBaseSplitterFilter::HandOverSamples()
{
    for (POSITION pos = m_OutputPins.GetHeadPosition(); pos;)
        m_OutputPins.GetNext(pos)->HandOver();
}

void CBaseSplitterFilter::OnReaderWait()
{
    SendQueuedSamples(false);
}

void CBaseSplitterFilter::OnReadFailure()
{
    CAutoLock lock(&m_csReceive);
    CSequentialAllocator* pAllocator = m_pInput ? m_pInput->SequentialAllocator() : nullptr;
    if (!pAllocator || !m_pParser)
        return;
    LONG cbPending = 0;
    const BYTE* pPending = pAllocator->GetPending(&cbPending);
    if (cbPending <= 0)
        return;
    LONG cbConsumed = 0;
    m_pParser->ParseAtEnd(pPending, cbPending, &cbConsumed);
    pAllocator->Consume(cbConsumed);
    HandOverSamples();
}

void CBaseSplitterFilter::OnPassEnd()
{
    SendQueuedSamples(false);
}


// Connection

HRESULT CBaseSplitterFilter::CompleteInputConnect(IPin* /*pUpstream*/)
{
    delete m_pParser;
    m_pParser = CreateParser(&m_Callback, &m_pInput->CurrentMediaType());
    if (!m_pParser)
        return E_OUTOFMEMORY;

    CByteSource source(m_pInput->AsyncReader());
    const HRESULT hrProbe = m_pParser->Probe(&source);
    if (FAILED(hrProbe))
        return hrProbe;

    if (CSequentialAllocator* pAllocator = m_pInput->SequentialAllocator()) {
        ALLOCATOR_PROPERTIES props{};
        pAllocator->GetProperties(&props);
        m_pParser->GetBufferRequirements(&props.cbBuffer, &props.cBuffers);
        ALLOCATOR_PROPERTIES actual{};
        pAllocator->SetProperties(&props, &actual);
        pAllocator->SetWaitNotify(&m_RingWait);
    }
    return hrProbe;
}

void CBaseSplitterFilter::BreakInputConnect()
{
    // The allocator may outlive the connection (output samples downstream).
    if (m_pInput) {
        if (CSequentialAllocator* pAllocator = m_pInput->SequentialAllocator())
            pAllocator->SetWaitNotify(nullptr);
    }
    delete m_pParser;
    m_pParser = nullptr;
    RemoveOutputPins();
}

// Streaming

HRESULT CBaseSplitterFilter::Receive(IMediaSample* pSample)
{
    CSequentialAllocator* pAllocator = m_pInput ? m_pInput->SequentialAllocator() : nullptr;
    if (!pAllocator || !m_pParser)
        return VFW_E_NOT_CONNECTED;

    pAllocator->AppendSample(pSample);
    LONG cbPending = 0;
    const BYTE* pPending = pAllocator->GetPending(&cbPending);
    LONG cbConsumed = 0;
    const HRESULT hrParse = m_pParser->Parse(pPending, cbPending, &cbConsumed);
    if (hrParse != S_OK) {
        // The stream ends here (the input pin ends it on this result). What the
        // parser left unconsumed must not reach the end-of-stream parse: it
        // would deliver again what the failed parse already delivered.
        pAllocator->DiscardPending();
        HandOverSamples();
        return hrParse;
    }

    const HRESULT hrConsume = pAllocator->Consume(cbConsumed);
    SendQueuedSamples(true);
    // A tail move cut short by a flush or stop is followed by its discard; any
    // other failure (a tail too long for the ring, a parser count out of range)
    // would leave the input broken and ends the stream with an error.
    if (FAILED(hrConsume) && hrConsume != VFW_E_NOT_COMMITTED)
        return hrConsume;
    return S_OK;
}

HRESULT CBaseSplitterFilter::EndOfStream()
{
    CSequentialAllocator* pAllocator = m_pInput ? m_pInput->SequentialAllocator() : nullptr;
    if (pAllocator) {
        if (m_pParser) {
            // The packets that end exactly at the end of the input are complete
            // now that nothing follows them.
            LONG cbPending = 0;
            const BYTE* pPending = pAllocator->GetPending(&cbPending);
            if (cbPending > 0) {
                LONG cbConsumed = 0;
                m_pParser->ParseAtEnd(pPending, cbPending, &cbConsumed);
            }
        }
        pAllocator->DiscardPending();
    }
    if (m_pParser)
        m_pParser->UpdateDeliveryModes();
    // The final packets go out before the end of stream.
    SendQueuedSamples(false);
    for (POSITION pos = m_OutputPins.GetHeadPosition(); pos;) {
        CSplitterOutputPin* pPin = m_OutputPins.GetNext(pos);
        if (pPin->IsConnected())
            pPin->DeliverEndOfStream();
    }
    return S_OK;
}

HRESULT CBaseSplitterFilter::BeginFlush()
{
    for (POSITION pos = m_OutputPins.GetHeadPosition(); pos;) {
        CSplitterOutputPin* pPin = m_OutputPins.GetNext(pos);
        if (pPin->IsConnected())
            pPin->DeliverBeginFlush();
    }
    return S_OK;
}

HRESULT CBaseSplitterFilter::EndFlush()
{
    if (m_pInput) {
        if (CSequentialAllocator* pAllocator = m_pInput->SequentialAllocator())
            pAllocator->DiscardPending();
    }
    if (m_pParser)
        m_pParser->UpdateDeliveryModes();
    for (POSITION pos = m_OutputPins.GetHeadPosition(); pos;) {
        CSplitterOutputPin* pPin = m_OutputPins.GetNext(pos);
        if (pPin->IsConnected())
            pPin->DeliverEndFlush();
    }
    return S_OK;
}

// Upstream properties

double CBaseSplitterFilter::GetUpstreamByteRate()
{
    return m_pInput ? m_pInput->GetUpstreamByteRate() : 0.0;
}

LONGLONG CBaseSplitterFilter::GetUpstreamByteLimit()
{
    return m_pInput ? m_pInput->GetUpstreamByteLimit() : 0;
}

double CBaseSplitterFilter::GetUpstreamRate()
{
    return m_pInput ? m_pInput->GetUpstreamRate() : 1.0;
}
