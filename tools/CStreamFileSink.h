// CStreamFileSink: the writer of one stream the demux command keeps, fed with
// that stream's samples from the library's delivery function. Each sample's
// bytes go to the stream file through a large buffer (or nowhere, when samples
// are only counted), one CSV row per sample goes to the index file when one is
// asked for, and the sink keeps the figures the manifest reports. A write
// failure is returned for the sample that meets it and for every sample after
// it; Close writes out what is buffered and returns the first failure. With a
// format (SetFormat: a WAV for DVD LPCM, a VobSub pair for subpictures) the
// samples' bytes go to the format, which appends the file's bytes through the
// same buffer (CByteWriter) and finishes the file at Close.
//
// Writing: the stream file is written on the thread that delivers the
// samples, through one buffer of the sink's own; nothing is handed to another
// thread, so a sample costs one copy into the buffer and no wake-up, and a
// write failure is returned for the very sample that meets it. (A writing
// thread per sink cost twice the CPU of the whole run: the wake-ups, and the
// kernel's pages for the file taken on another core.) The buffer
// starts small and doubles each time it fills, up to kMaxBuffer, while the
// buffers of every sink of the process stay within kBufferBudget: the streams
// that carry the bytes get large writes, and a run with dozens of streams keeps
// its memory bounded. Its kMaxBuffer bytes are allocated once, at Open, and
// only the pages it uses are touched: growing allocates nothing.
//
// Threads: the files, the buffer, the window and the figures belong to one
// thread at a time, without a lock: the control thread before the run (Open,
// SetWindow) and after it (Stats, Window, Close), the delivering thread during
// it (Write; the library calls its delivery function one sample at a time and
// has ended the splitter's threads when deliver() returns). While the run goes
// on, the control thread reads only the atomics behind Samples and
// WindowEnded; the budget shared by the sinks is an atomic count.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "mpegsplit/Demuxer.h"
#include "tools/CSampleWindow.h"
#include "tools/CStreamFileFormat.h"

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

class CStreamFileSink : private CByteWriter {
public:
    CStreamFileSink() = default;
    // Closes the files (the result is lost: call Close first to have it).
    ~CStreamFileSink();
    CStreamFileSink(const CStreamFileSink&) = delete;
    CStreamFileSink& operator=(const CStreamFileSink&) = delete;

    // Before running: the files to write (empty path: none). The open error as
    // an HRESULT; *pFailedPath names the file it concerns. With a folder's
    // descriptor the paths are names in it, made new (never an existing file
    // or a link).
    HRESULT Open(const std::string& streamPath, const std::string& indexPath, std::string* pFailedPath,
                 int folderFd = AT_FDCWD);
    // Writes out what is buffered and closes the files; the first write failure
    // of the whole run, or S_OK. *pFailedPath names the file it concerns and
    // *pReason says what went wrong.
    HRESULT Close(std::string* pFailedPath, std::string* pReason);
    // Instead of Open: the stream's bytes go to standard output (a copy of the
    // descriptor, closed by Close), no index.
    HRESULT OpenStandardOutput();
    // Before Open: the stream file is written in this format (a WAV, a VobSub
    // pair) rather than as the samples' bytes. Open opens the format's own
    // files, Close finishes it.
    void SetFormat(std::unique_ptr<CStreamFileFormat> pFormat) { m_pFormat = std::move(pFormat); }

    // One sample of the stream: kept or not by the window, written, indexed and
    // counted. S_OK; the first write failure, for this sample and every one
    // after it.
    HRESULT Write(const mpegsplit::Sample& sample);

    // After the run: the figures, and the window as the run left it.
    StreamStats Stats() const;
    const CSampleWindow& Window() const { return m_window; }
    // Before running: which samples are kept, and their times in the stream's
    // clock (the index's pts column). By default every sample is kept.
    void SetWindow(const CSampleWindow& window);

