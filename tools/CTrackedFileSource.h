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
// flush begins (the reader stops or repositions).
//
// Threads: reads come from the splitter's reader thread and, while probing, the
// control thread; the length from both. m_mutexFollow guards the growth
// watch; it is never held while the file is read or a flush is waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "host/CFileSource.h"

class CTrackedFileSource : public CFileSource {
public:
    explicit CTrackedFileSource(HRESULT* phr = nullptr);

    // Follow the file until it has not grown for dIdleSeconds. Set before Load.
    void Follow(double dIdleSeconds);
    // Bytes read so far (the probe's reads included).
    ULONGLONG BytesRead() const { return m_cbRead.load(std::memory_order_relaxed); }
    // True once a followed file has stopped growing (always true when not following).
    bool GrowthEnded();

    // Waits, while following, until the file at path holds cbWanted bytes or has
    // not grown for the idle time; the size then. Used before Load, so that the
    // first pack header is there to be read.
    LONGLONG WaitForStart(const char* pszPath, LONGLONG cbWanted);

protected:
    // CFileSource
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override;
    HRESULT FileSize(LONGLONG* pllSize) override;

private:
    using Clock = std::chrono::steady_clock;

    // Records the size seen now; true when the file has been idle long enough
    // (and marks the growth as ended).
    bool NoteSize(LONGLONG llSize);

    std::atomic<ULONGLONG> m_cbRead{0};
    std::mutex m_mutexFollow;
    bool m_bFollow = false;
    bool m_bEnded = true;
    Clock::duration m_idle{};
    LONGLONG m_llLastSize = -1;
    Clock::time_point m_lastGrowth{};
};
