/*
 * Provides a receiving filter whose input pins log what reaches them and check sample bytes
 * against a pattern computed from their timestamps. Deliveries, segments, flushes and ends of
 * stream become events in arrival order. The delivering thread updates events and counters under
 * m_mutex and signals m_cv, while a test thread waits on them or takes copies. Events can be
 * switched off by an option; the counters run regardless.
 */
#include "common/RecordingFilter.h"

#include <chrono>

#include "common/BytePattern.h"

namespace testkit {

namespace {

// Bounds every wait below, so an event that never comes yields false instead of a hang.
constexpr auto kWaitLimit = std::chrono::seconds(20);

}  // namespace

CRecordingPin::CRecordingPin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, std::string name,
                             CEventLog* pLog, RecordingPinOptions options)
    : CBaseInputPin(L"CRecordingPin", pFilter, pLock, phr, L"In"),
      m_name(std::move(name)),
      m_pLog(pLog),
      m_options(options)
{
}

CRecordingPin::~CRecordingPin()
{
    ReleaseKept();
}

// The flag is stored before the base class answers, so it shows what was offered even if the base
// call fails.
HRESULT CRecordingPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bNotifiedReadOnly = bReadOnly;
    }
    return CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
}

HRESULT CRecordingPin::Receive(IMediaSample* pSample)
{
    LONG cDone = 0;
    // A single sample takes the batch path and is logged as a batch of one.
    return ReceiveMultiple(&pSample, 1, &cDone);
}

// Takes samples in order until one gets an answer other than S_OK, then returns that answer. If
// the third of three is refused, *pnProcessed is 2 and the event holds two samples.
HRESULT CRecordingPin::ReceiveMultiple(IMediaSample** ppSamples, LONG nSamples, LONG* pnProcessed)
{
    if (pnProcessed)
        *pnProcessed = 0;
    EventRecord event{EventRecord::Batch, {}};
    HRESULT hr = S_OK;
    LONG nTaken = 0;
    for (; nTaken < nSamples; ++nTaken) {
        IMediaSample* p = ppSamples[nTaken];
        if (m_options.bCheckState) {
            hr = CBaseInputPin::Receive(p);
            if (hr != S_OK)
                break;
        }
        // Called without m_mutex held, so an override may block or use the pin's accessors without
        // deadlocking on it.
        hr = OnSample(p);
        if (hr != S_OK)
            break;
        SampleRecord r;
        BYTE* pData = nullptr;
        p->GetPointer(&pData);
        // Only the address is recorded, not the bytes; it can be relied on later only while the
        // sample is kept.
        r.pData = pData;
        r.lLength = p->GetActualDataLength();
        r.hrTime = p->GetTime(&r.tStart, &r.tStop);
        r.bSyncPoint = p->IsSyncPoint() == S_OK;
        r.bDiscontinuity = p->IsDiscontinuity() == S_OK;
        event.samples.push_back(r);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const SampleRecord& r : event.samples) {
        if (r.hrTime == S_OK) {
            // The start time divided by 10 serves as the stream position of the first byte: a
            // start of 1000 means the bytes must match the pattern from position 100 on. Samples
            // whose GetTime is not S_OK go unchecked, and a sample counts as bad once, however
            // many bytes differ.
            const LONGLONG pos = r.tStart / 10;
            for (LONG i = 0; i < r.lLength; ++i) {
                if (r.pData[i] != PatternByte(pos + i)) {
                    ++m_cBad;
                    break;
                }
            }
        }
        ++m_cSamples;
        m_llBytes += r.lLength;
    }
    if (m_bKeep) {
        for (LONG i = 0; i < nTaken; ++i) {
            // The extra reference keeps the buffer out of its allocator after this call returns,
            // until ReleaseKept or the taker releases it.
            ppSamples[i]->AddRef();
            m_Kept.push_back(ppSamples[i]);
        }
    }
    if (pnProcessed)
        *pnProcessed = nTaken;
    // An empty batch answered S_OK is still logged, but a call whose first sample is refused
    // leaves no event.
    if (!event.samples.empty() || hr == S_OK)
        Record(std::move(event));
    return hr;
}

HRESULT CRecordingPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    CBaseInputPin::NewSegment(tStart, tStop, dRate);
    EventRecord event{EventRecord::NewSegment, {}};
    event.tStart = tStart;
    event.tStop = tStop;
    event.dRate = dRate;
    std::lock_guard<std::mutex> lock(m_mutex);
    Record(std::move(event));
    return S_OK;
}

HRESULT CRecordingPin::EndOfStream()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A snapshot, so bytes arriving after the end of stream can be told from those before it;
        // a later end of stream overwrites it.
        m_llBytesAtEndOfStream = m_llBytes;
        Record(EventRecord{EventRecord::EndOfStream, {}});
    }
    if (m_pLog)
        m_pLog->Add(m_name + " got EndOfStream");
    return S_OK;
}

