// A downstream filter with one input pin that records, in arrival order, every
// ReceiveMultiple batch (with each sample's pointer, length, times and marks),
// new segment, end of stream and flush. It may keep the samples it receives
// (one reference each) so that a test decides when they are released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CBaseInputPin.h"
#include "winapi/Interfaces.h"

namespace outtest {

// Turns the calls a splitter makes downstream into a log that a test can wait on and inspect. Each
// delivery call builds an EventRecord and appends it through Record under m_mutex, which wakes the
// threads waiting in WaitFor; the test then copies the log with Events and reduces it with
// AllSamples or BatchSizes. While keeping is on, samples also gain a reference and stay in m_Kept
// until TakeKept or ReleaseKept empties it. The log is never cleared, so event counts run from the
// pin's creation.
struct SampleRecord {
    // Only the address is recorded. The bytes behind it can be relied on only while the sample is
    // held, because a released buffer may be filled again.
    const BYTE* pData = nullptr;
    LONG lLength = 0;
    // Check this before using tStart and tStop, which carry the sample's times only if the call
    // succeeded.
    HRESULT hrTime = S_OK;  // GetTime's result
    REFERENCE_TIME tStart = 0;
    REFERENCE_TIME tStop = 0;
    bool bSyncPoint = false;
    bool bDiscontinuity = false;
};

// The kind decides which fields carry data; the others keep their defaults, so a flush has no
// samples and a zero rate.
struct EventRecord {
    enum Kind { Batch, NewSegment, EndOfStream, BeginFlush, EndFlush };
    Kind kind;
    std::vector<SampleRecord> samples;  // Batch
    REFERENCE_TIME tStart = 0;          // NewSegment
    REFERENCE_TIME tStop = 0;
    double dRate = 0.0;
};

class CRecordingSink;

class CRecordingPin : public CBaseInputPin {
public:
    CRecordingPin(CBaseFilter* pFilter, CCritSec* pLock)
        : CBaseInputPin(L"CRecordingPin", pFilter, pLock, nullptr, L"In")
    {
    }
    ~CRecordingPin() override { ReleaseKept(); }

    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }

    HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override
    {
        {
            // The inner scope ends the lock before the base class is called, so m_mutex is not
            // held during that call.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bNotifiedReadOnly = bReadOnly;
        }
        return CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
    }

