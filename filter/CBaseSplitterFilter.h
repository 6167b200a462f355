// CBaseSplitterFilter: the abstract splitter filter. One input pin (pull only),
// output pins created while the input connection completes (one per stream the
// parser finds while probing), and one parser. It starts and stops the input and
// output sides in a fixed order, enumerates the input pin first, creates output
// pins on the parser's request (ISplitterCallback), lets the parser probe the
// source through an IByteSource, and carries the streaming entry points through
// which the input pin hands over blocks, end of stream and flushes.
//
// Locks, in the order they are taken:
//   filter lock   (CBaseFilter's lock and every pin's lock)
//     → receive lock   serialises parsing against Pause, Stop and end of flush;
//                      re-entrant (the end of stream sent after a failed Receive
//                      takes it again on the same thread)
//     → pin-list lock  guards counting and indexing of the output pins
// No operation takes the filter lock while it holds the receive lock. The
// output-pin list changes only while the filter is stopped (input connection and
// disconnection), so the streaming walks over it take no pin-list lock.
#pragma once

#include <atomic>
#include <chrono>

#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CGenericList.h"
#include "baseclasses/MediaType.h"
#include "baseclasses/Sync.h"
#include "input/CSequentialAllocator.h"
#include "parser/StreamParser.h"

class CBasePin;
class CSplitterInputPin;
class CSplitterOutputPin;
class CStreamClock;

class CBaseSplitterFilter : public CBaseFilter {
public:
    // The clock, the push-source flag and the input pin are left to the concrete
    // filter.
    CBaseSplitterFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr);
    // Deletes the input pin and the output pins; the filter is stopped first if
    // it still runs (which the last release has done already).
    ~CBaseSplitterFilter() override;

    // CUnknown
    // The last release of a filter that still runs stops it before any part of
    // the object is destroyed.
    ULONG NonDelegatingRelease() override;

    // CBaseFilter
    // 1 for the input pin plus the output pins; under the pin-list lock.
    int GetPinCount() override;
    // Index 0 is the input pin, then the output pins in creation order; null out
    // of range. No reference is added.
    CBasePin* GetPin(int n) override;

    // IMediaFilter
    // From stopped: the connected output pins become active (each creates its
    // output queue), then the input pin (its reader thread starts), the pending
    // input is discarded and the delivery modes updated. Otherwise only the state
    // changes. S_OK, or the failure of a pin that cannot start (its queue's or
    // the reader's thread cannot be made): the filter then stays stopped.
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    // The input pin becomes inactive first (its reader thread ends, so a Receive
    // under way finishes), then the output pins (each sends what its queue
    // holds before the queue goes); the reader is set to read the pending input
    // again at the next run, the pending input is discarded and the delivery
    // modes updated. Always S_OK.
    STDMETHODIMP Stop() override;

    // Streaming entry points of the input pin (see the lock each runs under).
    // Under the receive lock: appends the block, parses the pending run, releases
    // what was consumed and has every output queue send what it holds. A nonzero
    // parser result is returned unchanged and the pending input is discarded (the
    // stream ends there; the end-of-stream parse then finds nothing to parse
    // again); a pending tail too long for the ring is refused with
    // VFW_E_BUFFER_OVERFLOW.
    virtual HRESULT Receive(IMediaSample* pSample);
    // Under the receive lock: the parser delivers the complete packets that end
    // the input, the pending input is discarded, the delivery modes are updated,
    // and end of stream goes to every connected output pin after what it holds.
    virtual HRESULT EndOfStream();
    // Under the filter lock: begin-flush to every connected output pin.
    virtual HRESULT BeginFlush();
    // Under the receive lock: pending input discarded, delivery modes updated,
    // end-flush to every connected output pin.
    virtual HRESULT EndFlush();

    // Connection (input pin's CheckMediaType, CompleteConnect, BreakConnect).
    virtual HRESULT CheckInputType(const CMediaType* pmt) = 0;
    // Creates the parser, lets it probe the source (which creates the output
    // pins) and sizes the input allocator as the parser asks. E_OUTOFMEMORY
    // without a parser; a failing probe's result; else the probe's result.
    virtual HRESULT CompleteInputConnect(IPin* pUpstream);
    virtual CStreamParser* CreateParser(ISplitterCallback* pCallback, const CMediaType* pmt) = 0;
    // Deletes the parser and removes every output pin.
    virtual void BreakInputConnect();

    // The parser's request for a pin (ISplitterCallback): creates and lists a
    // CSplitterOutputPin and writes its sink on success.
    HRESULT CreateOutputPin(LPCWSTR pName, IStreamSink** ppSink);

    CCritSec* FilterLock() { return &m_csFilter; }
    CCritSec* ReceiveLock() { return &m_csReceive; }
    CSplitterInputPin* InputPin() const { return m_pInput; }
    CStreamParser* Parser() const { return m_pParser; }
    CStreamClock* Clock() const { return m_pClock; }
    BOOL IsPushSource() const { return m_bPushSource.load() != 0 ? TRUE : FALSE; }
    void SetPushSource(LONG bPushSource) { m_bPushSource = bPushSource; }
    // Direct delivery: output pins made active while it is on deliver on the
    // reader thread, without a queue thread, wherever the downstream pin's
    // ReceiveCanBlock says S_FALSE (their queues are built with bAuto). Off by
    // default; it takes effect at the next Pause from stopped.
    BOOL IsDirectDelivery() const { return m_bDirectDelivery.load() != 0 ? TRUE : FALSE; }
    void SetDirectDelivery(LONG bDirect) { m_bDirectDelivery = bDirect; }

    // The reader thread is about to wait (for a buffer of the ring, or for data
    // a growing source does not have yet): every output queue with a thread of
    // its own sends what it holds, so that no sample it holds back keeps a
    // buffer from the ring the reader waits for.
    void OnReaderWait();
    // On the reader thread, when a read failed and the pass ends without an end
    // of stream: under the receive lock, the parser delivers the packets that
    // end exactly where the input stops (ParseAtEnd, as for the same bytes
    // ending the source), and what it does not consume stays pending, for a
    // run that reads on from there.
    void OnReadFailure();
    // On the reader thread, when a pass has ended however it ended (its stop
    // position, a read failure, a command): every output queue sends what it
    // holds.
    void OnPassEnd();
    // Latency bound of the queued path: the longest a sample waits on an
    // output queue's thread for its batch to fill (COutputQueue::SetHoldLimit),
    // 5 ms unless set; 0 waits for the batch, a marker or the reader's next
    // wait. Each pin hands its samples to its queue at the end of the block
    // that made them, so a sample goes downstream within one block or the hold
    // limit of its block being parsed, whichever is later, without a wake-up
    // per block on a fast source. Takes effect at the next Pause from stopped.
    std::chrono::microseconds QueueHoldLimit() const
    {
        return std::chrono::microseconds(m_dwHoldLimit.load(std::memory_order_relaxed));
    }
    void SetQueueHoldLimit(std::chrono::microseconds tLimit)
    {
        m_dwHoldLimit = tLimit.count() > 0 ? static_cast<DWORD>(tLimit.count()) : 0;
    }

    // Values the upstream filter reports through its property set (ids 6, 7, 8),
    // or the defaults 0.0, 0 and 1.0.
    double GetUpstreamByteRate();
    LONGLONG GetUpstreamByteLimit();
    double GetUpstreamRate();

