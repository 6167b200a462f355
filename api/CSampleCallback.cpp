#include "api/CSampleCallback.h"

#include <algorithm>

namespace mpegsplit {

namespace {

// The owner whose function this thread is inside, for the calls it makes back
// into its Demuxer; null outside every function. Saved and restored, so that a
// function that runs another Demuxer's deliver() is still known afterwards.
thread_local const void* t_pCallingOwner = nullptr;

class CCallingOwner {
public:
    explicit CCallingOwner(const void* pOwner) : m_pSaved(t_pCallingOwner) { t_pCallingOwner = pOwner; }
    ~CCallingOwner() { t_pCallingOwner = m_pSaved; }
    CCallingOwner(const CCallingOwner&) = delete;
    CCallingOwner& operator=(const CCallingOwner&) = delete;

private:
    const void* const m_pSaved;
};

}  // namespace

Sample SampleView(int stream, IMediaSample* p, KeyFrameRule rule)
{
    Sample out;
    out.stream = stream;
    BYTE* pData = nullptr;
    std::size_t cb = 0;
    if (SUCCEEDED(p->GetPointer(&pData)) && pData) {
        cb = static_cast<std::size_t>(std::max<LONG>(p->GetActualDataLength(), 0));
        out.bytes = std::span<const std::byte>(reinterpret_cast<const std::byte*>(pData), cb);
    }
    // The splitter states a start only (its stop is the start + 1, no length):
    // stop_time stays unset.
    REFERENCE_TIME rtStart = 0;
    REFERENCE_TIME rtStop = 0;
    const HRESULT hrTime = p->GetTime(&rtStart, &rtStop);
    if (hrTime == S_OK || hrTime == VFW_S_NO_STOP_TIME) {
        out.time = Duration(rtStart);
        out.has_time = true;
    }
    out.sync_point = p->IsSyncPoint() == S_OK;
    out.discontinuity = p->IsDiscontinuity() == S_OK;
    out.preroll = p->IsPreroll() == S_OK;
    // A whole packet's elementary-stream bytes follow its PES header (ISO/IEC
    // 13818-1 2.4.3.6: PES_header_data_length at byte 8); a stream id, 0xBD and
    // up, never starts a unit of a video elementary stream.
    std::size_t from = 0;
    if (cb >= 9 && pData[0] == 0 && pData[1] == 0 && pData[2] == 1 && pData[3] >= 0xBD)
        from = (pData[6] & 0xC0) == 0x80 ? std::min<std::size_t>(cb, 9 + std::size_t{pData[8]}) : 4;
    out.key_frame = HoldsKeyFrame(rule, pData ? pData + from : nullptr, cb - from);
    return out;
}

bool AdmitAtEntry(Sample* pSample, KeyFrameRule rule, bool bWholePacket)
{
    if (!pSample->key_frame)
        return false;
    if (bWholePacket)
        return true;
    const BYTE* p = reinterpret_cast<const BYTE*>(pSample->bytes.data());
    const std::size_t at = EntryStart(rule, p, pSample->bytes.size());
    if (at < pSample->bytes.size())
        pSample->bytes = pSample->bytes.subspan(at);
    return true;
}

void CSampleCallback::SetKeyFrameRules(std::vector<KeyFrameRule> rules, std::vector<bool> whole, bool bKeyFrames)
{
    m_bKeyFrames = bKeyFrames;
    m_rules = std::move(rules);
    m_whole = std::move(whole);
    m_armed = std::make_unique<std::atomic<bool>[]>(m_rules.size());
    m_awaiting = std::make_unique<std::atomic<bool>[]>(m_rules.size());
    m_passedDiscontinuity.assign(m_rules.size(), 0);
    m_clocks.assign(m_rules.size(), SampleClock());
    m_nextClocks.assign(m_rules.size(), std::nullopt);
}

void CSampleCallback::SetClock(int stream, const SampleClock& clock, bool bAfterFlush)
{
    const auto s = static_cast<std::size_t>(stream);
    if (s >= m_rules.size())
        return;
    if (!bAfterFlush) {
        m_clocks[s] = clock;
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutexClocks);
    m_nextClocks[s] = clock;
}

void CSampleCallback::AwaitEntry(int stream, bool bAwait, bool bAfterFlush)
{
    const auto s = static_cast<std::size_t>(stream);
    if (s >= m_rules.size())
        return;
    m_armed[s].store(bAwait && bAfterFlush, std::memory_order_release);
    if (!bAfterFlush)
        m_awaiting[s].store(bAwait, std::memory_order_release);
}

CSampleCallback::CSampleCallback(std::function<bool(const Sample&)> onSample, const std::vector<bool>& chosen,
                                 bool bOneThread, const void* pOwner, const std::atomic<bool>* pbCancel,
                                 std::function<void()> wake)
    : m_onSample(std::move(onSample)), m_bOneThread(bOneThread), m_pOwner(pOwner), m_pbCancel(pbCancel),
      m_wake(std::move(wake))
{
    int cOpen = 0;
    for (bool b : chosen) {
        m_ended.push_back(!b);
        cOpen += b ? 1 : 0;
    }
    m_cOpen = cOpen;
}

bool CSampleCallback::InCallOf(const void* pOwner) { return pOwner && t_pCallingOwner == pOwner; }

HRESULT CSampleCallback::Push(int stream, IMediaSample* pSample)
{
    if (m_bStopped.load(std::memory_order_acquire) || m_pbCancel->load(std::memory_order_acquire))
        return S_FALSE;
    // The seek asked for flushes this pass: its samples go nowhere.
    if (m_bHeld.load(std::memory_order_acquire))
        return S_OK;
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    if (!m_bOneThread)
        lock.lock();
    // Another stream's call may have stopped the run while this one waited.
    if (m_bStopped.load(std::memory_order_acquire) || m_pbCancel->load(std::memory_order_acquire))
        return S_FALSE;
    // One writer at a time: a plain store, no read-modify-write, per sample.
    m_cDelivered.store(m_cDelivered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    try {
        const CCallingOwner calling(m_pOwner);
        const auto s = static_cast<std::size_t>(stream);
        const bool bAwaiting = s < m_rules.size() && m_awaiting[s].load(std::memory_order_acquire);
        Sample sample = SampleView(stream, pSample, RuleOf(stream, bAwaiting));
        if (s < m_rules.size())
            m_clocks[s].Place(&sample);
        if (bAwaiting) {
            if (!AdmitAtEntry(&sample, m_rules[s], m_whole[s])) {
                m_passedDiscontinuity[s] = m_passedDiscontinuity[s] || sample.discontinuity;
                return S_OK;
            }
            sample.discontinuity = sample.discontinuity || m_passedDiscontinuity[s];
            m_passedDiscontinuity[s] = false;
            m_awaiting[s].store(false, std::memory_order_release);
        }
        if (m_onSample(sample))
            return S_OK;
    } catch (...) {
        m_thrown = std::current_exception();
    }
    m_bStopped.store(true, std::memory_order_release);
    lock = {};
    m_wake();
    return S_FALSE;
}

void CSampleCallback::PushEnd(int stream)
{
    // The end of a pass that the seek asked for replaces.
    if (m_bHeld.load(std::memory_order_acquire))
        return;
    bool bLast = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto s = static_cast<std::size_t>(stream);
        if (s < m_ended.size() && !m_ended[s]) {
            m_ended[s] = true;
            bLast = m_cOpen.fetch_sub(1, std::memory_order_acq_rel) == 1;
        }
    }
    if (bLast)
        m_wake();
}

// A flush (a seek) starts the streams again: the ended streams reopen.
void CSampleCallback::BeginFlush(int) {}

void CSampleCallback::EndFlush(int stream)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto s = static_cast<std::size_t>(stream);
        if (s < m_ended.size() && m_ended[s]) {
            m_ended[s] = false;
            m_cOpen.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    // Every sink's flush ends before the reader starts its new pass, and no
    // delivery from before the flush reaches a sink after its end.
    const auto s = static_cast<std::size_t>(stream);
    if (s < m_rules.size()) {
        m_awaiting[s].store(m_armed[s].exchange(false, std::memory_order_acq_rel), std::memory_order_release);
        std::lock_guard<std::mutex> lock(m_mutexClocks);
        if (m_nextClocks[s]) {
            m_clocks[s] = *m_nextClocks[s];
            m_nextClocks[s].reset();
        }
    }
    Resume();
}

void CSampleCallback::SetRunning(int, bool) {}

std::exception_ptr CSampleCallback::Thrown()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thrown;
}

}  // namespace mpegsplit
