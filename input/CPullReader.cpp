#include "input/CPullReader.h"

#include "filter/CBaseSplitterFilter.h"
#include "filter/SplitterEvents.h"
#include "input/CSplitterInputPin.h"

namespace {

// Bytes to a position, saturating instead of overflowing for lengths that no
// real source reports (negative ones count as 0).
LONGLONG BytesToPosition(LONGLONG llBytes)
{
    if (llBytes <= 0)
        return 0;
    if (llBytes > MAX_TIME / UNITS)
        return (MAX_TIME / UNITS) * UNITS;
    return llBytes * UNITS;
}

LONGLONG AlignDown(LONGLONG x, LONG lAlign)
{
    return x & ~static_cast<LONGLONG>(lAlign - 1);
}

LONGLONG AlignUp(LONGLONG x, LONG lAlign)
{
    return (x + (lAlign - 1)) & ~static_cast<LONGLONG>(lAlign - 1);
}

}  // namespace

CPullReader::CPullReader() = default;

CPullReader::~CPullReader()
{
    DisconnectReader();
}

HRESULT CPullReader::ConnectReader(IPin* pUpstream, IMemAllocator* pPreferred, BOOL bSynchronous)
{
    CAutoLock lock(&m_AccessLock);
    if (m_pAsyncReader)
        return VFW_E_ALREADY_CONNECTED;
    if (!pUpstream)
        return E_POINTER;
    IAsyncReader* pReader = nullptr;
    HRESULT hr = pUpstream->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&pReader));
    if (FAILED(hr))
        return hr;
    if (!pReader)
        return E_NOINTERFACE;
    m_pAsyncReader = pReader;

    hr = ChooseAllocator(pPreferred, nullptr);
    if (FAILED(hr)) {
        DisconnectReader();
        return hr;
    }
    LONGLONG llTotal = 0;
    LONGLONG llAvailable = 0;
    hr = m_pAsyncReader->Length(&llTotal, &llAvailable);
    if (FAILED(hr)) {
        DisconnectReader();
        return hr;
    }
    m_rtDuration = BytesToPosition(llTotal);
    m_rtAvailable = BytesToPosition(llAvailable);
    m_rtStop = m_rtDuration.load();
    m_rtStart = 0;
    m_bSynchronous = bSynchronous;
    return S_OK;
}

HRESULT CPullReader::ChooseAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps)
{
    ALLOCATOR_PROPERTIES props{};
    if (pProps) {
        props = *pProps;
    } else {
        props.cBuffers = 16;
        props.cbBuffer = 16384;
        props.cbAlign = 0;  // the upstream reader sets the alignment it needs
        props.cbPrefix = 0;
    }
    IMemAllocator* pActual = nullptr;
    const HRESULT hr = m_pAsyncReader->RequestAllocator(pPreferred, &props, &pActual);
    if (FAILED(hr)) {
        SafeRelease(pActual);
        return hr;
    }
    if (!pActual)
        return E_UNEXPECTED;
    SafeRelease(m_pAllocator);
    m_pAllocator = pActual;
    return hr;
}

HRESULT CPullReader::DisconnectReader()
{
    CAutoLock lock(&m_AccessLock);
    StopPulling();
    SafeRelease(m_pAsyncReader);
    SafeRelease(m_pAllocator);
    return S_OK;
}

HRESULT CPullReader::Activate()
{
    return StartPulling();
}

HRESULT CPullReader::Deactivate()
{
    StopPulling();
    return S_OK;
}

HRESULT CPullReader::StartPulling()
{
    CAutoLock lock(&m_AccessLock);
    if (!m_pAllocator || !m_pAsyncReader)
        return E_UNEXPECTED;
    if (!ThreadExists()) {
        HRESULT hr = m_pAllocator->Commit();
        if (FAILED(hr))
            return hr;
        if (!Create()) {
            m_pAllocator->Decommit();
            return E_FAIL;
        }
    }
    m_Command = CMD_START;
    return static_cast<HRESULT>(CallWorker(CMD_START));
}

HRESULT CPullReader::SendFlushed(Command cmd)
{
    // A failed begin-flush does not keep the thread going: pausing or stopping it
    // matters more than the upstream's answer, which is still returned.
    m_bFlushing = TRUE;
    const HRESULT hrFlush = m_pAsyncReader->BeginFlush();
    m_Command = cmd;
    const HRESULT hrReply = static_cast<HRESULT>(CallWorker(cmd));
    m_pAsyncReader->EndFlush();
    m_bFlushing = FALSE;
    return FAILED(hrFlush) ? hrFlush : hrReply;
}

