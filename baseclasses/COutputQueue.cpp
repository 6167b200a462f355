#include "baseclasses/COutputQueue.h"

#include <algorithm>
#include <thread>
#include <new>
#include <system_error>

#if defined(__linux__)
#include <sched.h>
#endif

// A failure returns normally with m_bUsable still false, so the destructor still runs and gives
// back the pins taken so far. On such an object Receive answers E_UNEXPECTED and the control calls
// return without touching the pin.
COutputQueue::COutputQueue(IPin* pInputPin, HRESULT* phr, BOOL bAuto, BOOL bQueue, LONG lBatchSize,
                           BOOL bBatchExact, LONG lListSize, DWORD dwPriority, bool bFlushingOpt)
    : m_bQueue(bQueue), m_lBatchSize(lBatchSize), m_bBatchExact(bBatchExact), m_bFlushingOpt(bFlushingOpt)
{
    static_cast<void>(lListSize);
    static_cast<void>(dwPriority);
    auto fail = [phr](HRESULT hr) {
        if (phr)
            *phr = hr;
    };
    if (!pInputPin) {
        fail(E_POINTER);
        return;
    }
    if (lBatchSize < 1) {
        fail(E_INVALIDARG);
        return;
    }
    void* pv = nullptr;
    const HRESULT hr = pInputPin->QueryInterface(IID_IMemInputPin, &pv);
    if (FAILED(hr) || !pv) {
        fail(FAILED(hr) ? hr : E_NOINTERFACE);
        return;
    }
    m_pInputPin = static_cast<IMemInputPin*>(pv);
    m_pPin = pInputPin;
    // QueryInterface already gave m_pInputPin its own reference; pInputPin is only borrowed from
    // the caller, so it needs one here.
    m_pPin->AddRef();

    if (bAuto) {
        const HRESULT hrBlock = m_pInputPin->ReceiveCanBlock();
        if (SUCCEEDED(hrBlock))
            m_bQueue = hrBlock == S_OK ? TRUE : FALSE;
    }

    try {
        // The space for a full batch is taken before the thread starts, because SendBatchLocked
        // fills m_sending at a point where an exception would lose samples.
        m_sending.reserve(static_cast<std::size_t>(lBatchSize));
        m_bUsable = true;
        if (m_bQueue)
            m_thread = std::thread(&COutputQueue::ThreadProc, this);
    } catch (const std::bad_alloc&) {
        m_bUsable = false;
        fail(E_OUTOFMEMORY);
    } catch (const std::system_error&) {
        m_bUsable = false;
        fail(E_OUTOFMEMORY);
    }
}

COutputQueue::~COutputQueue()
{
    {
        // Setting the flag under the mutex keeps the worker from missing it between testing its
        // wait condition and going to sleep. The join comes before the pins are released because a
        // delivery under way still uses them.
        Lock lock(m_mutex);
        m_bTerminate = true;
    }
    m_cvWork.notify_all();
    m_cvDone.notify_all();
    if (m_thread.joinable())
        m_thread.join();

    // The leftovers move to a local list so that their Release calls, which may run code outside
    // this class, happen without the mutex.
    CRingQueue<Entry> rest;
    {
        Lock lock(m_mutex);
        rest.swap(m_list);
        m_nQueuedSamples = 0;
        m_nMarkers = 0;
    }
    ReleaseEntries(rest);
    SafeRelease(m_pInputPin);
    SafeRelease(m_pPin);
}

