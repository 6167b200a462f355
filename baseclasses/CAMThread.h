// Worker thread with a one-slot command channel: the caller sends a command and
// waits for the reply; the thread waits for a command, or tests for one between
// units of work, and replies.
#pragma once

#include "baseclasses/Sync.h"
#include "winapi/Win32.h"

class CAMThread {
public:
    explicit CAMThread(HRESULT* phr = nullptr);
    // Waits for a thread that still runs. A subclass must end its thread before
    // its own part is destroyed, since the thread runs the subclass's ThreadProc.
    virtual ~CAMThread();
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    // Serialises the callers of CallWorker and Create (taken by the command sender).
    CCritSec m_AccessLock;
    // For the worker's own use while it works; the class itself never takes it.
    CCritSec m_WorkerLock;

    // Starts the thread; FALSE when one exists already or it cannot be started.
    BOOL Create();
    // Sends dwParam to the thread and waits for its reply; E_FAIL (as a DWORD)
    // when no thread exists.
    DWORD CallWorker(DWORD dwParam);
    // Waits for the thread to end and closes its handle.
    void Close();
    BOOL ThreadExists() const;

    virtual DWORD ThreadProc() = 0;

    // Thread side: waits for the next command and returns it. The command stays
    // pending until Reply.
    DWORD GetRequest();
    // Thread side: TRUE with the parameter when a command is pending, without waiting.
    BOOL CheckRequest(DWORD* pParam);
    // Thread side: answers the pending command and releases its sender.
    void Reply(DWORD dw);

    HANDLE GetRequestHandle() const { return m_EventSend; }
    DWORD GetRequestParam() const { return m_dwParam; }

protected:
    // Read and written with atomic operations: a subclass may take the handle out
    // with InterlockedExchangePointer and wait on it itself.
    HANDLE m_hThread;

private:
    static DWORD WINAPI InitialThreadProc(LPVOID pv);

    CAMEvent m_EventSend;      // manual reset: set by the sender, reset by Reply
    CAMEvent m_EventComplete;  // auto reset: set by Reply, consumed by the sender
    DWORD m_dwParam;
    DWORD m_dwReturnVal;
};