HRESULT CPullReader::PausePulling()
{
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists())
        return E_UNEXPECTED;
    return SendFlushed(CMD_PAUSE);
}

HRESULT CPullReader::StopPulling()
{
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists())
        return S_FALSE;
    const HRESULT hr = SendFlushed(CMD_EXIT);
    HANDLE hThread = InterlockedExchangePointer(&m_hThread, nullptr);
    if (hThread) {
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
    }
    if (m_pAllocator)
        m_pAllocator->Decommit();
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CPullReader::Reposition(LONGLONG rtStart, LONGLONG rtStop)
{
    bool bRunning = false;
    {
        CAutoLock lock(&m_AccessLock);
        bRunning = m_Command == CMD_START;
    }
    // The flushes take the filter lock and the receive lock, which Pause holds
    // while it takes the access lock to start the reader: they run outside it,
    // so the access lock is always the last one taken. (Seeking holds the filter
    // lock around all of this, so no state change runs in between.)
    if (bRunning) {
        OnBeginFlush();
        PausePulling();
        OnEndFlush();
    }
    CAutoLock lock(&m_AccessLock);
    m_rtStop = rtStop;
    m_rtStart = rtStart;
    if (m_pOwnerPin) {
        if (CStreamParser* pParser = m_pOwnerPin->SplitterFilter()->Parser())
            pParser->Restart(rtStart / UNITS);
    }
    if (bRunning)
        return StartPulling();
    return S_OK;
}

void CPullReader::ResumeBefore(LONG cbUnparsed)
{
    CAutoLock lock(&m_AccessLock);
    if (cbUnparsed <= 0 || ThreadExists() || !m_pAllocator)
        return;
    ALLOCATOR_PROPERTIES props{};
    m_pAllocator->GetProperties(&props);
    const LONG lAlign = props.cbAlign > 0 ? props.cbAlign : 1;
    const LONGLONG llResume = m_rtStart / UNITS - cbUnparsed;
    if (llResume >= 0 && AlignDown(llResume, lAlign) == llResume)
        m_rtStart = llResume * UNITS;
}

HRESULT CPullReader::QueryLength(LONGLONG* prtLength)
{
    if (IAsyncReader* pReader = m_pAsyncReader) {
        LONGLONG llTotal = 0;
        LONGLONG llAvailable = 0;
        const HRESULT hr = pReader->Length(&llTotal, &llAvailable);
        if (FAILED(hr))
            return hr;
        m_rtDuration = BytesToPosition(llTotal);
        m_rtAvailable = BytesToPosition(llAvailable);
        m_rtStop = m_rtDuration.load();
    }
    if (prtLength)
        *prtLength = m_rtDuration;
    return S_OK;
}

void CPullReader::PostGraphEvent(LONG code)
{
    if (!m_pOwnerPin)
        return;
    IFilterGraph* pGraph = m_pOwnerPin->SplitterFilter()->GetFilterGraph();
    if (!pGraph)
        return;
    IMediaEventSink* pSink = nullptr;
    if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&pSink))) && pSink) {
        pSink->Notify(code, 0, 0);
        pSink->Release();
    }
}

DWORD CPullReader::ThreadProc()
{
    for (;;) {
        const DWORD cmd = GetRequest();
        if (cmd == CMD_EXIT) {
            Reply(static_cast<DWORD>(S_OK));
            return 0;
        }
        Reply(static_cast<DWORD>(S_OK));
        if (cmd == CMD_START) {
            PullPass();
            // However the pass ended (its end, a read failure, a command), what
            // it parsed goes downstream now, not when reading resumes.
            if (m_pOwnerPin)
                m_pOwnerPin->SplitterFilter()->OnPassEnd();
        }
        m_pAsyncReader->BeginFlush();
        DrainCancelled();
        m_pAsyncReader->EndFlush();
    }
}

void CPullReader::DrainCancelled()
{
    for (;;) {
        IMediaSample* pSample = nullptr;
        DWORD_PTR dwUser = 0;
        m_pAsyncReader->WaitForNext(0, &pSample, &dwUser);
        if (!pSample)
            return;
        pSample->Release();
    }
}