    HRESULT Receive(IMediaSample* pSample) override
    {
        LONG cDone = 0;
        // A single sample is logged as a batch of one, so BatchSizes cannot tell it from a
        // ReceiveMultiple call with one sample.
        return ReceiveMultiple(&pSample, 1, &cDone);
    }
    HRESULT ReceiveMultiple(IMediaSample** ppSamples, LONG nSamples, LONG* pnProcessed) override
    {
        // The base class's ReceiveMultiple is not called, so batches are logged and accepted
        // whatever the pin's state, even between BeginFlush and EndFlush.
        EventRecord event{EventRecord::Batch, {}};
        for (LONG i = 0; i < nSamples; ++i) {
            IMediaSample* p = ppSamples[i];
            SampleRecord r;
            BYTE* pData = nullptr;
            p->GetPointer(&pData);
            r.pData = pData;
            r.lLength = p->GetActualDataLength();
            r.hrTime = p->GetTime(&r.tStart, &r.tStop);
            // S_FALSE means no but is still a success code, so the result is compared with S_OK
            // rather than tested with SUCCEEDED.
            r.bSyncPoint = p->IsSyncPoint() == S_OK;
            r.bDiscontinuity = p->IsDiscontinuity() == S_OK;
            event.samples.push_back(r);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Keeping and recording share one lock, so a test woken by this batch already finds its
        // samples in m_Kept.
        if (m_bKeep) {
            for (LONG i = 0; i < nSamples; ++i) {
                ppSamples[i]->AddRef();
                m_Kept.push_back(ppSamples[i]);
            }
        }
        if (pnProcessed)
            *pnProcessed = nSamples;
        Record(std::move(event));
        return S_OK;
    }
    // S_FALSE tells the upstream pin that receiving does not block.
    HRESULT ReceiveCanBlock() override { return S_FALSE; }

    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override
    {
        EventRecord event{EventRecord::NewSegment, {}};
        event.tStart = tStart;
        event.tStop = tStop;
        event.dRate = dRate;
        std::lock_guard<std::mutex> lock(m_mutex);
        Record(std::move(event));
        return S_OK;
    }
    HRESULT EndOfStream() override { return Note(EventRecord::EndOfStream); }
    HRESULT BeginFlush() override
    {
        // The base class goes first, so a test that sees the event knows the base call has
        // returned; its result is not passed on.
        CBaseInputPin::BeginFlush();
        return Note(EventRecord::BeginFlush);
    }
    HRESULT EndFlush() override
    {
        CBaseInputPin::EndFlush();
        return Note(EventRecord::EndFlush);
    }

    // Keep every sample received from now on.
    void Keep(bool bKeep)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bKeep = bKeep;
    }
    // Hands the kept samples over (their references go to the caller).
    std::vector<IMediaSample*> TakeKept()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<IMediaSample*> kept;
        kept.swap(m_Kept);
        return kept;
    }
    void ReleaseKept()
    {
        // TakeKept drops the lock before the loop starts, so no Release runs under m_mutex, and a
        // second call finds an empty list.
        for (IMediaSample* p : TakeKept())
            p->Release();
    }

    // Waits up to 10 s until pred holds over the events; false on time-out.
    bool WaitFor(const std::function<bool(const std::vector<EventRecord>&)>& pred)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate runs with m_mutex held and must not call this pin's locking methods, as
        // the mutex is not recursive. It is tested before the first wait, so a condition already
        // met returns at once.
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return pred(m_Events); });
    }
    bool WaitForEvents(std::size_t n)
    {
        // Events of all kinds count, so one segment, two batches and an end of stream satisfy n =
        // 4.
        return WaitFor([n](const std::vector<EventRecord>& e) { return e.size() >= n; });
    }
    // Waits for the count-th end of stream.
    bool WaitForEndOfStream(int count = 1)
    {
        return WaitFor([count](const std::vector<EventRecord>& events) {
            int n = 0;
            // The whole log is recounted on each wake-up, so ends of stream that came before the
            // call count as well.
            for (const EventRecord& e : events)
                n += e.kind == EventRecord::EndOfStream ? 1 : 0;
            return n >= count;
        });
    }
    std::vector<EventRecord> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_Events;
    }
    BOOL NotifiedReadOnly()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bNotifiedReadOnly;
    }
    // Returned without adding a reference; a caller that keeps it must add its own.
    IMemAllocator* Allocator() const { return m_pAllocator; }

private:
    HRESULT Note(EventRecord::Kind kind)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Record(EventRecord{kind, {}});
        return S_OK;
    }
    // Under m_mutex.
    void Record(EventRecord&& event)
    {
        m_Events.push_back(std::move(event));
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<EventRecord> m_Events;
    std::vector<IMediaSample*> m_Kept;
    bool m_bKeep = false;
    BOOL m_bNotifiedReadOnly = FALSE;
};

class CRecordingSink : public CBaseFilter {
public:
    // The test holds the one reference the sink starts with.
    CRecordingSink() : CBaseFilter(L"CRecordingSink", nullptr, &m_Lock, GUID_NULL)
    {
        AddRef();
        m_pPin = new CRecordingPin(this, &m_Lock);
        m_pPin->AddRef();
    }
    ~CRecordingSink() override { m_pPin->Release(); }

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pPin : nullptr; }
    CRecordingPin* Pin() const { return m_pPin; }

private:
    CCritSec m_Lock;
    CRecordingPin* m_pPin;
};

// The samples of every batch, in order, and the batch sizes.
inline std::vector<SampleRecord> AllSamples(const std::vector<EventRecord>& events)
{
    // Batches of 3 and 2 samples give five records here and the sizes 3, 2 from BatchSizes; other
    // events are skipped.
    std::vector<SampleRecord> all;
    for (const EventRecord& e : events)
        if (e.kind == EventRecord::Batch)
            all.insert(all.end(), e.samples.begin(), e.samples.end());
    return all;
}

inline std::vector<std::size_t> BatchSizes(const std::vector<EventRecord>& events)
{
    std::vector<std::size_t> sizes;
    for (const EventRecord& e : events)
        if (e.kind == EventRecord::Batch)
            sizes.push_back(e.samples.size());
    return sizes;
}

}  // namespace outtest
