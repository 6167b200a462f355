// CFaultyFileSource: the host's file source over a real file, misbehaving on
// cue as files and devices do:
//   fail   once armed, a read that reaches a position fails (a bad sector)
//   block  once armed, the first read that reaches a position waits until a
//          flush begins and reads nothing (a stalled device); Blocked() is set
//          when it starts waiting
//   grow   the file is still being written: the final size is reported from
//          the start, and a read past what has been written waits for the
//          writer (or a flush)
//   hook   a function run before every read (a slow source, a file cut short)
// Link the host layer to use it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include "baseclasses/Sync.h"
#include "host/CFileSource.h"

namespace testkit {

class CFaultyFileSource : public CFileSource {
public:
    explicit CFaultyFileSource(LPCWSTR pName = L"Source", HRESULT* phr = nullptr) : CFileSource(pName, phr) {}

    // Set up before the reads the fault is for; Arm starts the fail and block faults.
    void FailReadsFrom(LONGLONG llFrom, HRESULT hr = HRESULT_FROM_WIN32(30) /* ERROR_READ_FAULT */)
    {
        m_llFailFrom = llFrom;
        m_hrFail = hr;
    }
    void BlockReadAt(LONGLONG llAt) { m_llBlockAt = llAt; }
    void Arm() { m_bArmed = true; }
    CAMEvent& Blocked() { return m_evBlocked; }

    // The file will be llFinalSize bytes long; llWritten of them are there now.
    void Grow(LONGLONG llFinalSize, LONGLONG llWritten)
    {
        m_llFinalSize = llFinalSize;
        Written(llWritten);
    }
    void Written(LONGLONG llWritten)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_llWritten = llWritten;
        }
        m_cv.notify_all();
    }

    void BeforeEachRead(std::function<void()> hook) { m_hook = std::move(hook); }

protected:
    HRESULT FileSize(LONGLONG* pllSize) override
    {
        if (m_llFinalSize < 0)
            return CFileSource::FileSize(pllSize);
        *pllSize = m_llFinalSize;
        return S_OK;
    }

    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override
    {
        *pcbRead = 0;
        if (m_hook)
            m_hook();
        const LONGLONG llEnd = llPosition + cb;
        if (m_bArmed && llEnd > m_llFailFrom)
            return m_hrFail;
        if (m_bArmed && llEnd > m_llBlockAt && !m_bBlockedOnce.exchange(true)) {
            m_evBlocked.Set();
            WaitForFlush(INFINITE);
            return S_OK;
        }
        if (m_llFinalSize >= 0 && !WaitUntilWritten(std::min(llEnd, m_llFinalSize)))
            return S_OK;
        return CFileSource::ReadAt(llPosition, cb, pBuffer, pcbRead);
    }

private:
    // False when a flush began first. The wait looks at the flush every few
    // milliseconds: the flush is the file source's, not this lock's.
    bool WaitUntilWritten(LONGLONG llWanted)
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return m_llWritten >= llWanted; }))
                    return true;
            }
            if (IsFlushing())
                return false;
        }
    }

    static constexpr LONGLONG kNever = std::numeric_limits<LONGLONG>::max();

    std::atomic<bool> m_bArmed{false};
    LONGLONG m_llFailFrom = kNever;
    HRESULT m_hrFail = S_OK;
    LONGLONG m_llBlockAt = kNever;
    std::atomic<bool> m_bBlockedOnce{false};
    CAMEvent m_evBlocked{TRUE};
    LONGLONG m_llFinalSize = -1;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    LONGLONG m_llWritten = 0;
    std::function<void()> m_hook;
};

}  // namespace testkit