void CPullReader::PullPass()
{
    // Nothing left to read (a run started again after the end, or a start at
    // or past the stop): the stream ends at once, so that downstream and the
    // graph learn that no data follows instead of waiting for it.
    if (m_rtStop <= m_rtStart) {
        OnEndOfStream();
        return;
    }

    ALLOCATOR_PROPERTIES props{};
    m_pAllocator->GetProperties(&props);
    const LONG lAlign = props.cbAlign > 0 ? props.cbAlign : 1;

    const LONGLONG rtPassStart = AlignDown(m_rtStart / UNITS, lAlign) * UNITS;
    LONGLONG rtCurrent = rtPassStart;
    LONGLONG rtPassStop = m_rtStop < m_rtDuration ? m_rtStop.load() : m_rtDuration.load();
    LONGLONG rtAlignedStop = AlignUp(rtPassStop / UNITS, lAlign) * UNITS;
    bool bDiscontinuity = true;
    bool bAskRate = true;

    if (rtCurrent >= rtAlignedStop) {
        OnEndOfStream();
        return;
    }

    for (;;) {
        if (CheckRequest(nullptr))
            return;
        if (!m_bPullEnabled) {
            Sleep(10);
        } else {
            IMediaSample* pSample = nullptr;
            HRESULT hr = m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, 0);
            if (SUCCEEDED(hr) && pSample) {
                if (!m_bPullEnabled) {
                    pSample->Release();
                } else {
                    LONGLONG rtBlockEnd = rtCurrent + static_cast<LONGLONG>(pSample->GetSize()) * UNITS;
                    if (rtBlockEnd > rtAlignedStop)
                        rtBlockEnd = rtAlignedStop;
                    LONGLONG t1 = rtCurrent;
                    LONGLONG t2 = rtBlockEnd;
                    pSample->SetTime(&t1, &t2);
                    if (bDiscontinuity) {
                        pSample->SetDiscontinuity(TRUE);
                        bDiscontinuity = false;
                    }

                    // A source still growing may make this read wait: what is
                    // held back downstream must not wait with it.
                    if (rtBlockEnd > m_rtAvailable)
                        OnWaitForData();
                    hr = m_pAsyncReader->SyncReadAligned(pSample);
                    if (FAILED(hr)) {
                        pSample->Release();
                        // A read that our own flush cut short is no read failure.
                        if (!m_bFlushing) {
                            // What the bytes read so far complete goes out first.
                            if (m_pOwnerPin)
                                m_pOwnerPin->SplitterFilter()->OnReadFailure();
                            PostGraphEvent(EC_MPEGSPLIT_READ_FAILED);
                        }
                        return;
                    }
                    // Upstream property 6 is asked for once a pass and again
                    // whenever the source reports a new length, not after every
                    // block: a file source measures the rate from the file, which
                    // costs a look at it per query. The value is not used here.
                    if (bAskRate && m_pOwnerPin)
                        m_pOwnerPin->GetUpstreamByteRate();
                    bAskRate = false;
                    if (!m_bPullEnabled) {
                        pSample->Release();
                    } else {
                        hr = DeliverBlock(pSample, rtPassStart, rtPassStop);
                        if (FAILED(hr)) {
                            PostGraphEvent(EC_MPEGSPLIT_DELIVERY_FAILED);
                            OnError(hr);
                            return;
                        }
                        if (hr != S_OK)
                            return;
                        rtCurrent = rtBlockEnd;
                        m_rtStart = rtCurrent;
                        const LONGLONG rtLengthBefore = m_rtDuration;
                        QueryLength(nullptr);
                        bAskRate = m_rtDuration != rtLengthBefore;
                        rtPassStop = m_rtStop;
                        rtAlignedStop = AlignUp(rtPassStop / UNITS, lAlign) * UNITS;
                        if (rtCurrent >= rtPassStop) {
                            PostGraphEvent(EC_MPEGSPLIT_END_OF_SOURCE);
                            OnEndOfStream();
                            return;
                        }
                    }
                }
            }
        }
        if (rtCurrent >= rtAlignedStop) {
            OnEndOfStream();
            return;
        }
    }
}

HRESULT CPullReader::DeliverBlock(IMediaSample* pSample, LONGLONG rtPassStart, LONGLONG rtPassStop)
{
    LONGLONG t1 = 0;
    LONGLONG t2 = 0;
    pSample->GetTime(&t1, &t2);
    if (t2 > rtPassStop)
        t2 = rtPassStop;
    t1 -= rtPassStart;
    t2 -= rtPassStart;
    pSample->SetTime(&t1, &t2);
    const HRESULT hr = OnReceive(pSample);
    pSample->Release();
    return hr;
}
