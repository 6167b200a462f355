// CSampleCallback: the target of deliver(): every sample goes to the caller's
// function at once, on the thread that delivers it, as a view of the splitter's
// own buffer (no reference is kept, no copy made).
//
// Lock: m_mutex, owned by this object, serialises the caller's function when
// several stream threads deliver; when every sample comes from one thread (the
// splitter's reader, delivering directly) the calls are serial already and take
// no lock. The function may call back into its Demuxer: what it asks for there
// (a stop, a seek, the Demuxer's end) only sets the atomic flags below and wakes
// the control thread, which carries it out; nothing it reaches takes m_mutex.
// The flags and the count are atomic, read by the control thread.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "analysis/KeyFrame.h"
#include "api/CSampleTarget.h"
#include "api/SampleClock.h"
#include "mpegsplit/Demuxer.h"

namespace mpegsplit {

// The sample's bytes, times and flags as a view into the splitter's buffer;
// key_frame by the stream's rule.
Sample SampleView(int stream, IMediaSample* pSample, KeyFrameRule rule);

// The first samples of a stream after a seek to an entry point: false for a
// sample before the entry (the tail of the pack the reader moved to, which a
// decoder cannot start at); the sample that holds it is cut to begin there
// (payload only: a whole packet stays whole) and is a key frame.
bool AdmitAtEntry(Sample* pSample, KeyFrameRule rule, bool bWholePacket);

class CSampleCallback final : public CSampleTarget {
public:
    // chosen: by stream, whether a sink delivers it. bOneThread: every Push
    // comes from one thread. pOwner: the Demuxer's state the function belongs
    // to (InCallOf). pbCancel: the owner's stop request, read before every
    // call. wake: wakes the control thread (from any thread, under no lock of
    // its own); called when the run should end or a seek is asked for.
    CSampleCallback(std::function<bool(const Sample&)> onSample, const std::vector<bool>& chosen, bool bOneThread,
                    const void* pOwner, const std::atomic<bool>* pbCancel, std::function<void()> wake);

    // By stream, what makes its samples key frames (before the run; Never for
    // a stream beyond the list).
    // whole: by stream, delivered as whole packets. bKeyFrames: every sample
    // is searched (OpenOptions::key_frames); else only while its stream
    // waits for its entry after a seek.
    void SetKeyFrameRules(std::vector<KeyFrameRule> rules, std::vector<bool> whole, bool bKeyFrames);
    // After a seek: whether the stream's samples wait for its entry point
    // (AdmitAtEntry), from the end of the seek's flush when bAfterFlush (the run
    // is going), else from its next sample. From the control thread.
    void AwaitEntry(int stream, bool bAwait, bool bAfterFlush);
    // The stream's clock for the run to come: from the end of the seek's flush
    // when bAfterFlush (the run is going), else at once. From the control thread.
    void SetClock(int stream, const SampleClock& clock, bool bAfterFlush);

    // CSampleTarget
    HRESULT Push(int stream, IMediaSample* pSample) override;
    void PushEnd(int stream) override;
    void BeginFlush(int stream) override;
    void EndFlush(int stream) override;
    void SetRunning(int stream, bool bRunning) override;

    // True on a thread inside the function of a callback made for pOwner.
    static bool InCallOf(const void* pOwner);

    // No call of the function after this one (the run is over).
    void Disarm() { m_bStopped.store(true, std::memory_order_release); }
    // A seek is asked for: samples and ends of the current pass are dropped
    // until the seek's flush ends (or Resume, when it made none).
    void HoldForSeek() { m_bHeld.store(true, std::memory_order_release); }
    void Resume() { m_bHeld.store(false, std::memory_order_release); }
    // The function returned false or threw (or Disarm).
    bool Stopped() const { return m_bStopped.load(std::memory_order_acquire); }
    // Every chosen stream has ended.
    bool Ended() const { return m_cOpen.load(std::memory_order_acquire) == 0; }
    // Samples delivered so far.
    std::uint64_t Delivered() const { return m_cDelivered.load(std::memory_order_relaxed); }
    // What the function threw, once Stopped; null when it only said stop.
    std::exception_ptr Thrown();

private:
    // The rule a sample is searched by: none when key frames are not wanted
    // and the stream is not waiting for its entry after a seek.
    KeyFrameRule RuleOf(int stream, bool bAwaitingEntry) const
    {
        if (!m_bKeyFrames && !bAwaitingEntry)
            return KeyFrameRule::Never;
        return stream >= 0 && static_cast<std::size_t>(stream) < m_rules.size() ? m_rules[static_cast<std::size_t>(stream)]
                                                                               : KeyFrameRule::Never;
    }

    const std::function<bool(const Sample&)> m_onSample;
    std::vector<KeyFrameRule> m_rules;
    std::vector<bool> m_whole;
    bool m_bKeyFrames = true;
    // By stream: an entry is awaited from the end of the next flush (armed by
    // the control thread), and is awaited now (by the delivering thread).
    std::unique_ptr<std::atomic<bool>[]> m_armed;
    std::unique_ptr<std::atomic<bool>[]> m_awaiting;
    // By stream, its delivering thread's alone: a sample passed over while
    // awaiting the entry was the first of its pass.
    std::vector<char> m_passedDiscontinuity;
    // By stream: the clock in use (its delivering thread's), and the one for
    // after the next flush (m_mutexClocks).
    std::vector<SampleClock> m_clocks;
    std::mutex m_mutexClocks;
    std::vector<std::optional<SampleClock>> m_nextClocks;
    const bool m_bOneThread;
    const void* const m_pOwner;
    const std::atomic<bool>* const m_pbCancel;
    const std::function<void()> m_wake;
    std::mutex m_mutex;                // serialises m_onSample; guards m_thrown and m_ended
    std::exception_ptr m_thrown;       // written by the one caller of m_onSample
    std::vector<bool> m_ended;         // by stream; true for a stream not chosen
    std::atomic<int> m_cOpen{0};       // chosen streams not ended
    std::atomic<bool> m_bStopped{false};
    std::atomic<bool> m_bHeld{false};  // a seek is asked for and not yet flushed
    std::atomic<std::uint64_t> m_cDelivered{0};  // written by the one caller of m_onSample
};

}  // namespace mpegsplit