bool COutputQueue::QueueEntryLocked(const Entry& entry)
{
    try {
        m_list.push_back(entry);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Counted only after the append succeeded, so the two counts together match the list's length.
    // HeadRunLocked relies on them to avoid a scan.
    if (entry.kind == EntryKind::Sample)
        ++m_nQueuedSamples;
    else
        ++m_nMarkers;
    return true;
}

// The order of the tests sets which reason wins. After a kept E_FAIL followed by EOS a sample gets
// E_FAIL, but during a flush it gets S_FALSE in both cases.
HRESULT COutputQueue::RefusalLocked() const
{
    if (!m_bUsable)
        return E_UNEXPECTED;
    if (m_bFlushing)
        return S_FALSE;
    if (m_hrDownstream != S_OK)
        return m_hrDownstream;
    if (m_bEndOfStream)
        return S_FALSE;
    return S_OK;
}

LONG COutputQueue::HeadRunLocked(bool* pbMarkerFollows) const
{
    if (m_nMarkers == 0) {
        *pbMarkerFollows = false;
        return std::min(m_nQueuedSamples, m_lBatchSize);
    }
    const auto cEntries = static_cast<LONG>(m_list.size());
    LONG run = 0;
    // With a batch size of 4, the list sample, sample, marker, sample gives a run of 2 with a
    // marker following. With a batch size of 2, three samples and a marker give a run of 2 and no
    // marker, since the next entry is still a sample.
    while (run < m_lBatchSize && run < cEntries && m_list[static_cast<std::size_t>(run)].kind == EntryKind::Sample)
        ++run;
    *pbMarkerFollows = run < cEntries && m_list[static_cast<std::size_t>(run)].kind != EntryKind::Sample;
    return run;
}

bool COutputQueue::ReadyLocked() const
{
    if (m_bHold || m_list.empty())
        return false;
    if (m_list.front().kind != EntryKind::Sample)
        return true;
    bool bMarkerFollows = false;
    const LONG run = HeadRunLocked(&bMarkerFollows);
    // With exact batches of 4, three queued samples are not ready; a SendAnyway marker behind them
    // makes them so. Without exact batches one sample is enough.
    return run >= m_lBatchSize || bMarkerFollows || !m_bBatchExact;
}

void COutputQueue::SendBatchLocked(Lock& lock)
{
    while (static_cast<LONG>(m_sending.size()) < m_lBatchSize && !m_list.empty() &&
           m_list.front().kind == EntryKind::Sample) {
        m_sending.push_back(m_list.front().pSample);  // capacity reserved: cannot throw
        m_list.pop_front();
        --m_nQueuedSamples;
    }
    if (m_sending.empty())
        return;
    // Decided while the lock is held; after a kept failure the batch is still taken off the list,
    // but only to be released.
    const bool bSend = m_hrDownstream == S_OK;
    m_bDelivering = true;
    // Set before the pin is called: a flush that starts while the pin holds
    // the batch must go downstream.
    if (bSend)
        m_bFlushed = false;
    if (m_bQueue && m_hEventPop)
        SetEvent(m_hEventPop);
    lock.unlock();

    HRESULT hr = S_OK;
    if (bSend) {
        LONG nProcessed = 0;
        hr = m_pInputPin->ReceiveMultiple(m_sending.data(), static_cast<LONG>(m_sending.size()), &nProcessed);
    }
    for (IMediaSample* pSample : m_sending)
        pSample->Release();
    // Clearing a vector keeps its capacity, so the reservation made in the constructor holds for
    // the next batch.
    m_sending.clear();

    lock.lock();
    m_bDelivering = false;
    if (bSend && hr != S_OK && m_hrDownstream == S_OK)
        m_hrDownstream = hr;
    m_cvDone.notify_all();
}

void COutputQueue::HandleMarker(Lock& lock, const Entry& entry)
{
    switch (entry.kind) {
    case EntryKind::Sample:
    // This marker has done its work by standing in the list: it made the partial batch before it
    // ready.
    case EntryKind::SendAnyway:
        return;
    case EntryKind::Reset:
        m_hrDownstream = S_OK;
        m_bEndOfStream = false;
        ++m_nResetsDone;
        m_cvDone.notify_all();
        return;
    case EntryKind::EndOfStream:
        // A downstream pin that refused samples does not get the end of stream.
        if (m_hrDownstream != S_OK)
            return;
        break;
    // Unlike end of stream, a new segment is passed on even when a downstream failure is kept.
    case EntryKind::NewSegment:
        break;
    }
    m_bDelivering = true;
    m_bFlushed = false;
    lock.unlock();
    if (entry.kind == EntryKind::EndOfStream)
        m_pPin->EndOfStream();
    else
        m_pPin->NewSegment(entry.tStart, entry.tStop, entry.dRate);
    lock.lock();
    m_bDelivering = false;
    m_cvDone.notify_all();
}

void COutputQueue::ProcessHead(Lock& lock)
{
    if (m_list.front().kind == EntryKind::Sample) {
        SendBatchLocked(lock);
        return;
    }
    const Entry entry = m_list.front();
    m_list.pop_front();
    --m_nMarkers;
    if (m_hEventPop)
        SetEvent(m_hEventPop);
    HandleMarker(lock, entry);
    // Drain waits for the list to empty: a marker that ends it silently (a
    // send-anyway, an end of stream a refusing pin does not get) must say so.
    m_cvDone.notify_all();
}

// Without a thread no markers enter the list, so a batch can be taken whenever samples are queued
// and the loop ends. With a batch size of 4 and 10 samples it sends 4 and 4 and leaves 2, which go
// out as well when bAll is set.
void COutputQueue::DeliverQueuedSamples(Lock& lock, bool bAll)
{
    for (;;) {
        m_cvDone.wait(lock, [this] { return !m_bDelivering; });
        if (m_nQueuedSamples == 0 || (!bAll && m_nQueuedSamples < m_lBatchSize))
            return;
        SendBatchLocked(lock);
    }
}

inline HRESULT COutputQueue::HandOnLocked(Lock& lock, HRESULT hr, bool* pbWake)
{
    if (m_bQueue) {
        // A thread that waits without a deadline learns of the new samples'
        // hold limit only when woken.
        *pbWake = ReadyLocked() || (m_bIdleWait && m_tHoldLimit != Clock::duration::zero());
        if (*pbWake)
            m_bIdleWait = false;
        return hr;
    }
    DeliverQueuedSamples(lock, !m_bBatchExact);
    return hr == S_OK && m_hrDownstream != S_OK ? m_hrDownstream : hr;
}

void COutputQueue::WakeWorker()
{
    // The count reaches a worker that is still watching, the notification one that already blocks.
    m_cWakes.fetch_add(1, std::memory_order_release);
    m_cvWork.notify_one();
}

namespace {

// Queue threads of the process that watch for work right now.
std::atomic<int> g_cWatching{0};

// The processors this process may run on.
int UsableProcessors()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// A watch pays only while the watching threads and the reader thread they
// wait for each have a processor: one more watcher than that would take the
// reader's processor and slow the very work it waits for.
bool TakeWatchSlot()
{
    static const int cSlots = UsableProcessors() - 1;
    int c = g_cWatching.load(std::memory_order_relaxed);
    while (c < cSlots) {
        if (g_cWatching.compare_exchange_weak(c, c + 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

}  // namespace

bool COutputQueue::AwaitWakeBriefly(Lock& lock)
{
    // After kWatchMissesBeforeSkip watches in a row that found no work, only
    // one in kWatchProbeInterval is made until one finds work again: a queue
    // whose work comes seldom (a sparse stream's, pushed every few blocks)
    // blocks at once instead of spending processor time on watching.
    if (m_iWatchMisses >= kWatchMissesBeforeSkip && (++m_iWatchSkips % kWatchProbeInterval) != 0)
        return false;
    if (!TakeWatchSlot())
        return false;
    const unsigned seen = m_cWakes.load(std::memory_order_acquire);
    lock.unlock();
    const auto deadline = Clock::now() + kWatchBeforeBlocking;
    bool bWoken = false;
    for (unsigned i = 1; !bWoken; ++i) {
        bWoken = m_cWakes.load(std::memory_order_acquire) != seen;
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 0 && Clock::now() >= deadline)
            break;
    }
    g_cWatching.fetch_sub(1, std::memory_order_relaxed);
    m_iWatchMisses = bWoken ? 0 : std::min(m_iWatchMisses + 1, kWatchMissesBeforeSkip);
    lock.lock();
    return bWoken;
}

bool COutputQueue::HoldDeadlineLocked(Clock::time_point* ptDeadline) const
{
    if (m_tHoldLimit == Clock::duration::zero() || m_bHold || m_list.empty() ||
        m_list.front().kind != EntryKind::Sample)
        return false;
    *ptDeadline = m_list.front().tQueued + m_tHoldLimit;
    return true;
}

void COutputQueue::ThreadProc()
{
    Lock lock(m_mutex);
    int cIdleTimeouts = 0;  // hold limits waited out in a row with nothing held
    for (;;) {
        if (m_bTerminate)
            return;
        if (ReadyLocked()) {
            cIdleTimeouts = 0;
            ProcessHead(lock);
            continue;
        }
        // Work that arrives during the watch is taken without a sleep.
        if (AwaitWakeBriefly(lock))
            continue;
        if (m_bTerminate || ReadyLocked())
            continue;
        Clock::time_point tDeadline{};
        if (HoldDeadlineLocked(&tDeadline)) {
            cIdleTimeouts = 0;
            if (Clock::now() >= tDeadline) {
                SendBatchLocked(lock);
                continue;
            }
            m_cvWork.wait_until(lock, tDeadline);
            continue;
        }
        // Nothing held. For a while the thread looks again every hold limit
        // without being woken for the first sample: that sample's deadline
        // lies beyond the end of the wait, so the limit holds, and a busy
        // stream costs no wake-up per partial batch. A thread idle that long
        // sleeps until woken, and the first sample then wakes it.
        if (m_tHoldLimit != Clock::duration::zero() && cIdleTimeouts < kIdleLooksBeforeSleep) {
            if (m_cvWork.wait_for(lock, m_tHoldLimit) == std::cv_status::timeout)
                ++cIdleTimeouts;
            continue;
        }
        m_bIdleWait = true;
        m_cvWork.wait(lock);
        m_bIdleWait = false;
        cIdleTimeouts = 0;
    }
}

// Called without the lock, on a list already swapped out of m_list, so no other thread can reach
// these entries.
void COutputQueue::ReleaseEntries(CRingQueue<Entry>& entries)
{
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].kind == EntryKind::Sample)
            entries[i].pSample->Release();
    entries.clear();
}

HRESULT COutputQueue::Receive(IMediaSample* pSample)
{
    // A null pSample arrives as an array with a null entry, which Take answers with E_POINTER.
    return ReceiveMultiple(&pSample, 1, nullptr);
}

void COutputQueue::SendCallersSamplesLocked(Lock& lock, IMediaSample** ppSamples, LONG nSamples)
{
    // Calls that arrive while the lock is dropped see this flag and queue their samples behind
    // this delivery, which keeps the order.
    m_bDelivering = true;
    m_bFlushed = false;
    lock.unlock();
    HRESULT hr = S_OK;
    // With a batch size of 4, 10 samples go out as 4, 4 and 2. If the second call returns
    // something other than S_OK, the last 2 are not sent, yet the references of all 10 are given
    // back.
    for (LONG i = 0; i < nSamples && hr == S_OK; i += m_lBatchSize) {
        LONG nProcessed = 0;
        hr = m_pInputPin->ReceiveMultiple(ppSamples + i, std::min(m_lBatchSize, nSamples - i), &nProcessed);
    }
    // Those after a refused batch are released unsent, as the list would release them.
    for (LONG i = 0; i < nSamples; ++i)
        ppSamples[i]->Release();
    lock.lock();
    m_bDelivering = false;
    if (hr != S_OK && m_hrDownstream == S_OK)
        m_hrDownstream = hr;
    m_cvDone.notify_all();
}

HRESULT COutputQueue::ReceiveMultiple(IMediaSample** ppSamples, LONG nSamples, LONG* nSamplesProcessed)
{
    return Take(ppSamples, nSamples, nSamplesProcessed, false, nullptr);
}

HRESULT COutputQueue::ReceiveMultipleAndSend(IMediaSample** ppSamples, LONG nSamples, LONG* nSamplesProcessed)
{
    bool bSent = false;
    const HRESULT hr = Take(ppSamples, nSamples, nSamplesProcessed, true, &bSent);
    if (!bSent)
        SendAnyway();
    // A failure met inside SendAnyway is not in this result; it is kept and shows in a later call.
    return hr;
}

HRESULT COutputQueue::Take(IMediaSample** ppSamples, LONG nSamples, LONG* nSamplesProcessed, bool bSendNow,
                           bool* pbSent)
{
    if (nSamplesProcessed)
        *nSamplesProcessed = 0;
    if (nSamples < 0)
        return E_INVALIDARG;
    if (nSamples > 0 && !ppSamples)
        return E_POINTER;
    // Every sample handed in is taken over, so a null entry fails the whole call
    // and the others are released.
    bool bNullEntry = false;
    for (LONG i = 0; i < nSamples; ++i)
        bNullEntry = bNullEntry || !ppSamples[i];

    HRESULT hr = bNullEntry ? E_POINTER : S_OK;
    LONG nAccepted = 0;
    bool bWake = false;
    if (hr == S_OK) {
        // One clock reading per hand-over, only where a hold limit needs it,
        // and outside the lock. The limit is set before the first sample
        // comes, so it is read here without the lock.
        const Clock::time_point tNow =
            m_bQueue && m_tHoldLimit != Clock::duration::zero() ? Clock::now() : Clock::time_point{};
        Lock lock(m_mutex);
        hr = RefusalLocked();
        if (hr == S_OK && nSamples > 0 && !m_bQueue && (bSendNow || !m_bBatchExact) && m_list.empty() &&
            !m_bDelivering && !m_bHold) {
            SendCallersSamplesLocked(lock, ppSamples, nSamples);
            if (nSamplesProcessed)
                *nSamplesProcessed = nSamples;
            if (pbSent)
                *pbSent = true;
            return m_hrDownstream;
        }
        if (hr == S_OK) {
            for (; nAccepted < nSamples; ++nAccepted) {
                if (!QueueEntryLocked(Entry{EntryKind::Sample, ppSamples[nAccepted], 0, 0, 0.0, tNow})) {
                    hr = E_OUTOFMEMORY;
                    break;
                }
            }
            hr = HandOnLocked(lock, hr, &bWake);
        }
    }
    // Signalled after the lock is dropped, so that the woken thread does not
    // block on it at once.
    if (bWake)
        WakeWorker();
    for (LONG i = nAccepted; i < nSamples; ++i)
        if (ppSamples[i])
            ppSamples[i]->Release();
    if (nSamplesProcessed)
        *nSamplesProcessed = nAccepted;
    return hr;
}

void COutputQueue::EOS()
{
    Lock lock(m_mutex);
    // An end of stream inside a flush belongs to the data the flush discards.
    if (!m_bUsable || m_bFlushing)
        return;
    const Entry entry{EntryKind::EndOfStream, nullptr, 0, 0, 0.0};
    if (m_bQueue) {
        if (!QueueEntryLocked(entry)) {
            // The lost marker is recorded as a downstream failure, so later samples are refused
            // with it and the loss does not go unnoticed.
            if (m_hrDownstream == S_OK)
                m_hrDownstream = E_OUTOFMEMORY;
            return;
        }
        // Set when the marker is queued, not when it is delivered, so samples are refused from
        // here on while the thread is still sending earlier ones.
        m_bEndOfStream = true;
        lock.unlock();
        WakeWorker();
        return;
    }
    // The partial batch goes first; if the pin refuses it, HandleMarker sees the kept result and
    // withholds the end of stream.
    DeliverQueuedSamples(lock, true);
    m_bEndOfStream = true;
    HandleMarker(lock, entry);
}

void COutputQueue::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    Lock lock(m_mutex);
    if (!m_bUsable)
        return;
    // A new segment inside a flush belongs to the data the flush discards.
    if (m_bFlushing)
        return;
    const Entry entry{EntryKind::NewSegment, nullptr, tStart, tStop, dRate};
    if (m_bQueue) {
        if (!QueueEntryLocked(entry)) {
            if (m_hrDownstream == S_OK)
                m_hrDownstream = E_OUTOFMEMORY;
            return;
        }
        const bool bWake = ReadyLocked();
        lock.unlock();
        if (bWake)
            WakeWorker();
        return;
    }
    DeliverQueuedSamples(lock, true);
    HandleMarker(lock, entry);
}

bool COutputQueue::SendAnywayLocked(Lock& lock, bool* pbWake)
{
    *pbWake = false;
    if (!m_bQueue) {
        DeliverQueuedSamples(lock, true);
        return true;
    }
    // Only samples after the last marker can still wait for a full batch.
    if (!m_list.empty() && m_list.back().kind == EntryKind::Sample &&
        !QueueEntryLocked(Entry{EntryKind::SendAnyway, nullptr, 0, 0, 0.0}))
        return false;
    *pbWake = ReadyLocked();
    if (*pbWake)
        m_bIdleWait = false;
    return true;
}

void COutputQueue::SendAnyway()
{
    Lock lock(m_mutex);
    if (!m_bUsable)
        return;
    // A marker that cannot be queued leaves the samples queued until the batch
    // fills or a marker follows.
    bool bWake = false;
    SendAnywayLocked(lock, &bWake);
    lock.unlock();
    if (bWake)
        WakeWorker();
}

void COutputQueue::Drain()
{
    Lock lock(m_mutex);
    if (!m_bUsable)
        return;
    bool bWake = false;
    // Without the marker the destructor releases what is left.
    if (!SendAnywayLocked(lock, &bWake) || !m_bQueue)
        return;
    lock.unlock();
    if (bWake)
        WakeWorker();
    lock.lock();
    m_cvDone.wait(lock, [this] { return m_bTerminate || m_bHold || (m_list.empty() && !m_bDelivering); });
}

void COutputQueue::SetHoldLimit(std::chrono::microseconds tLimit)
{
    Lock lock(m_mutex);
    m_tHoldLimit = tLimit > std::chrono::microseconds::zero() ? std::chrono::duration_cast<Clock::duration>(tLimit)
                                                              : Clock::duration::zero();
}

void COutputQueue::BeginFlush()
{
    CRingQueue<Entry> dropped;
    bool bPassOn = true;
    {
        Lock lock(m_mutex);
        if (!m_bUsable)
            return;
        m_bFlushing = true;
        // With bFlushingOpt, two flushes with no delivery between them reach the pin once. The
        // first is passed on even if nothing was ever sent, since m_bFlushed starts false.
        bPassOn = !(m_bFlushingOpt && m_bFlushed);
        m_bFlushPassedOn = bPassOn;
        dropped.swap(m_list);
        m_nQueuedSamples = 0;
        m_nMarkers = 0;
        // Resets discarded here will never be handled: release their callers (the
        // end of the flush clears the same state).
        for (std::size_t i = 0; i < dropped.size(); ++i)
            if (dropped[i].kind == EntryKind::Reset)
                ++m_nResetsDone;
        m_cvDone.notify_all();
    }
    ReleaseEntries(dropped);
    // Called without waiting for a delivery under way: the pin may be blocking in it until this
    // very call arrives, so a wait here could hang.
    if (bPassOn)
        m_pPin->BeginFlush();
}

void COutputQueue::EndFlush()
{
    bool bPassOn = true;
    {
        Lock lock(m_mutex);
        if (!m_bUsable)
            return;
        // No delivery from before the flush may reach the pin after its end-flush.
        m_bHold = true;
        m_cvDone.wait(lock, [this] { return !m_bDelivering; });
        // An end-flush follows the choice its BeginFlush made, so the pin sees matching pairs; one
        // without a BeginFlush is passed on.
        bPassOn = m_bFlushing ? m_bFlushPassedOn : true;
    }
    if (bPassOn)
        m_pPin->EndFlush();
    Lock lock(m_mutex);
    m_bFlushing = false;
    m_bHold = false;
    // Cleared only after the wait above, because the interrupted delivery stores its own result as
    // it ends.
    m_hrDownstream = S_OK;
    m_bEndOfStream = false;
    if (bPassOn)
        m_bFlushed = true;
    // ReadyLocked was false during the hold, so entries queued meanwhile may have woken nobody;
    // they are picked up here.
    const bool bWake = ReadyLocked();
    lock.unlock();
    if (bWake)
        WakeWorker();
}

void COutputQueue::Reset()
{
    Lock lock(m_mutex);
    if (!m_bUsable)
        return;
    if (m_bQueue && QueueEntryLocked(Entry{EntryKind::Reset, nullptr, 0, 0, 0.0})) {
        const std::uint64_t nThisReset = ++m_nResetsQueued;
        WakeWorker();
        m_cvDone.wait(lock, [this, nThisReset] { return m_nResetsDone >= nThisReset || m_bTerminate; });
        return;
    }
    // On the caller's thread (or when the marker cannot be queued) the state is
    // cleared at once.
    m_cvDone.wait(lock, [this] { return !m_bDelivering; });
    m_hrDownstream = S_OK;
    m_bEndOfStream = false;
}

BOOL COutputQueue::IsIdle()
{
    Lock lock(m_mutex);
    // The list alone is not enough, since a batch being sent has already left it.
    return m_list.empty() && !m_bDelivering ? TRUE : FALSE;
}

void COutputQueue::SetPopEvent(HANDLE hEvent)
{
    Lock lock(m_mutex);
    // The event is signalled only under this mutex, so once this returns the queue no longer
    // touches the previous handle.
    m_hEventPop = hEvent;
}