protected:
    // Appends a counted reference to the list; false (and the pin destroyed) when
    // the list cannot take it. Filter lock, then pin-list lock.
    BOOL AddOutputPin(CSplitterOutputPin* pPin);
    // Disconnects (peer first) and releases every output pin. Filter lock, then
    // pin-list lock.
    void RemoveOutputPins();
    // Releases the input pin (disconnected first if it still is).
    void DeleteInputPin();
    // Constructs the pin object for CreateOutputPin; a test filter may make a
    // derived pin.
    virtual CSplitterOutputPin* NewOutputPin(LPCWSTR pName, HRESULT* phr);

    // The filter's reference clock. The concrete filter creates it and holds one
    // counted reference; this class never touches the count. (It hides
    // CBaseFilter::m_pClock, the graph's sync source, inside this class's scope.)
    CStreamClock* m_pClock = nullptr;
    // Nonzero: output pins offer IAMPushSource and the clock follows the upstream
    // rate. Written by the concrete filter's property set without a lock.
    std::atomic<LONG> m_bPushSource{0};
    // Nonzero: direct delivery (see IsDirectDelivery). Written without a lock.
    std::atomic<LONG> m_bDirectDelivery{0};
    // Owned: the pin holds one reference for the filter, given back in
    // DeleteInputPin. Null until the concrete filter creates it.
    CSplitterInputPin* m_pInput = nullptr;
    // One counted reference on every pin; insertion order is enumeration order.
    CGenericList<CSplitterOutputPin> m_OutputPins;
    CCritSec m_csFilter;
    CCritSec m_csReceive;
    CCritSec m_csPinList;
    // Owned; null while the input is not connected.
    CStreamParser* m_pParser = nullptr;

private:
    class CCallback final : public ISplitterCallback {
    public:
        explicit CCallback(CBaseSplitterFilter* pFilter) : m_pFilter(pFilter) {}
        HRESULT CreateOutputPin(LPCWSTR pName, IStreamSink** ppSink) override
        {
            return m_pFilter->CreateOutputPin(pName, ppSink);
        }
        CBaseFilter* GetFilter() override { return m_pFilter; }

    private:
        CBaseSplitterFilter* m_pFilter;
    };

    class CRingWait final : public IRingWaitNotify {
    public:
        explicit CRingWait(CBaseSplitterFilter* pFilter) : m_pFilter(pFilter) {}
        void OnRingWait() override { m_pFilter->OnReaderWait(); }

    private:
        CBaseSplitterFilter* m_pFilter;
    };

    // Has every output pin hand its gathered samples to its queue, and the
    // queues send the samples they hold (SendAnyway). With bBlockEnd (after
    // each input block) a queue that delivers on the caller's thread sends at
    // once, a queue with a thread of its own only every kBlocksPerPush blocks
    // (in between it keeps its partial batch within its hold limit);
    // otherwise every queue sends.
    void SendQueuedSamples(bool bBlockEnd);

    static constexpr DWORD kDefaultHoldLimitMicroseconds = 5000;
    // Only the hand-over of SendQueuedSamples: no pin keeps a sample past the
    // block that made it.
    void HandOverSamples();

    CCallback m_Callback;
    CRingWait m_RingWait;
    // Input blocks since the queue threads were last asked to send; the
    // receive path's (reader thread), atomic for the unlocked reads of a wait.
    std::atomic<LONG> m_cBlocksSincePush{0};
    // See QueueHoldLimit; written without a lock.
    std::atomic<DWORD> m_dwHoldLimit{kDefaultHoldLimitMicroseconds};
};
