// The worker thread and its command channel.
//
// m_dwParam is written by the sender before it sets m_EventSend and read by the
// thread after its wait on that event returns; m_dwReturnVal likewise crosses over
// m_EventComplete. The events' own lock orders these plain fields.
#include "baseclasses/CAMThread.h"

CAMThread::CAMThread(HRESULT* phr)
    : m_hThread(nullptr), m_EventSend(TRUE, phr), m_EventComplete(FALSE, phr), m_dwParam(0), m_dwReturnVal(0)
{
}

CAMThread::~CAMThread() { Close(); }

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv) { return static_cast<CAMThread*>(pv)->ThreadProc(); }

BOOL CAMThread::Create()
{
    CAutoLock lock(&m_AccessLock);
    if (ThreadExists())
        return FALSE;
    HANDLE h = CreateThread(nullptr, 0, &CAMThread::InitialThreadProc, this, 0, nullptr);
    if (!h)
        return FALSE;
    __atomic_store_n(&m_hThread, h, __ATOMIC_SEQ_CST);
    return TRUE;
}

DWORD CAMThread::CallWorker(DWORD dwParam)
{
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists())
        return static_cast<DWORD>(E_FAIL);
    m_dwParam = dwParam;
    m_EventSend.Set();
    m_EventComplete.Wait();
    return m_dwReturnVal;
}

void CAMThread::Close()
{
    HANDLE h = InterlockedExchangePointer(&m_hThread, nullptr);
    if (h) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
}

BOOL CAMThread::ThreadExists() const
{
    return __atomic_load_n(&m_hThread, __ATOMIC_SEQ_CST) != nullptr ? TRUE : FALSE;
}

DWORD CAMThread::GetRequest()
{
    m_EventSend.Wait();
    return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD* pParam)
{
    if (!m_EventSend.Check())
        return FALSE;
    if (pParam)
        *pParam = m_dwParam;
    return TRUE;
}

void CAMThread::Reply(DWORD dw)
{
    m_dwReturnVal = dw;
    // Reset before the sender is released, so that its next command cannot be
    // lost to this reset.
    m_EventSend.Reset();
    m_EventComplete.Set();
}
