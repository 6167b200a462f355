// A downstream filter whose input pins take any type and record, in arrival
// order, every batch of samples (each sample's pointer, length, times and
// marks), new segment, end of stream and flush, with counts of the samples and
// bytes and of the samples that are not the source pattern at the position
// their time names (time = position × 10, as CScriptedParser delivers). A pin
// may keep the samples it receives (one reference each) so that a test decides
// when they are released. With a log, "NAME got EndOfStream" is logged.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CBaseInputPin.h"
#include "common/EventLog.h"
#include "host/ComPtr.h"
#include "winapi/Interfaces.h"

namespace testkit {

struct SampleRecord {
    const BYTE* pData = nullptr;
    LONG lLength = 0;
    HRESULT hrTime = S_OK;  // GetTime's result
    REFERENCE_TIME tStart = 0;
    REFERENCE_TIME tStop = 0;
    bool bSyncPoint = false;
    bool bDiscontinuity = false;
};

struct EventRecord {
    enum Kind { Batch, NewSegment, EndOfStream, BeginFlush, EndFlush };
    Kind kind;
    std::vector<SampleRecord> samples;  // Batch
    REFERENCE_TIME tStart = 0;          // NewSegment
    REFERENCE_TIME tStop = 0;
    double dRate = 0.0;
};

// How the pin takes samples.
struct RecordingPinOptions {
    // Receive refuses samples as the base input pin does when the filter is
    // stopped or the pin flushing (a renderer in a graph); off, the pin takes
    // them in any state, as a test that drives only the upstream filter needs.
    bool bCheckState = true;
    // What ReceiveCanBlock answers: S_OK (a renderer's queue may wait) or S_FALSE.
    bool bReceiveCanBlock = true;
    // Whether the events are kept (Events()); the counts are kept always.
    bool bRecord = true;
};

class CRecordingPin : public CBaseInputPin {
public:
    CRecordingPin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, std::string name, CEventLog* pLog,
                  RecordingPinOptions options);
    ~CRecordingPin() override;

    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT ReceiveMultiple(IMediaSample** ppSamples, LONG nSamples, LONG* pnProcessed) override;
    HRESULT ReceiveCanBlock() override { return m_options.bReceiveCanBlock ? S_OK : S_FALSE; }
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;

    // Keep every sample received from now on.
    void Keep(bool bKeep);
    // Hands the kept samples over (their references go to the caller).
    std::vector<IMediaSample*> TakeKept();
    void ReleaseKept();

    // Wait until pred holds over the events, or until so many bytes have come;
    // false after the generous limit that turns a lost sample into a failure,
    // not a hang.
    bool WaitFor(const std::function<bool(const std::vector<EventRecord>&)>& pred);
    bool WaitForEvents(std::size_t n);
    // Waits for the count-th end of stream.
    bool WaitForEndOfStream(int count = 1);
    bool WaitForBytes(LONGLONG cb);

    std::vector<EventRecord> Events();
    BOOL NotifiedReadOnly();
    IMemAllocator* Allocator() const { return m_pAllocator; }
    LONGLONG Bytes();
    int Samples();
    // The bytes received when the (last) end of stream came; -1 before one.
    LONGLONG BytesAtEndOfStream();
    // Timed samples that are not the pattern at position time / 10.
    int BadSamples();

protected:
    // Every sample taken (after the streaming check), on the delivering thread;
    // a result other than S_OK refuses it and the rest of its batch.
    virtual HRESULT OnSample(IMediaSample*) { return S_OK; }

private:
    HRESULT Note(EventRecord::Kind kind);
    // Under m_mutex.
    void Record(EventRecord&& event);

    std::string m_name;
    CEventLog* m_pLog;
    const RecordingPinOptions m_options;
    std::mutex m_mutex;  // guards what follows
    std::condition_variable m_cv;
    std::vector<EventRecord> m_Events;
    std::vector<IMediaSample*> m_Kept;
    bool m_bKeep = false;
    BOOL m_bNotifiedReadOnly = FALSE;
    int m_cSamples = 0;
    int m_cBad = 0;
    LONGLONG m_llBytes = 0;
    LONGLONG m_llBytesAtEndOfStream = -1;
};

class CRecordingFilter : public CBaseFilter {
public:
    // The test holds the one reference the sink starts with; the sink has no
    // pin until one is added.
    CRecordingFilter();

    // A new input pin; the filter holds it.
    CRecordingPin* AddPin(const std::string& name = "In", CEventLog* pLog = nullptr,
                          RecordingPinOptions options = {});
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    CRecordingPin* Pin(int n = 0) const { return m_pins.at(static_cast<std::size_t>(n)).get(); }

protected:
    // Takes a pin of a subclass (its first reference).
    CRecordingPin* AdoptPin(CRecordingPin* pPin);
    CCritSec* Lock() { return &m_Lock; }

private:
    CCritSec m_Lock;
    std::vector<mpegsplit::ComPtr<CRecordingPin>> m_pins;
};

// The samples of every batch, in order, and the batch sizes.
std::vector<SampleRecord> AllSamples(const std::vector<EventRecord>& events);
std::vector<std::size_t> BatchSizes(const std::vector<EventRecord>& events);

}  // namespace testkit
