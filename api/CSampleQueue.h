// CSampleQueue: the samples of every chosen stream, in arrival order, between
// the splitter's output queue threads (which push) and the one thread that
// takes them (the Demuxer's caller).
//
// Each queued sample holds one reference, so its bytes (which point into the
// splitter's input ring) stay valid until it is taken and released. The queue
// is bounded: a push waits while it is full, which holds the splitter back, and
// ends at once when its stream flushes or stops (the sample is then refused).
//
// Lock: m_mutex, owned by the queue, guards everything below; it is a leaf
// lock: no call leaves the queue while it is held, and samples are released
// only after it is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "api/CSampleTarget.h"
#include "host/ComPtr.h"
#include "winapi/Interfaces.h"

class CSampleQueue final : public CSampleTarget {
public:
    struct Item {
        int stream = -1;
        mpegsplit::ComPtr<IMediaSample> pSample;  // empty: end of the stream
    };

    explicit CSampleQueue(std::size_t cLimit);
    // Releases what is still queued.
    ~CSampleQueue();
    CSampleQueue(const CSampleQueue&) = delete;
    CSampleQueue& operator=(const CSampleQueue&) = delete;

    // The streams, by index, that push here (before the run).
    void SetStreamCount(int cStreams);

    // Upstream side, on the splitter's queue threads.
    // Queues the sample with a reference, waiting while the queue is full.
    // S_OK; S_FALSE when the stream began flushing; VFW_E_WRONG_STATE when it is
    // stopped.
    HRESULT Push(int stream, IMediaSample* pSample) override;
    void PushEnd(int stream) override;
    // A stream's flush drops its queued samples and refuses new ones until it ends.
    void BeginFlush(int stream) override;
    void EndFlush(int stream) override;
    // A stream's run starts or ends; its end drops its queued samples.
    void SetRunning(int stream, bool bRunning) override;
    // Wakes the taker (an event arrived).
    void Wake();

    // Taker side. Waits up to timeout for an item (zero: for ever). True with
    // *pItem filled (the caller owns the reference); false on time-out or when
    // woken with nothing queued (*pbWoken tells which).
    bool Pop(Item* pItem, std::chrono::milliseconds timeout, bool* pbWoken);
    // Drops every queued item.
    void Clear();

private:
    // Under m_mutex: takes out the items of one stream (all when stream < 0).
    // The caller lets them go once the lock is dropped.
    void TakeLocked(int stream, std::vector<mpegsplit::ComPtr<IMediaSample>>* pDropped);

    std::mutex m_mutex;
    std::condition_variable m_cvSpace;  // an item taken, a flush or a stop
    std::condition_variable m_cvItems;  // an item queued or a wake
    std::deque<Item> m_items;
    std::vector<bool> m_flushing;
    std::vector<bool> m_running;
    std::size_t m_cLimit;
    unsigned m_wakes = 0;  // Wake calls not yet seen by Pop
};
