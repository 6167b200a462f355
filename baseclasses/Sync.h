// Re-entrant critical section, its scope lock, and the platform's event object.
#pragma once

#include <mutex>

#include "winapi/Win32.h"

class CCritSec {
public:
    CCritSec() = default;
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

class CAutoLock {
public:
    explicit CAutoLock(CCritSec* plock) : m_pLock(plock) { m_pLock->Lock(); }
    ~CAutoLock() { m_pLock->Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCritSec* m_pLock;
};

// An event handle: auto reset by default (a Wait that returns consumes the signal).
class CAMEvent {
public:
    explicit CAMEvent(BOOL fManualReset = FALSE, HRESULT* phr = nullptr);
    ~CAMEvent();
    CAMEvent(const CAMEvent&) = delete;
    CAMEvent& operator=(const CAMEvent&) = delete;

    operator HANDLE() const { return m_hEvent; }
    void Set();
    // TRUE when signalled within the time-out (milliseconds, INFINITE waits forever).
    BOOL Wait(DWORD dwTimeout = INFINITE);
    void Reset();
    BOOL Check() { return Wait(0); }

protected:
    HANDLE m_hEvent;
};
