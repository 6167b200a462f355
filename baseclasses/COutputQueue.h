// COutputQueue: delivers media samples and stream control calls to one downstream
// input pin, in the order they were given, batching samples into ReceiveMultiple
// calls, either on a thread of its own or on the caller's thread.
//
// Samples and control calls (end of stream, new segment, send-anyway, reset)
// travel through one list, the control calls as markers between the samples, so
// their order is kept. Every sample handed in carries one reference that the
// queue takes over and gives back after the sample was sent or discarded.
//
// Batching: a batch holds at most lBatchSize samples. With bBatchExact a batch is
// sent only when it is full, or earlier when a marker follows it (SendAnyway, end
// of stream, new segment, reset), or, on a queue thread with a hold limit
// (SetHoldLimit), once its first sample has waited that long; without
// bBatchExact the queue also sends what it has as soon as nothing more is
// waiting. The queue thread blocks until work is ready or the hold limit of
// the samples it holds runs out; before it blocks it watches for work briefly,
// but only while a processor is free for it and its watches find work
// (AwaitWakeBriefly).
//
// The downstream result: the first result of ReceiveMultiple other than S_OK is
// kept; from then on samples are released without being sent, end of stream is
// not passed on, and Receive returns the kept result, until EndFlush or Reset.
// After EOS, and between BeginFlush and EndFlush, Receive refuses samples with
// S_FALSE (it releases them).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "baseclasses/CGenericList.h"
#include "baseclasses/CRingQueue.h"
#include "winapi/Interfaces.h"
#include "winapi/Win32.h"

class COutputQueue {
public:
    // pInputPin: the downstream input pin; the queue holds a reference to it and
    // to its IMemInputPin (a pin without one fails with its QueryInterface
    // result). bAuto: queue on a thread exactly when the pin's ReceiveCanBlock
    // says S_OK (bQueue is kept when that call fails). lListSize and dwPriority
    // are accepted and change nothing: the list grows as needed (the queue never
    // blocks its producer) and the thread runs at the normal priority.
    // bFlushingOpt: a flush is not passed downstream when nothing was delivered
    // since the last flush that was. Failures are written to *phr; a success
    // leaves it untouched.
    COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto = TRUE, BOOL bQueue = TRUE, LONG lBatchSize = 1,
                 BOOL bBatchExact = FALSE, LONG lListSize = DEFAULTCACHE, DWORD dwPriority = THREAD_PRIORITY_NORMAL,
                 bool bFlushingOpt = false);
    // Ends the thread (a delivery under way finishes first) and releases every
    // sample still queued without sending it.
    ~COutputQueue();
    COutputQueue(const COutputQueue&) = delete;
    COutputQueue& operator=(const COutputQueue&) = delete;

    // Discards everything queued, refuses samples until EndFlush and passes the
    // begin-flush downstream (which releases a downstream Receive that blocks).
    void BeginFlush();
    // Waits until no delivery is under way, passes the end-flush downstream, then
    // clears the flushing state, the kept downstream result and end of stream.
    void EndFlush();
    // End of stream after everything queued before it; later samples are refused.
    void EOS();
    // Sends the partial batch now (after what is queued before it).
    void SendAnyway();
    // A new segment after what is queued before it; dropped inside a flush,
    // whose data it would otherwise open after the end-flush.
    void NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);
    // Sends everything queued, a partial batch too, and returns once it has
    // been handled (sent, or released after a downstream failure).
    void Drain();
    // On a queue thread with bBatchExact: samples that wait for their batch to
    // fill are sent once the first of them has waited tLimit (zero, the
    // default: they wait for a full batch or a marker). Set before samples are
    // queued, on the thread that queues them or before it starts.
    void SetHoldLimit(std::chrono::microseconds tLimit);

    // Takes over the sample's reference. S_OK when queued (or sent); otherwise the
    // sample was released and the result says why: S_FALSE (flushing or after end
    // of stream), the kept downstream result, E_POINTER or E_OUTOFMEMORY.
    HRESULT Receive(IMediaSample* pSample);
    // As Receive for each sample in order; *nSamplesProcessed (may be null)
    // counts the samples accepted.
    HRESULT ReceiveMultiple(IMediaSample** ppSamples, LONG nSamples, LONG* nSamplesProcessed);
    // ReceiveMultiple, then SendAnyway. On the caller's thread with nothing
    // waiting, the caller's array goes to the pin as it stands, without passing
    // through the list.
    HRESULT ReceiveMultipleAndSend(IMediaSample** ppSamples, LONG nSamples, LONG* nSamplesProcessed);

    // Clears the kept downstream result and end of stream, after what is queued
    // before it has been handled; returns once that is done.
    void Reset();

    // TRUE when nothing is queued and no delivery is under way.
    BOOL IsIdle();
    BOOL IsQueued() const { return m_bQueue; }

    // An event set each time the queue thread takes entries off the list (null:
    // none). The queue does not own it.
    void SetPopEvent(HANDLE hEvent);

