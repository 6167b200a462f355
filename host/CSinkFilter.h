// CSinkFilter: a sink (renderer) with one input pin, "Input". It takes the first
// media type it is offered, or the first one a caller's rule accepts (such as
// the MEDIATYPE_MPEG2_PES variant of a splitter pin), receives samples through
// ReceiveMultiple and Receive, and does with each sample's bytes what it was set
// up for: writes them to a file, keeps them in memory, or only counts them. It
// can also keep a record of everything that reached it, in order: samples
// (times, sync point, discontinuity, size), new segments, flushes and end of
// stream.
//
// End of stream is posted to the graph as EC_COMPLETE once per run: again only
// after a flush or a new start from stopped. A sample that arrives after end of
// stream is refused (VFW_E_SAMPLE_REJECTED_EOS) and counted.
//
// A gate lets a test hold the stream: while it is closed, Receive waits (and the
// delivering thread with it) until the gate opens, a flush begins or the filter
// stops.
//
// Threads: samples, segments, end of stream and end of flush arrive on the
// upstream queue thread; begin-flush and state changes on the control thread;
// the accessors may be called from any thread. Locks: the filter lock (the
// CBaseFilter lock and the pin's) for state and connection; m_mutex guards
// everything recorded and the gate, and is taken after the filter lock, never
// before it. No call leaves the filter while m_mutex is held.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "baseclasses/MediaType.h"
#include "baseclasses/Sync.h"
#include "host/COneInputSink.h"
#include "winapi/Interfaces.h"

// One thing that reached the sink, in arrival order.
struct SinkRecord {
    enum Kind { Sample, NewSegment, BeginFlush, EndFlush, EndOfStream };
    Kind kind;
    // Sample: GetTime's result (S_OK, VFW_S_NO_STOP_TIME or
    // VFW_E_SAMPLE_TIME_NOT_SET) and times. NewSegment: the segment's start, stop
    // and rate.
    HRESULT hrTime;
    REFERENCE_TIME rtStart;
    REFERENCE_TIME rtStop;
    double dRate;
    BOOL bSyncPoint;
    BOOL bDiscontinuity;
    LONG cbData;
    // Bytes received before this record since recording began (the sample's
    // offset within Bytes() when bytes are kept).
    ULONGLONG llOffset;
};

class CSinkFilter : public COneInputSink {
public:
    // The filter starts with one reference, its creator's.
    explicit CSinkFilter(LPCWSTR pName = L"CSinkFilter", HRESULT* phr = nullptr);
    ~CSinkFilter() override;

    // Set up before connecting.
    // Accepts only types the rule returns true for (the first offered otherwise).
    void SetAcceptRule(std::function<bool(const CMediaType&)> rule);
    // Accepts only types of this major type.
    void AcceptMajorType(const GUID& majortype);
    // Writes every sample's bytes to the file (created or truncated). The open
    // error as HRESULT_FROM_WIN32 of the matching Win32 error.
    HRESULT SetOutputFile(const char* pszPath);
    // Keeps a copy of every sample's bytes (off by default).
    void KeepBytes(BOOL bKeep);
    // Keeps a record per sample, segment, flush and end of stream (on by default).
    void KeepRecords(BOOL bKeep);

    // The gate (open by default).
    void CloseGate();
    void OpenGate();

    // What was received (copies taken under the lock).
    ULONGLONG BytesReceived();
    LONG SamplesReceived();
    std::vector<BYTE> Bytes();
    std::vector<SinkRecord> Records();
    LONG EndOfStreamCount();
    LONG ReceiveMultipleCalls();
    LONG SamplesAfterEndOfStream();
    // The connection type (empty when not connected).
    CMediaType ConnectedType();
    // Forgets what was received (not the end-of-stream state).
    void ResetRecording();

    // Waits (milliseconds, INFINITE allowed) until end of stream has arrived in
    // the current run, at least cb bytes have arrived, or a Receive waits at the
    // closed gate. TRUE when that happened in time.
    BOOL WaitForEndOfStream(DWORD dwTimeout);
    BOOL WaitForBytes(ULONGLONG cb, DWORD dwTimeout);
    BOOL WaitUntilHeldAtGate(DWORD dwTimeout);

private:
    // COneInputSink
    HRESULT CheckInputType(const CMediaType& mt) override;
    HRESULT OnReceive(IMediaSample* pSample) override;
    HRESULT OnEndOfStream() override;
    void OnBeginFlush() override;
    void OnEndFlush() override;
    void OnNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    void OnActive() override;
    // First releases a Receive held at the gate: the upstream queue thread must
    // not stay blocked while the filters stop.
    void OnInactive() override;
    void OnReceiveMultiple() override;

    using Lock = std::unique_lock<std::mutex>;
    // Under m_mutex: waits for pred until the time-out.
    template <typename Pred>
    BOOL WaitFor(Lock& lock, DWORD dwTimeout, Pred pred);
    // Under m_mutex: appends a record, at the offset of the bytes received so
    // far, when records are kept; a kind alone is a record with nothing else set.
    void AddRecordLocked(SinkRecord record);
    void AddRecordLocked(SinkRecord::Kind kind);

    std::function<bool(const CMediaType&)> m_acceptRule;  // set before connecting

    std::mutex m_mutex;
    std::condition_variable m_cv;  // anything recorded, the gate, a flush or a stop
    int m_fd = -1;
    BOOL m_bKeepBytes = FALSE;
    BOOL m_bKeepRecords = TRUE;
    BOOL m_bGateClosed = FALSE;
    BOOL m_bStopped = TRUE;       // no run under way: the gate lets nothing wait
    LONG m_cHeldAtGate = 0;
    BOOL m_bEndOfStream = FALSE;  // end of stream arrived in this run
    BOOL m_bErrorPosted = FALSE;
    ULONGLONG m_cbReceived = 0;
    LONG m_cSamples = 0;
    LONG m_cEndOfStream = 0;
    LONG m_cReceiveMultiple = 0;
    LONG m_cAfterEndOfStream = 0;
    std::vector<BYTE> m_bytes;
    std::vector<SinkRecord> m_records;
};