    // From any thread during the run: the samples kept so far, and whether the
    // window's end time was met (the stream needs nothing more).
    ULONGLONG Samples() const { return m_cKept.load(std::memory_order_relaxed); }
    bool WindowEnded() const { return m_bWindowEnded.load(std::memory_order_relaxed); }

    // A sink's buffer starts at kFirstBuffer bytes and doubles up to
    // kMaxBuffer; every sink's buffers together grow no further than
    // kBufferBudget (a first buffer is always had): a DVD's 34 streams stay
    // well under 32 MiB. Larger buffers measured slower (1 MiB: a fifth more
    // time on a DVD-style stream): the copy into the buffer and the write out
    // of it no longer meet in the cache. Each write is of whole buffers (a
    // multiple of the page size), the last apart.
    static constexpr std::size_t kFirstBuffer = 64 << 10;
    static constexpr std::size_t kMaxBuffer = 256 << 10;
    static constexpr std::size_t kBufferBudget = 8 << 20;
    // The bytes of buffer every sink of the process holds now.
    static std::size_t BufferBytes() { return s_cbBuffers.load(std::memory_order_relaxed); }

private:
    // CByteWriter, for the format: appends to the stream file.
    HRESULT Put(const BYTE* p, std::size_t cb) override;
    HRESULT Claim(std::size_t cbMin, BYTE** pp, std::size_t* pcb) override;
    HRESULT Commit(std::size_t cb) override;
    ULONGLONG Position() const override { return m_llPut; }
    // Opens the format's own files, when there is a format.
    HRESULT OpenFormat(std::string* pFailedPath);
    // Keeps the first failure a format met.
    HRESULT FailFormat(const FormatFailure& failure);
    // These run on the thread that owns the sink's state (see above), without a lock.
    HRESULT WriteBytes(const BYTE* p, std::size_t cb);
    // Writes out the buffer, then lets it grow when it was full and the budget
    // allows. The first failure.
    HRESULT FlushBuffer();
    // The buffer, its first kFirstBuffer bytes taken from the budget;
    // E_OUTOFMEMORY when it cannot be had.
    HRESULT AllocateBuffer();
    // Gives the buffer and its share of the budget back.
    void FreeBuffer();
    // Writes cb bytes at the end of the stream file, reserving its blocks ahead
    // (see m_bReserve); 0, or the errno of the failure (-1: nothing written).
    int WriteToFile(const BYTE* p, std::size_t cb);
    // Frees the blocks reserved beyond m_llWritten.
    void DropReservation();
    // Keeps the first failure: errno's result and text, and the file.
    HRESULT Fail(int err, const std::string& path);

    int m_fd = -1;
    // With m_fd: the bytes written, the end of the blocks reserved ahead of
    // them, and whether to reserve.
    LONGLONG m_llWritten = 0;
    LONGLONG m_llReserved = 0;
    bool m_bReserve = false;
    std::FILE* m_pIndex = nullptr;
    std::string m_streamPath;
    std::string m_indexPath;

    static std::atomic<std::size_t> s_cbBuffers;
    std::unique_ptr<BYTE[]> m_pBuffer;  // kMaxBuffer bytes, touched only as filled
    std::size_t m_cbCapacity = 0;       // the part in use, counted in the budget
    std::size_t m_cbBuffered = 0;       // bytes in it not yet written
    HRESULT m_hrError = S_OK;         // first write failure
    std::string m_errorPath;
    std::string m_errorReason;
    StreamStats m_stats;
    CSampleWindow m_window;
    std::unique_ptr<CStreamFileFormat> m_pFormat;  // null: the samples' bytes as they are
    ULONGLONG m_llPut = 0;                         // bytes the format appended
    std::atomic<ULONGLONG> m_cKept{0};        // m_stats.cSamples, for other threads
    std::atomic<bool> m_bWindowEnded{false};  // m_window.Ended(), for other threads
};
