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
        const HRESULT hr = AllocateBuffer();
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
    const HRESULT hr = AllocateBuffer();
    if (FAILED(hr)) {
        ::close(m_fd);
        m_fd = -1;
        return hr;
    }
    std::string failedPath;
    return OpenFormat(&failedPath);
}

std::atomic<std::size_t> CStreamFileSink::s_cbBuffers{0};

HRESULT CStreamFileSink::AllocateBuffer()
{
    // Allocated once, whole: FlushBuffer only lets more of it be used.
    m_pBuffer.reset(new (std::nothrow) BYTE[kMaxBuffer]);
    if (!m_pBuffer)
        return E_OUTOFMEMORY;
    m_cbCapacity = kFirstBuffer;
    m_cbBuffered = 0;
    s_cbBuffers.fetch_add(m_cbCapacity, std::memory_order_relaxed);
    return S_OK;
}

void CStreamFileSink::FreeBuffer()
{
    s_cbBuffers.fetch_sub(m_cbCapacity, std::memory_order_relaxed);
    m_pBuffer.reset();
    m_cbCapacity = 0;
    m_cbBuffered = 0;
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
    if (m_pBuffer) {
        if (SUCCEEDED(m_hrError))
            FlushBuffer();
        FreeBuffer();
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
    if (FAILED(m_hrError))
        return m_hrError;
    if (m_cbCapacity - m_cbBuffered < std::max<std::size_t>(cbMin, 1)) {
        const HRESULT hr = FlushBuffer();
        if (FAILED(hr))
            return hr;
    }
    *pp = m_pBuffer.get() + m_cbBuffered;
    *pcb = m_cbCapacity - m_cbBuffered;
    return S_OK;
}

HRESULT CStreamFileSink::Commit(std::size_t cb)
{
    m_cbBuffered += cb;
    m_llPut += cb;
    return m_cbBuffered >= m_cbCapacity ? FlushBuffer() : S_OK;
}

HRESULT CStreamFileSink::FlushBuffer()
{
    if (FAILED(m_hrError))
        return m_hrError;
    const bool bFull = m_cbBuffered >= m_cbCapacity;
    if (m_cbBuffered > 0) {
        const int err = WriteToFile(m_pBuffer.get(), m_cbBuffered);
        m_cbBuffered = 0;
        if (err != 0)
            return Fail(err > 0 ? err : 0, m_streamPath);
    }
    // A stream that fills its buffer uses twice as much of it while the
    // budget allows; where the budget runs out it keeps what it has.
    if (bFull && m_cbCapacity < kMaxBuffer) {
        const std::size_t cbGrow = std::min(m_cbCapacity, kMaxBuffer - m_cbCapacity);
        std::size_t cbAll = s_cbBuffers.load(std::memory_order_relaxed);
        do {
            if (cbAll + cbGrow > kBufferBudget)
                return S_OK;
        } while (!s_cbBuffers.compare_exchange_weak(cbAll, cbAll + cbGrow, std::memory_order_relaxed));
        m_cbCapacity += cbGrow;
    }
    return S_OK;
}

HRESULT CStreamFileSink::WriteBytes(const BYTE* p, std::size_t cb)
{
    if (FAILED(m_hrError))
        return m_hrError;
    // Every write but the last is of whole buffers, a sample's bytes split
    // between two where they meet the end of one: the file is written in
    // steps of whole pages (a pipe then fills to its last byte, and the file
    // system never meets a page it must complete).
    while (cb > 0) {
        if (m_cbBuffered == 0 && cb >= m_cbCapacity) {
            // Whole buffers of a large sample go straight to the file.
            const std::size_t cbDirect = cb - cb % m_cbCapacity;
            const int err = WriteToFile(p, cbDirect);
            if (err != 0)
                return Fail(err > 0 ? err : 0, m_streamPath);
            p += cbDirect;
            cb -= cbDirect;
            continue;
        }
        const std::size_t cbPart = std::min(cb, m_cbCapacity - m_cbBuffered);
        std::memcpy(m_pBuffer.get() + m_cbBuffered, p, cbPart);
        m_cbBuffered += cbPart;
        p += cbPart;
        cb -= cbPart;
        if (m_cbBuffered >= m_cbCapacity) {
            const HRESULT hr = FlushBuffer();
            if (FAILED(hr))
                return hr;
        }
    }
    return S_OK;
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
