// CStreamFileSink: the renderer the demux command puts on each splitter output
// pin it keeps. Its one input pin accepts exactly the media type chosen for the
// pin. Each sample's bytes go to the stream file through a large buffer (or
// nowhere, when samples are only counted), one CSV row per sample goes to the
// index file when one is asked for, and the sink keeps the figures the manifest
// reports. End of stream writes out what is buffered and posts EC_COMPLETE once
// per run; a write failure posts EC_ERRORABORT with its HRESULT and refuses the
// samples after it.
//
// Writing behind: the stream file is written by a thread of the sink's own
// while the next buffer fills, so that reading and parsing the input overlap
// with the writes. Two buffers of kWriteBuffer bytes: the one being filled and
// the one being written. A full buffer waits only for the write before it, end
// of stream and Close wait for every write, and a write failure is reported on
// the first sample after it (at most one buffer's worth of samples later than a
// write on the delivering thread would report it) and by end of stream.
//
// Threads: samples and end of stream arrive on the splitter's reader thread
// (direct delivery) or on its pin's queue thread, state changes and the
// accessors on the control thread. m_mutex guards the
// files, the buffer and the figures; it is taken after the filter lock, never
// before it, and is not held while an event is posted. m_mutexWriter guards the
// hand-over to the writing thread (the buffer being written, its result); it is
// taken after m_mutex or alone (by the writing thread, which takes no other
// lock) and is not held while the file is written. The writing thread is
// started by Open and joined by Close (and so by the destructor).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CBaseInputPin.h"
#include "baseclasses/MediaType.h"
#include "baseclasses/Sync.h"
#include "tools/CSampleWindow.h"

class CStreamFileSink;

// What reached a sink.
struct StreamStats {
    ULONGLONG cSamples = 0;
    ULONGLONG cbBytes = 0;
    ULONGLONG cDiscontinuities = 0; // samples flagged as discontinuities
    ULONGLONG cPtsJumps = 0;        // real jumps of the times (CSampleWindow::PtsJumps)
    bool bHasTime = false;          // some kept sample carried a time
    REFERENCE_TIME rtFirst = 0;     // first and last valid start times of kept samples
    REFERENCE_TIME rtLast = 0;
};

class CStreamFileSinkPin : public CBaseInputPin {
public:
    CStreamFileSinkPin(CStreamFileSink* pSink, CCritSec* pLock, HRESULT* phr);

    // CBasePin: only the sink's chosen type.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT Active() override;

    // IPin
    HRESULT EndOfStream() override;
    HRESULT EndFlush() override;

    // IMemInputPin (ReceiveMultiple is the base's: Receive for each sample)
    HRESULT Receive(IMediaSample* pSample) override;
    // S_FALSE: a sample is written (or counted) and released at once, so the
    // splitter may deliver on its own thread.
    HRESULT ReceiveCanBlock() override;

private:
    CStreamFileSink* m_pSink;
};

class CStreamFileSink : public CBaseFilter {
public:
    // The filter starts with one reference, its creator's.
    CStreamFileSink(const CMediaType& mt, HRESULT* phr);
    ~CStreamFileSink() override;

    // Before running: the files to write (empty path: none). The open error as
    // an HRESULT; *pFailedPath names the file it concerns.
    HRESULT Open(const std::string& streamPath, const std::string& indexPath, std::string* pFailedPath);
    // Writes out what is buffered and closes the files; the first write failure
    // of the whole run, or S_OK. *pFailedPath names the file it concerns and
    // *pReason says what went wrong.
    HRESULT Close(std::string* pFailedPath, std::string* pReason);
    // Instead of Open: the stream's bytes go to standard output (a copy of the
    // descriptor, closed by Close), no index.
    HRESULT OpenStandardOutput();

    StreamStats Stats();
    // Before running: which samples are kept, and their times in the stream's
    // clock (the index's pts column). By default every sample is kept.
    void SetWindow(const CSampleWindow& window);
    // The window's end time was met: the pin wants nothing more.
    bool WindowEnded();
    // A copy of the window as it stands.
    CSampleWindow Window();
    const CMediaType& Type() const { return m_mt; }

    // CBaseFilter
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

private:
    friend class CStreamFileSinkPin;

    HRESULT OnSample(IMediaSample* pSample);
    HRESULT OnEndOfStream();
    void OnNewRun();

    // Under m_mutex.
    HRESULT WriteLocked(const BYTE* p, std::size_t cb);
    // Hands the filled buffer to the writing thread (after the write before it
    // ended); with bWait, also waits until it is written. The first failure.
    HRESULT FlushBufferLocked(bool bWait);
    // Waits until no write is under way; the first failure, taken over.
    HRESULT WaitForWriterLocked();
    // Starts the writing thread for m_fd; E_OUTOFMEMORY when it cannot start.
    HRESULT StartWriterLocked();
    // Ends and joins the writing thread (nothing may be pending).
    void StopWriter();
    void WriterProc();
    // Keeps the first failure: errno's result and text, and the file.
    HRESULT FailLocked(int err, const std::string& path);

    CCritSec m_csFilter;
    CStreamFileSinkPin* m_pPin = nullptr;  // one counted reference, given back in the destructor
    const CMediaType m_mt;

    std::mutex m_mutex;
    int m_fd = -1;
    std::FILE* m_pIndex = nullptr;
    std::string m_streamPath;
    std::string m_indexPath;
    std::vector<BYTE> m_buffer;       // bytes not yet handed to the writing thread

    std::mutex m_mutexWriter;
    std::condition_variable m_cvWriter;  // a buffer handed over, written, or the end asked for
    std::thread m_writer;
    std::vector<BYTE> m_writing;      // owned by the writing thread while m_bWritePending
    bool m_bWritePending = false;
    bool m_bWriterExit = false;
    int m_errWrite = 0;               // errno of the first failed write; -1: a write wrote nothing
    std::atomic<bool> m_bWriteFailed{false};
    HRESULT m_hrError = S_OK;         // first write failure
    std::string m_errorPath;
    std::string m_errorReason;
    bool m_bErrorPosted = false;
    bool m_bEndOfStream = false;      // in this run
    StreamStats m_stats;
    CSampleWindow m_window;
};
