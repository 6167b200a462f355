#include "tools/CStreamFileSink.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>
#include <utility>

#include "host/CFileSource.h"

namespace {

// Writes all cb bytes; 0, or the errno of the failure (-1: a write wrote
// nothing). *pcbDone receives what was written.
int WriteFully(int fd, const BYTE* p, std::size_t cb, std::size_t* pcbDone)
{
    std::size_t done = 0;
    int err = 0;
    while (done < cb) {
        const ssize_t n = ::write(fd, p + done, cb - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : -1;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    *pcbDone = done;
    return err;
}

// Blocks reserved ahead of a stream file's writes, and where reserving pays.
constexpr LONGLONG kReserveAhead = 8 << 20;

// A regular file on a file system that allocates blocks: on tmpfs a
// reservation is memory, and a pipe or device has nothing to reserve.
bool WorthReserving(int fd)
{
    struct stat st {};
    struct statfs fs {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fstatfs(fd, &fs) == 0 &&
           fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC;
}

}  // namespace

// CStreamFileSink

CStreamFileSink::~CStreamFileSink()
{
    std::string path, reason;
    Close(&path, &reason);
}

HRESULT CStreamFileSink::Open(const std::string& streamPath, const std::string& indexPath, std::string* pFailedPath,
                              int folderFd)
{
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (folderFd == AT_FDCWD ? O_TRUNC : O_EXCL | O_NOFOLLOW);
    if (!streamPath.empty()) {
        m_fd = ::openat(folderFd, streamPath.c_str(), flags, 0666);
        if (m_fd < 0) {
            *pFailedPath = streamPath;
            return HResultFromErrno(errno);
        }
        m_streamPath = streamPath;
        m_bReserve = WorthReserving(m_fd);
        const HRESULT hr = StartWriter();
        if (FAILED(hr)) {
            ::close(m_fd);
            m_fd = -1;
            *pFailedPath = streamPath;
            return hr;
        }
    }
    if (!indexPath.empty()) {
        const int fdIndex = ::openat(folderFd, indexPath.c_str(), flags, 0666);
        m_pIndex = fdIndex >= 0 ? ::fdopen(fdIndex, "w") : nullptr;
        if (!m_pIndex) {
            const int err = errno;
            if (fdIndex >= 0)
                ::close(fdIndex);
            *pFailedPath = indexPath;
            return HResultFromErrno(err);
        }
        m_indexPath = indexPath;
        std::fputs("time,time_valid,size,sync_point,discontinuity,pts\n", m_pIndex);
    }
    return OpenFormat(pFailedPath);
}

HRESULT CStreamFileSink::OpenFormat(std::string* pFailedPath)
{
    if (!m_pFormat)
        return S_OK;
    FormatFailure failure;
    const HRESULT hr = m_pFormat->Open(&failure);
    if (FAILED(hr))
        *pFailedPath = failure.path;
    return hr;
}

HRESULT CStreamFileSink::OpenStandardOutput()
{
    m_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (m_fd < 0)
        return HResultFromErrno(errno);
    m_streamPath = "standard output";
    HRESULT hr = StartWriter();
    if (FAILED(hr)) {
        ::close(m_fd);
        m_fd = -1;
        return hr;
    }
    std::string failedPath;
    return OpenFormat(&failedPath);
}

HRESULT CStreamFileSink::StartWriter()
{
    m_bWriterExit = false;
    m_bWritePending = false;
    m_errWrite = 0;
    m_bWriteFailed = false;
    // Both buffers reserved once: writes never grow them, so no sample allocates.
    try {
        m_buffer.Allocate();
        m_writing.Allocate();
        m_writer = std::thread([this] { WriterProc(); });
    } catch (const std::exception&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CStreamFileSink::StopWriter()
{
    {
        std::lock_guard<std::mutex> lock(m_mutexWriter);
        m_bWriterExit = true;
    }
    m_cvWriter.notify_all();
    if (m_writer.joinable())
        m_writer.join();
}

void CStreamFileSink::WriterProc()
{
    std::unique_lock<std::mutex> lock(m_mutexWriter);
    for (;;) {
        m_cvWriter.wait(lock, [this] { return m_bWritePending || m_bWriterExit; });
        if (!m_bWritePending)
            return;  // asked to end, nothing left to write
        // m_writing and m_fd are not touched by anyone else while the write is pending.
        lock.unlock();
        const int err = m_errWrite == 0 ? WriteToFile(m_writing.p.get(), m_writing.cb) : 0;
        lock.lock();
        m_writing.cb = 0;
        if (err != 0 && m_errWrite == 0) {
            m_errWrite = err;
            m_bWriteFailed.store(true, std::memory_order_release);
        }
        m_bWritePending = false;
        m_cvWriter.notify_all();
    }
}

int CStreamFileSink::WriteToFile(const BYTE* p, std::size_t cb)
{
    // Blocks reserved ahead in large steps (an unwritten extent, no data
    // written) spare each write the file system's allocation of its blocks one
    // page at a time: a quarter of a write's cost on ext4. Only a hint: where
    // reserving fails it is not tried again.
    if (m_bReserve && m_llWritten + static_cast<LONGLONG>(cb) > m_llReserved) {
        const LONGLONG llFrom = std::max(m_llReserved, m_llWritten);
        if (::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, llFrom, kReserveAhead) == 0)
            m_llReserved = llFrom + kReserveAhead;
        else
            m_bReserve = false;
    }
    std::size_t done = 0;
    int err = WriteFully(m_fd, p, cb, &done);
    if (err == ENOSPC && m_llReserved > m_llWritten) {
        // The reservations may be what filled the disk: this one is given back,
        // no other is made, and the rest is tried once more.
        m_llWritten += static_cast<LONGLONG>(done);
        DropReservation();
        m_bReserve = false;
        p += done;
        cb -= done;
        done = 0;
        err = WriteFully(m_fd, p, cb, &done);
    }
    m_llWritten += static_cast<LONGLONG>(done);
    return err;
}

void CStreamFileSink::DropReservation()
{
    // Truncating to the present length frees the blocks beyond it.
    if (::ftruncate(m_fd, m_llWritten) == 0)
        m_llReserved = m_llWritten;
}

HRESULT CStreamFileSink::Close(std::string* pFailedPath, std::string* pReason)
{
    // The format's last bytes go out with the rest; after a write failure
    // there is nothing to finish.
    if (m_pFormat && m_fd >= 0 && SUCCEEDED(m_hrError)) {
        FormatFailure failure;
        if (FAILED(m_pFormat->Finish(*this, &failure)) && FAILED(failure.hr))
            FailFormat(failure);
    }
    if (m_writer.joinable()) {
        FlushBuffer(true);
        StopWriter();
    }
    if (m_pFormat) {
        // Fields that depend on the whole run, once every byte is in the file.
        FormatFailure failure;
        if (FAILED(m_pFormat->Close(SUCCEEDED(m_hrError) ? m_fd : -1, &failure)) && FAILED(failure.hr))
            FailFormat(failure);
        m_pFormat.reset();
    }
    if (m_fd >= 0) {
        // Gives back the blocks reserved beyond the end; the content is unchanged.
        if (m_llReserved > m_llWritten)
            DropReservation();
        if (::close(m_fd) != 0)
            Fail(errno, m_streamPath);
        m_fd = -1;
    }
    if (m_pIndex) {
        if (std::fclose(m_pIndex) != 0)
            Fail(errno, m_indexPath);
        m_pIndex = nullptr;
    }
    *pFailedPath = m_errorPath;
    *pReason = m_errorReason;
    return m_hrError;
}

StreamStats CStreamFileSink::Stats() const
{
    StreamStats stats = m_stats;
    stats.cPtsJumps = m_window.PtsJumps();
    return stats;
}

void CStreamFileSink::SetWindow(const CSampleWindow& window)
{
    m_window = window;
    m_bWindowEnded.store(m_window.Ended(), std::memory_order_relaxed);
}

HRESULT CStreamFileSink::Fail(int err, const std::string& path)
{
    if (SUCCEEDED(m_hrError)) {
        m_hrError = err ? HResultFromErrno(err) : E_FAIL;
        m_errorPath = path;
        m_errorReason = err ? std::strerror(err) : "nothing was written";
    }
    return m_hrError;
}

HRESULT CStreamFileSink::FailFormat(const FormatFailure& failure)
{
    if (SUCCEEDED(m_hrError)) {
        m_hrError = failure.hr;
        m_errorPath = failure.path;
        m_errorReason = failure.reason;
    }
    return m_hrError;
}

HRESULT CStreamFileSink::Put(const BYTE* p, std::size_t cb)
{
    m_llPut += cb;
    return WriteBytes(p, cb);
}

HRESULT CStreamFileSink::Claim(std::size_t cbMin, BYTE** pp, std::size_t* pcb)
{
    if (m_bWriteFailed.load(std::memory_order_acquire))
        return WaitForWriter();
    if (kWriteBuffer - m_buffer.cb < std::max<std::size_t>(cbMin, 1)) {
        const HRESULT hr = FlushBuffer(false);
        if (FAILED(hr))
            return hr;
    }
    *pp = m_buffer.p.get() + m_buffer.cb;
    *pcb = kWriteBuffer - m_buffer.cb;
    return S_OK;
}

HRESULT CStreamFileSink::Commit(std::size_t cb)
{
    m_buffer.cb += cb;
    m_llPut += cb;
    return m_buffer.cb >= kWriteBuffer ? FlushBuffer(false) : S_OK;
}

HRESULT CStreamFileSink::WaitForWriter()
{
    int err = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutexWriter);
        m_cvWriter.wait(lock, [this] { return !m_bWritePending; });
        err = m_errWrite;
    }
    if (err != 0)
        return Fail(err > 0 ? err : 0, m_streamPath);
    return S_OK;
}

HRESULT CStreamFileSink::FlushBuffer(bool bWait)
{
    HRESULT hr = WaitForWriter();
    if (FAILED(hr)) {
        m_buffer.cb = 0;
        return hr;
    }
    if (m_buffer.cb > 0) {
        {
            std::lock_guard<std::mutex> lock(m_mutexWriter);
            std::swap(m_buffer, m_writing);
            m_bWritePending = true;
        }
        m_cvWriter.notify_all();
    }
    if (bWait)
        hr = WaitForWriter();
    return hr;
}

HRESULT CStreamFileSink::WriteBytes(const BYTE* p, std::size_t cb)
{
    if (m_bWriteFailed.load(std::memory_order_acquire))
        return WaitForWriter();
    if (m_buffer.cb + cb > kWriteBuffer) {
        // A sample larger than the buffer goes straight to the file, after
        // every write before it.
        const HRESULT hr = FlushBuffer(cb > kWriteBuffer);
        if (FAILED(hr))
            return hr;
    }
    if (cb > kWriteBuffer) {
        const int err = WriteToFile(p, cb);
        return err != 0 ? Fail(err > 0 ? err : 0, m_streamPath) : S_OK;
    }
    std::memcpy(m_buffer.p.get() + m_buffer.cb, p, cb);
    m_buffer.cb += cb;
    return m_buffer.cb >= kWriteBuffer ? FlushBuffer(false) : S_OK;
}

HRESULT CStreamFileSink::Write(const mpegsplit::Sample& sample)
{
    const BYTE* pData = reinterpret_cast<const BYTE*>(sample.bytes.data());
    LONG cbData = static_cast<LONG>(sample.bytes.size());
    const bool bTime = sample.time.has_value();
    const REFERENCE_TIME rtStart = bTime ? sample.time->count() : 0;

    if (FAILED(m_hrError))
        return m_hrError;
    LONG cbSkip = 0;
    if (!m_window.Admit(pData, cbData, bTime, rtStart, &cbSkip)) {
        if (m_window.Ended())
            m_bWindowEnded.store(true, std::memory_order_relaxed);
        return S_OK;  // outside the run's window: not written, not counted
    }
    pData += cbSkip;
    cbData -= cbSkip;
    HRESULT hr = S_OK;
    if (m_fd >= 0 && cbData > 0) {
        if (m_pFormat) {
            // The stream's own seconds where the window maps them, else the splitter's.
            const double dSeconds = !bTime                ? 0.0
                                    : m_window.Map().bValid ? m_window.LastSeconds()
                                                            : static_cast<double>(rtStart) / 1e7;
            FormatFailure failure;
            hr = m_pFormat->Write(pData, static_cast<std::size_t>(cbData), bTime, dSeconds, *this, &failure);
            if (FAILED(hr) && FAILED(failure.hr))
                hr = FailFormat(failure);
        } else {
            hr = WriteBytes(pData, static_cast<std::size_t>(cbData));
        }
    }
    if (SUCCEEDED(hr) && m_pIndex) {
        char pts[32] = "";
        if (bTime && m_window.Map().bValid)
            std::snprintf(pts, sizeof pts, "%.6f", m_window.LastSeconds());
        if (std::fprintf(m_pIndex, "%" PRId64 ",%d,%d,%d,%d,%s\n", static_cast<std::int64_t>(rtStart),
                         bTime ? 1 : 0, static_cast<int>(cbData), sample.sync_point ? 1 : 0,
                         sample.discontinuity ? 1 : 0, pts) < 0)
            hr = Fail(errno, m_indexPath);
    }
    if (FAILED(hr))
        return hr;
    ++m_stats.cSamples;
    m_cKept.store(m_stats.cSamples, std::memory_order_relaxed);
    m_stats.cbBytes += static_cast<ULONGLONG>(cbData);
    m_stats.cDiscontinuities += sample.discontinuity ? 1 : 0;
    if (bTime) {
        if (!m_stats.bHasTime)
            m_stats.rtFirst = rtStart;
        m_stats.bHasTime = true;
        m_stats.rtLast = rtStart;
    }
    return S_OK;
}
