/*
 * A bounded first-in, first-out queue that several stream threads fill and a consumer empties
 * through Pop. One mutex guards the items and the per-stream flags; m_cvSpace wakes pushers,
 * m_cvItems the consumer. SetStreamCount must come first and SetRunning(true) next, or Push
 * refuses the stream's samples.
 */
#include "api/CSampleQueue.h"

#include <algorithm>
#include <utility>

// At least 1, as with a limit of 0 no Push would ever find room.
CSampleQueue::CSampleQueue(std::size_t cLimit) : m_cLimit(std::max<std::size_t>(cLimit, 1)) {}

CSampleQueue::~CSampleQueue() { Clear(); }

void CSampleQueue::SetStreamCount(int cStreams)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_flushing.assign(static_cast<std::size_t>(cStreams), false);
    m_running.assign(static_cast<std::size_t>(cStreams), false);
}

HRESULT CSampleQueue::Push(int stream, IMediaSample* pSample)
{
    const auto s = static_cast<std::size_t>(stream);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (s >= m_running.size())
        return E_INVALIDARG;
    // The limit is shared by all streams, so one stream's items can hold up another's push. A
    // flush or stop of this stream also ends the wait.
    m_cvSpace.wait(lock, [&] { return m_items.size() < m_cLimit || m_flushing[s] || !m_running[s]; });
    if (!m_running[s])
        return VFW_E_WRONG_STATE;
    if (m_flushing[s])
        return S_FALSE;
    m_items.push_back(Item{stream, mpegsplit::ComPtr<IMediaSample>(pSample)});
    m_cvItems.notify_one();
    return S_OK;
}

void CSampleQueue::PushEnd(int stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A null sample marks the end. It ignores the limit, so an end never waits in a full queue.
    m_items.push_back(Item{stream, nullptr});
    m_cvItems.notify_one();
}

void CSampleQueue::BeginFlush(int stream)
{
    std::vector<mpegsplit::ComPtr<IMediaSample>> dropped;  // let go after the lock
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (static_cast<std::size_t>(stream) < m_flushing.size())
            m_flushing[static_cast<std::size_t>(stream)] = true;
        TakeLocked(stream, &dropped);
        // All are woken because each pusher waits on its own stream's flags, and a single wake
        // could reach the wrong one.
        m_cvSpace.notify_all();
    }
}

void CSampleQueue::EndFlush(int stream)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (static_cast<std::size_t>(stream) < m_flushing.size())
        m_flushing[static_cast<std::size_t>(stream)] = false;
}

void CSampleQueue::SetRunning(int stream, bool bRunning)
{
    std::vector<mpegsplit::ComPtr<IMediaSample>> dropped;  // let go after the lock
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (static_cast<std::size_t>(stream) < m_running.size())
            m_running[static_cast<std::size_t>(stream)] = bRunning;
        if (!bRunning)
            TakeLocked(stream, &dropped);
        m_cvSpace.notify_all();
    }
}

void CSampleQueue::Wake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted, so a wake that comes before Pop starts waiting is not lost.
    ++m_wakes;
    m_cvItems.notify_all();
}

// A timeout of zero or less waits without limit. False with *pbWoken false means the time ran out.
// An item and a wake can be reported together, and several wakes before one Pop count as one.
bool CSampleQueue::Pop(Item* pItem, std::chrono::milliseconds timeout, bool* pbWoken)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto ready = [this] { return !m_items.empty() || m_wakes > 0; };
    if (timeout.count() > 0)
        m_cvItems.wait_for(lock, timeout, ready);
    else
        m_cvItems.wait(lock, ready);
    *pbWoken = m_wakes > 0;
    m_wakes = 0;
    if (m_items.empty())
        return false;
    *pItem = std::move(m_items.front());
    m_items.pop_front();
    m_cvSpace.notify_all();
    return true;
}

void CSampleQueue::Clear()
{
    std::vector<mpegsplit::ComPtr<IMediaSample>> dropped;  // let go after the lock
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        TakeLocked(-1, &dropped);
        m_cvSpace.notify_all();
    }
}

// Needs m_mutex held; a negative stream takes everything. With items 0, 1, 0 (end), 1 and stream
// 0, both items of stream 1 stay in order, the sample moves to pDropped and the end marker just
// vanishes.
void CSampleQueue::TakeLocked(int stream, std::vector<mpegsplit::ComPtr<IMediaSample>>* pDropped)
{
    std::deque<Item> kept;
    for (Item& item : m_items) {
        if (stream >= 0 && item.stream != stream)
            kept.push_back(std::move(item));
        else if (item.pSample)
            pDropped->push_back(std::move(item.pSample));
    }
    m_items.swap(kept);
}