HRESULT CRecordingPin::BeginFlush()
{
    // The base class changes its state first, so a waiter that sees the event finds the flush
    // already begun there.
    CBaseInputPin::BeginFlush();
    return Note(EventRecord::BeginFlush);
}

HRESULT CRecordingPin::EndFlush()
{
    CBaseInputPin::EndFlush();
    return Note(EventRecord::EndFlush);
}

void CRecordingPin::Keep(bool bKeep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bKeep = bKeep;
}

// Hands the references over with the pointers: the caller must release each one. The pin's list is
// left empty, so a second call returns none.
std::vector<IMediaSample*> CRecordingPin::TakeKept()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<IMediaSample*> kept;
    kept.swap(m_Kept);
    return kept;
}

void CRecordingPin::ReleaseKept()
{
    // TakeKept has dropped the mutex by now, so no Release runs under it.
    for (IMediaSample* p : TakeKept())
        p->Release();
}

// Tests the events already logged before sleeping, so nothing recorded earlier is missed. pred
// runs with m_mutex held and must not call the pin's locking methods. With bRecord off the list
// stays empty and a predicate that needs events times out.
bool CRecordingPin::WaitFor(const std::function<bool(const std::vector<EventRecord>&)>& pred)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kWaitLimit, [&] { return pred(m_Events); });
}

bool CRecordingPin::WaitForEvents(std::size_t n)
{
    return WaitFor([n](const std::vector<EventRecord>& e) { return e.size() >= n; });
}

// Counts from the pin's creation, not from the previous wait: to await a second end of stream,
// pass 2.
bool CRecordingPin::WaitForEndOfStream(int count)
{
    return WaitFor([count](const std::vector<EventRecord>& events) {
        int n = 0;
        for (const EventRecord& e : events)
            n += e.kind == EventRecord::EndOfStream ? 1 : 0;
        return n >= count;
    });
}

// Watches the byte counter rather than the events, so it also works with bRecord off.
bool CRecordingPin::WaitForBytes(LONGLONG cb)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kWaitLimit, [&] { return m_llBytes >= cb; });
}

std::vector<EventRecord> CRecordingPin::Events()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_Events;
}

BOOL CRecordingPin::NotifiedReadOnly()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bNotifiedReadOnly;
}

LONGLONG CRecordingPin::Bytes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_llBytes;
}

int CRecordingPin::Samples()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cSamples;
}

LONGLONG CRecordingPin::BytesAtEndOfStream()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_llBytesAtEndOfStream;
}

int CRecordingPin::BadSamples()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cBad;
}

HRESULT CRecordingPin::Note(EventRecord::Kind kind)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Record(EventRecord{kind, {}});
    return S_OK;
}

// The caller must hold m_mutex. Waiters are woken even when the event is dropped, because
// WaitForBytes depends on the counters alone.
void CRecordingPin::Record(EventRecord&& event)
{
    if (m_options.bRecord)
        m_Events.push_back(std::move(event));
    m_cv.notify_all();
}

CRecordingFilter::CRecordingFilter() : CBaseFilter(L"CRecordingFilter", nullptr, &m_Lock, GUID_NULL)
{
    // Holds one reference from the start, so balanced AddRef and Release pairs by others do not
    // bring the count to zero.
    AddRef();
}

CRecordingPin* CRecordingFilter::AddPin(const std::string& name, CEventLog* pLog, RecordingPinOptions options)
{
    HRESULT hr = S_OK;
    return AdoptPin(new CRecordingPin(this, &m_Lock, &hr, name, pLog, options));
}

// Takes ownership of the pin, which may be of a derived class; the new pin version tells
// enumerators that their view is out of date.
CRecordingPin* CRecordingFilter::AdoptPin(CRecordingPin* pPin)
{
    m_pins.emplace_back(pPin);
    IncrementPinVersion();
    return pPin;
}

int CRecordingFilter::GetPinCount()
{
    return static_cast<int>(m_pins.size());
}

CBasePin* CRecordingFilter::GetPin(int n)
{
    return (n >= 0 && n < GetPinCount()) ? m_pins[static_cast<std::size_t>(n)].get() : nullptr;
}

// Flattens the batches in arrival order, losing their borders, which BatchSizes keeps: batches of
// 3 and 1 give four samples here and {3, 1} there.
std::vector<SampleRecord> AllSamples(const std::vector<EventRecord>& events)
{
    std::vector<SampleRecord> all;
    for (const EventRecord& e : events)
        if (e.kind == EventRecord::Batch)
            all.insert(all.end(), e.samples.begin(), e.samples.end());
    return all;
}

std::vector<std::size_t> BatchSizes(const std::vector<EventRecord>& events)
{
    std::vector<std::size_t> sizes;
    for (const EventRecord& e : events)
        if (e.kind == EventRecord::Batch)
            sizes.push_back(e.samples.size());
    return sizes;
}

}  // namespace testkit
