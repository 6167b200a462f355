// CTrackedFileSource: the host's file source with what the command needs on top:
// it counts the bytes it has read (for the progress line and the stall
// watchdog), and it can follow a file that is still being written.
//
// Following: while the file may still grow, the source reports a length one
// headroom beyond the current size, so the splitter's reader keeps asking for
// the next block, and a read of bytes not yet written waits for them. Once the
// file has not grown for the idle time, the source reports its real size from
// then on and a waiting read returns what there is: the reader then meets the
// end of the source and the stream ends as usual. A wait ends at once when a
// flush begins (the reader stops or repositions) or when the cancel flag is set
// (the user interrupted the run).
//
// A followed file may only grow: one that becomes shorter than what was read,
// or whose path comes to name another file (replaced by a rename), fails every
// read from then on with HRESULT_FROM_WIN32(ERROR_FILE_INVALID), and Problem
// tells which happened.
//
// Where a sample came from: the source keeps a log of its last reads, each the
// address it filled and the file position it read, so that a span the splitter
// delivers straight from its input blocks can be placed in the file
// (FileOffsetOf) without a cost per packet.
//
// Threads: reads come from the splitter's reader thread and, while probing, the
// control thread; the length from both. The read log is written by the reading
// thread and read by any delivering thread without a lock (a sequence number
// per entry tells a reader whether the entry changed under it). m_mutexFollow guards the growth
// watch and the problem; it is never held while the file is read or a flush is
// waited for.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/CFileSource.h"

class CTrackedFileSource : public CFileSource {
public:
    explicit CTrackedFileSource(HRESULT* phr = nullptr);

    // Follow the file at pszPath (the one Load opens) until it has not grown
    // for dIdleSeconds. Set before Load.
    void Follow(const char* pszPath, double dIdleSeconds);
    // Waits end with E_ABORT once *pFlag is non-zero. Set before Load.
    void CancelWhen(const std::atomic<int>* pFlag) { m_pCancel = pFlag; }
    // Bytes read so far (the probe's reads included).
    ULONGLONG BytesRead() const { return m_cbRead.load(std::memory_order_relaxed); }
    // Starts the count of the run's own reads: what the splitter's reader takes
    // from here on, the probe's reads before it apart.
    void StartRunCount() { m_cbAtRun.store(BytesRead(), std::memory_order_relaxed); }
    ULONGLONG BytesReadInRun() const { return BytesRead() - m_cbAtRun.load(std::memory_order_relaxed); }
    // True once a followed file has stopped growing (always true when not
    // following). Looks at the file's size now.
    virtual bool GrowthEnded();
    // Why the file can no longer be read ("the file shrank ..."): a followed
    // file's own problem, else the file source's (a file not followed may not
    // shrink or be replaced either); empty while it can.
    std::string Problem() override;

    // Waits, while following, until the file holds cbWanted bytes or has not
    // grown for the idle time; the size then (-1 when cancelled). Used before
    // Load, so that the first pack header is there to be read.
    LONGLONG WaitForStart(LONGLONG cbWanted);

    // The file offset of the span [p, p + cb) that the splitter delivered from
    // one of its input blocks while the block is still held (as a sample in
    // delivery holds it); -1 when no read of the log filled its last byte.
    // The splitter's ring keeps the bytes it has not consumed contiguous in
    // memory and in the file, so a span's bytes lie as they lay in the file
    // before its last byte, which lies in a block the source read.
    LONGLONG FileOffsetOf(const BYTE* p, LONG cb) const;

    // CFileSource: while the file may still grow, available is its current
    // size and total one headroom beyond it. Otherwise both are the size the
    // file source knows, and the file is not looked at again for available.
    HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;

protected:
    // CFileSource
    // Not following: a read through the file source's read-ahead. Following:
    // waits for the bytes (see above), then reads them from the file.
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override;
    HRESULT FileSize(LONGLONG* pllSize) override;
    // While the file may grow.
    BOOL IsGrowing() override;
    // The bytes of a read that is not followed: the file source's read here;
    // a subclass with a source of its own answers it (counted and logged the same).
    virtual HRESULT ReadUnfollowed(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
    {
        return CFileSource::ReadAt(llPosition, cb, pBuffer, pcbRead);
    }

private:
    using Clock = std::chrono::steady_clock;

    // Records the size seen now; true when the file has been idle long enough
    // (and marks the growth as ended).
    bool NoteSize(LONGLONG llSize);
    // The file's size; fails, recording the problem, when a followed file has
    // shrunk below what was read or its path names another file now.
    HRESULT CheckedSize(LONGLONG* pllSize);
    bool Cancelled() const { return m_pCancel && m_pCancel->load(std::memory_order_relaxed) != 0; }
    // Adds a read of cb bytes at llPosition into pBuffer to the log.
    void LogRead(const BYTE* pBuffer, LONG cb, LONGLONG llPosition);

    // One read: m_ullSeq is the read's number + 1 once its fields are written,
    // 0 while they are being written.
    struct LoggedRead {
        std::atomic<ULONGLONG> ullSeq{0};
        std::atomic<std::uintptr_t> address{0};
        std::atomic<LONGLONG> llPosition{0};
        std::atomic<LONG> cb{0};
    };
    // More entries than the splitter's ring has blocks, so that every block a
    // sample can still hold has its read in the log.
    static constexpr std::size_t kReadLog = 256;
    LoggedRead m_reads[kReadLog];

    std::atomic<ULONGLONG> m_cReads{0};

    std::atomic<ULONGLONG> m_cbRead{0};
    const std::atomic<int>* m_pCancel = nullptr;
    std::atomic<ULONGLONG> m_cbAtRun{0};
    std::mutex m_mutexFollow;
    bool m_bFollow = false;
    bool m_bEnded = true;
    std::string m_path;
    Clock::duration m_idle{};
    LONGLONG m_llLastSize = -1;
    LONGLONG m_llReadEnd = 0;   // end of the furthest bytes read
    Clock::time_point m_lastGrowth{};
    std::string m_problem;
};
