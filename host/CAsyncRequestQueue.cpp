/*
 * Hands samples from the thread that queues reads to the thread that carries them out, and lets a
 * flush break in on both. Add puts a request at the back, Take removes the front one, and both
 * look at the flush depth under the same mutex that BeginFlush and EndFlush hold to change it.
 */
#include "host/CAsyncRequestQueue.h"

#include <chrono>
#include <new>

#include "winapi/Win32.h"

HRESULT CAsyncRequestQueue::Add(IMediaSample* pSample, DWORD_PTR dwUser)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lFlushDepth > 0)
        return VFW_E_WRONG_STATE;
    try {
        m_requests.push_back(Request{pSample, dwUser, S_OK});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;  // the reader thread asks: it reports the cause
    }
    // Take and WaitForFlush sleep on the same condition variable, so waking one waiter could wake
    // only a WaitForFlush, which would sleep again while Take missed its request.
    m_cv.notify_all();
    return S_OK;
}

HRESULT CAsyncRequestQueue::Take(DWORD dwTimeout, Request* pRequest)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto ready = [this] { return !m_requests.empty() || m_lFlushDepth > 0; };
    if (dwTimeout == INFINITE) {
        m_cv.wait(lock, ready);
    } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeout), ready)) {
        return VFW_E_TIMEOUT;
    }
    if (m_requests.empty())
        return VFW_E_WRONG_STATE;  // flushing, nothing pending
    *pRequest = m_requests.front();
    m_requests.pop_front();
    if (m_lFlushDepth > 0 && SUCCEEDED(pRequest->hrCancelled))
        pRequest->hrCancelled = VFW_E_WRONG_STATE;
    return S_OK;
}

HRESULT CAsyncRequestQueue::BeginFlush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_lFlushDepth;
    // The mark stays with the request, so one taken after EndFlush still comes back cancelled.
    for (Request& request : m_requests)
        request.hrCancelled = VFW_E_WRONG_STATE;
    m_cv.notify_all();
    return S_OK;
}

HRESULT CAsyncRequestQueue::EndFlush()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lFlushDepth == 0)
        return S_FALSE;
    --m_lFlushDepth;
    return S_OK;
}

BOOL CAsyncRequestQueue::IsFlushing()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lFlushDepth > 0 ? TRUE : FALSE;
}

BOOL CAsyncRequestQueue::WaitForFlush(DWORD dwTimeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto flushing = [this] { return m_lFlushDepth > 0; };
    if (dwTimeout == INFINITE) {
        m_cv.wait(lock, flushing);
        return TRUE;
    }
    return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeout), flushing) ? TRUE : FALSE;
}
