// CAsyncRequestQueue: the queued reads of an IAsyncReader and its flushing.
// Request checks and queues a sample; the read itself happens when the sample
// is taken back (Take, the reader's WaitForNext), on the caller's thread.
//
// Flushing nests: the reader's own thread and its control thread may flush at
// the same time, and the queue stays flushing until the last EndFlush. While
// flushing, requests fail with VFW_E_WRONG_STATE, and requests queued before it
// are taken back cancelled with VFW_E_WRONG_STATE.
//
// Any thread; one lock of its own, taken alone.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "winapi/Interfaces.h"

class CAsyncRequestQueue {
public:
    struct Request {
        IMediaSample* pSample;  // the caller's; no reference is added
        DWORD_PTR dwUser;
        HRESULT hrCancelled;    // S_OK, or VFW_E_WRONG_STATE once a flush began
    };

    // VFW_E_WRONG_STATE while flushing; E_OUTOFMEMORY.
    HRESULT Add(IMediaSample* pSample, DWORD_PTR dwUser);
    // The oldest request, waiting up to dwTimeout ms (INFINITE allowed) for one:
    // VFW_E_TIMEOUT, or VFW_E_WRONG_STATE when flushing with none queued.
    HRESULT Take(DWORD dwTimeout, Request* pRequest);
    HRESULT BeginFlush();
    // S_FALSE when no flush is open.
    HRESULT EndFlush();
    BOOL IsFlushing();
    // Waits until a flush begins or the time-out passes; TRUE when flushing.
    BOOL WaitForFlush(DWORD dwTimeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;  // a request queued or a flush begun
    std::deque<Request> m_requests;
    LONG m_lFlushDepth = 0;
};
