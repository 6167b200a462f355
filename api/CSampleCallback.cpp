/*
 * Hands each sample to the caller's function on the delivering thread and turns the outcome into
 * state that the control thread polls. Push builds a view of the sample and calls the function;
 * false or an exception sets the stop flag, after which a new Push is refused. PushEnd and
 * EndFlush keep a count of open streams, which reaches zero when the pass is over.
 */
#include "api/CSampleCallback.h"

#include <algorithm>

namespace mpegsplit {

Sample SampleView(int stream, IMediaSample* p)
{
    Sample out;
    out.stream = stream;
    BYTE* pData = nullptr;
    // A failed call or a null pointer leaves the span empty, and a negative length counts as 0.
    if (SUCCEEDED(p->GetPointer(&pData)) && pData)
        out.bytes = std::span<const std::byte>(reinterpret_cast<const std::byte*>(pData),
                                               static_cast<std::size_t>(std::max<LONG>(p->GetActualDataLength(), 0)));
    REFERENCE_TIME rtStart = 0;
    REFERENCE_TIME rtStop = 0;
    const HRESULT hrTime = p->GetTime(&rtStart, &rtStop);
    if (hrTime == S_OK || hrTime == VFW_S_NO_STOP_TIME)
        out.time = Duration(rtStart);
    if (hrTime == S_OK)
        out.stop_time = Duration(rtStop);
    out.sync_point = p->IsSyncPoint() == S_OK;
    out.discontinuity = p->IsDiscontinuity() == S_OK;
    out.preroll = p->IsPreroll() == S_OK;
    return out;
}

CSampleCallback::CSampleCallback(std::function<bool(const Sample&)> onSample, const std::vector<bool>& chosen,
                                 bool bOneThread)
    : m_onSample(std::move(onSample)), m_bOneThread(bOneThread)
{
    int cOpen = 0;
    for (bool b : chosen) {
        // A stream not chosen counts as ended from the start: {true, false, true} gives m_ended
        // {false, true, false} and m_cOpen 2.
        m_ended.push_back(!b);
        cOpen += b ? 1 : 0;
    }
    m_cOpen = cOpen;
}

HRESULT CSampleCallback::Push(int stream, IMediaSample* pSample)
{
    if (m_bStopped.load(std::memory_order_acquire))
        return S_FALSE;
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    if (!m_bOneThread)
        lock.lock();
    // One writer at a time: a plain store, no read-modify-write, per sample.
    m_cDelivered.store(m_cDelivered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    try {
        if (m_onSample(SampleView(stream, pSample)))
            return S_OK;
    } catch (...) {
        // The exception must not unwind into the splitter's thread. It is stored before the
        // releasing store below, so a thread that sees Stopped can fetch it.
        m_thrown = std::current_exception();
    }
    m_bStopped.store(true, std::memory_order_release);
    return S_FALSE;
}

void CSampleCallback::PushEnd(int stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto s = static_cast<std::size_t>(stream);
    // Tested first, so a repeated end does not lower the count twice.
    if (s < m_ended.size() && !m_ended[s]) {
        m_ended[s] = true;
        m_cOpen.fetch_sub(1, std::memory_order_acq_rel);
    }
}

// A flush (a seek) starts the streams again; deliver() runs one pass and does
// not seek, so nothing is to be done beyond letting the ended streams reopen.
void CSampleCallback::BeginFlush(int) {}

void CSampleCallback::EndFlush(int stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto s = static_cast<std::size_t>(stream);
    if (s < m_ended.size() && m_ended[s]) {
        m_ended[s] = false;
        m_cOpen.fetch_add(1, std::memory_order_acq_rel);
    }
}

void CSampleCallback::SetRunning(int, bool) {}

std::exception_ptr CSampleCallback::Thrown()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thrown;
}

}  // namespace mpegsplit