private:
    enum class EntryKind : std::uint8_t { Sample, EndOfStream, NewSegment, SendAnyway, Reset };
    using Clock = std::chrono::steady_clock;
    struct Entry {
        EntryKind kind;
        IMediaSample* pSample;  // Sample only
        REFERENCE_TIME tStart;  // NewSegment only
        REFERENCE_TIME tStop;
        double dRate;
        Clock::time_point tQueued{};  // Sample only, and only with a hold limit
    };
    using Lock = std::unique_lock<std::mutex>;

    // ReceiveMultiple's work. With bSendNow a SendAnyway follows, so samples
    // sent at once on the caller's thread need not wait for a full batch;
    // *pbSent (may be null without bSendNow) says they were sent as they stand
    // (nothing is left to send).
    HRESULT Take(IMediaSample** ppSamples, LONG nSamples, LONG* nSamplesProcessed, bool bSendNow, bool* pbSent);
    // Under m_mutex: appends an entry; false when it could not be allocated.
    bool QueueEntryLocked(const Entry& entry);
    // Under m_mutex: the result a new sample gets, S_OK when it may be queued.
    HRESULT RefusalLocked() const;
    // Under m_mutex: the number of samples at the head of the list before the
    // first marker, counted up to lBatchSize, and whether a marker ends that run.
    LONG HeadRunLocked(bool* pbMarkerFollows) const;
    // Under m_mutex: whether the head of the list can be handled now.
    bool ReadyLocked() const;
    // Under m_mutex, with the head not ready: whether samples at the head wait
    // under the hold limit, and the time by which they are sent.
    bool HoldDeadlineLocked(Clock::time_point* ptDeadline) const;
    // Takes up to lBatchSize samples off the head of the list and sends them (or,
    // after a downstream failure, only releases them). Needs the lock held and no
    // delivery under way; drops the lock while the pin is called.
    void SendBatchLocked(Lock& lock);
    // Handles the head of the list: one batch of samples or one marker. Entered
    // and left with the lock held; the lock is dropped while the downstream pin
    // is called and samples are released.
    void ProcessHead(Lock& lock);
    // After samples were queued: with a thread, whether it is to be woken
    // (*pbWake: the head is ready, or the thread waits without a deadline and
    // must now keep the hold limit); without one, the full batches are sent,
    // and a kept downstream failure replaces an hr of S_OK. Entered and left
    // with the lock held.
    HRESULT HandOnLocked(Lock& lock, HRESULT hr, bool* pbWake);
    // Caller's-thread delivery with nothing waiting in the list: sends the
    // caller's own array in batches of lBatchSize, without copying it into the
    // list and out again, and releases every sample (those after a refused
    // batch unsent). Needs the lock held, a result of S_OK from RefusalLocked, no
    // delivery under way and no end of flush in progress; drops the lock while
    // the pin is called.
    void SendCallersSamplesLocked(Lock& lock, IMediaSample** ppSamples, LONG nSamples);
    // The send-anyway of SendAnyway and Drain, under m_mutex: on the caller's
    // thread everything queued is sent at once; with a thread of its own a
    // send-anyway marker follows the samples at the tail (a marker there
    // already ends their batch). False when that marker cannot be queued.
    // *pbWake: the thread is to be woken once the lock is dropped.
    bool SendAnywayLocked(Lock& lock, bool* pbWake);
    // Signals m_cvWork for the queue thread (called without the lock).
    void WakeWorker();
    // The queue thread, with nothing ready, watches m_cWakes for up to
    // kWatchBeforeBlocking before it blocks on m_cvWork: work that arrives
    // meanwhile is taken without a sleep and a wake-up, each a system call and,
    // for a sleeping thread, an interrupt to its processor. It watches only
    // while the queue threads watching at once, and the reader, each have a
    // processor the process may use, and while its watches find work (a run
    // of watches that found none makes it skip most watches until one finds
    // some); otherwise it blocks at once. Entered and
    // left with the lock held; drops it while watching. True when a wake came
    // during the watch (the caller looks at the list again either way: a
    // signal missed here is not lost).
    bool AwaitWakeBriefly(Lock& lock);
    static constexpr std::chrono::microseconds kWatchBeforeBlocking{20};
    // Watches in a row that found no work, up to kWatchMissesBeforeSkip, and
    // the watches skipped since; the queue thread's own.
    int m_iWatchMisses = 0;
    unsigned m_iWatchSkips = 0;
    static constexpr int kWatchMissesBeforeSkip = 2;
    static constexpr unsigned kWatchProbeInterval = 8;
    // With a hold limit and nothing held, the thread waits this many hold
    // limits in a row before it sleeps until woken (ThreadProc).
    static constexpr int kIdleLooksBeforeSleep = 20;
    // Caller's-thread delivery: sends full batches, then with bAll also the
    // rest. Entered and left with the lock held.
    void DeliverQueuedSamples(Lock& lock, bool bAll);
    // Calls the downstream pin for one marker, or clears the state for Reset.
    void HandleMarker(Lock& lock, const Entry& entry);
    void ThreadProc();
    // Releases the samples among entries that are no longer wanted.
    static void ReleaseEntries(CRingQueue<Entry>& entries);

    IPin* m_pPin = nullptr;
    IMemInputPin* m_pInputPin = nullptr;
    BOOL m_bQueue;
    const LONG m_lBatchSize;
    const BOOL m_bBatchExact;
    const bool m_bFlushingOpt;
    bool m_bUsable = false;  // construction succeeded; written only by the constructor

    // m_mutex guards everything below. It is never held while the downstream pin
    // is called or a sample is released. Lock order: none (the queue takes no
    // other lock while it holds this one).
    std::mutex m_mutex;
    // Signalled for the queue thread when the head of the list may be ready.
    std::condition_variable m_cvWork;
    // Counts the signals of m_cvWork; read without the lock by the queue thread
    // while it watches for work before it blocks.
    std::atomic<unsigned> m_cWakes{0};
    // The queue thread sleeps on m_cvWork without a deadline: a sample that a
    // hold limit applies to must wake it.
    bool m_bIdleWait = false;
    Clock::duration m_tHoldLimit{0};
    // Signalled when a delivery ends, a marker or a reset has been handled.
    std::condition_variable m_cvDone;
    CRingQueue<Entry> m_list;
    LONG m_nQueuedSamples = 0;  // sample entries in m_list
    LONG m_nMarkers = 0;        // marker entries in m_list
    // The samples being sent; only the one deliverer (m_bDelivering) touches it.
    std::vector<IMediaSample*> m_sending;
    bool m_bDelivering = false;
    bool m_bHold = false;       // EndFlush in progress: no delivery may start
    bool m_bTerminate = false;
    bool m_bFlushing = false;
    bool m_bFlushPassedOn = true;  // the current flush went downstream
    bool m_bFlushed = false;       // nothing delivered since the last flush passed on
    bool m_bEndOfStream = false;
    HRESULT m_hrDownstream = S_OK;  // first non-S_OK downstream result
    std::uint64_t m_nResetsQueued = 0;
    std::uint64_t m_nResetsDone = 0;
    HANDLE m_hEventPop = nullptr;

    std::thread m_thread;
};
