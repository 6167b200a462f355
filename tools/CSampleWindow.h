// CSampleWindow: which samples of one pin a run keeps, and the stream's own time
// of each. After a seek a pin's output starts at a point a decoder can start
// from (video at its sequence header, audio at its first frame at or after the
// video's start) and, with an end time, stops before the first sample at or past
// it; whatever is kept is a suffix (then a prefix) of the full run's bytes, cut
// only at a packet boundary when whole packets are written. A sample without a
// time before the stream's first timed one (video muxed without times, a
// stream's untimed head) cannot be judged by its time: it ends at the end
// position in the file (CUntimedEnd). It also counts real jumps of the sample
// times. Not thread-safe: its sink calls it under its lock.
#pragma once

#include <memory>

#include "analysis/SampleTimeMap.h"
#include "winapi/WinTypes.h"

class CUntimedEnd;

enum class WindowStart {
    Everything,      // no seek
    SequenceHeader,  // video: from the first sequence header
    H264Entry,       // H.264 / HEVC video: from the first access unit a decoder
    HevcEntry,       // can start at, not before the entry's time
    AtTime,          // from the first timed sample at or after a time
};

// The frame sync an audio sample is cut to at the start (payload only).
enum class FrameSync { None, MpegAudio, Ac3 };

class CSampleWindow {
public:
    void SetMap(const SampleTimeMap& map) { m_map = map; }
    const SampleTimeMap& Map() const { return m_map; }
    void SetStart(WindowStart start, LONGLONG llFromTicks, FrameSync sync, bool bWholePackets);
    void SetEnd(LONGLONG llToTicks);
    // With an end time: where the samples without a time end (shared by the
    // windows of one run).
    void SetUntimedEnd(std::shared_ptr<CUntimedEnd> pEnd) { m_pUntimedEnd = std::move(pEnd); }

    // Whether a sample is kept; when it is, *pcbSkip bytes are cut from its head.
    bool Admit(const BYTE* p, LONG cb, bool bTime, REFERENCE_TIME rt, LONG* pcbSkip);
    // The stream's own seconds of the last sample passed to Admit.
    double LastSeconds() const { return m_map.ToSeconds(m_rtLast, m_cTimed ? m_cTimed - 1 : 0); }
    // The stream's seconds of the first and last kept timed samples; false when none.
    bool KeptSeconds(double* pFirst, double* pLast) const;
    // An end time was met: nothing more is kept.
    bool Ended() const { return m_bEnded; }
    // Backward steps over half a second (beyond B-picture reordering) and gaps
    // over one second between kept timed samples.
    ULONGLONG PtsJumps() const { return m_cJumps; }

private:
    SampleTimeMap m_map;
    WindowStart m_start = WindowStart::Everything;
    LONGLONG m_llFromTicks = 0;
    FrameSync m_sync = FrameSync::None;
    bool m_bWholePackets = false;
    bool m_bHasEnd = false;
    LONGLONG m_llToTicks = 0;
    std::shared_ptr<CUntimedEnd> m_pUntimedEnd;
    bool m_bStarted = false;
    bool m_bEnded = false;
    bool m_bHasLast = false;
    LONGLONG m_llLastTicks = 0;
    ULONGLONG m_cJumps = 0;
    ULONGLONG m_cTimed = 0;        // timed samples passed to Admit
    REFERENCE_TIME m_rtLast = 0;
    bool m_bKept = false;
    double m_dFirstKept = 0.0;
    double m_dLastKept = 0.0;
};
