#include "tools/CSampleWindow.h"

#include "parser/NalVideoFormats.h"
#include "tools/CUntimedEnd.h"

namespace {

constexpr LONGLONG MAX_BACKWARD_TICKS = TICKS_PER_SECOND / 2;
constexpr LONGLONG MAX_GAP_TICKS = TICKS_PER_SECOND;

// Where the first sync of the kind lies in the span; -1 when none.
LONG FindSync(const BYTE* p, LONG cb, FrameSync sync)
{
    for (LONG i = 0; i + 4 <= cb; ++i) {
        switch (sync) {
        case FrameSync::MpegAudio:
            // ISO/IEC 11172-3 header: sync, a layer, a bit rate and a sampling rate that are not reserved.
            if (p[i] == 0xFF && (p[i + 1] & 0xE0) == 0xE0 && (p[i + 1] & 0x06) != 0 && (p[i + 2] >> 4) != 15 &&
                ((p[i + 2] >> 2) & 3) != 3)
                return i;
            break;
        case FrameSync::Ac3:
            if (p[i] == 0x0B && p[i + 1] == 0x77)
                return i;
            break;
        default:
            return 0;
        }
    }
    return -1;
}

LONG FindSequenceHeader(const BYTE* p, LONG cb)
{
    for (LONG i = 0; i + 4 <= cb; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB3)
            return i;
    return -1;
}

}  // namespace

bool CSampleWindow::KeptSeconds(double* pFirst, double* pLast) const
{
    *pFirst = m_dFirstKept;
    *pLast = m_dLastKept;
    return m_bKept;
}

void CSampleWindow::SetStart(WindowStart start, LONGLONG llFromTicks, FrameSync sync, bool bWholePackets)
{
    m_start = start;
    m_llFromTicks = llFromTicks;
    m_sync = sync;
    m_bWholePackets = bWholePackets;
}

void CSampleWindow::SetEnd(LONGLONG llToTicks)
{
    m_bHasEnd = true;
    m_llToTicks = llToTicks;
}

bool CSampleWindow::Admit(const BYTE* p, LONG cb, bool bTime, REFERENCE_TIME rt, LONG* pcbSkip)
{
    *pcbSkip = 0;
    if (m_bEnded)
        return false;
    const bool bMapped = bTime && m_map.bValid;
    const LONGLONG ticks = bMapped ? m_map.ToTicks(rt, m_cTimed) : 0;
    if (bTime) {
        ++m_cTimed;
        m_rtLast = rt;
    }
    if (m_bHasEnd && bMapped && ticks >= m_llToTicks) {
        m_bEnded = true;
        return false;
    }
    // Untimed samples after a timed one belong to its access unit or follow
    // it closely, and end with the stream's own times; before any, only their
    // place in the file tells.
    if (m_bHasEnd && !bTime && m_cTimed == 0 && m_pUntimedEnd && m_pUntimedEnd->Reached(p, cb)) {
        m_bEnded = true;
        return false;
    }
    if (!m_bStarted) {
        if (m_start == WindowStart::SequenceHeader) {
            const LONG at = FindSequenceHeader(p, cb);
            if (at < 0)
                return false;
            *pcbSkip = m_bWholePackets ? 0 : at;
        } else if (m_start == WindowStart::H264Entry || m_start == WindowStart::HevcEntry) {
            // Samples known to come before the entry are passed over (a time of
            // 0 after a rebase may be a clamped one, so it tells nothing).
            if (bMapped && !(m_map.bZeroSpecial && rt == 0) && ticks + 1 < m_llFromTicks)
                return false;
            DWORD at = 0;
            const NalCodec codec = m_start == WindowStart::H264Entry ? NalCodec::H264 : NalCodec::Hevc;
            if (cb <= 0 || FindEntryAccessUnit(p, static_cast<DWORD>(cb), codec, false, &at) == EntryScan::None)
                return false;
            *pcbSkip = m_bWholePackets ? 0 : static_cast<LONG>(at);
        } else if (m_start == WindowStart::AtTime) {
            // One tick of slack: the splitter's times are truncated. A time of 0
            // after a rebase may be one the splitter clamped (a PTS before its
            // base), so it never starts the window.
            if (!bMapped || ticks + 1 < m_llFromTicks || (m_map.bZeroSpecial && rt == 0))
                return false;
            if (!m_bWholePackets && m_sync != FrameSync::None) {
                const LONG at = FindSync(p, cb, m_sync);
                if (at < 0)
                    return false;
                *pcbSkip = at;
            }
        }
        m_bStarted = true;
    }
    if (bMapped) {
        if (m_bHasLast) {
            const LONGLONG step = ticks - m_llLastTicks;
            if (step < -MAX_BACKWARD_TICKS || step > MAX_GAP_TICKS)
                ++m_cJumps;
        }
        m_bHasLast = true;
        m_llLastTicks = ticks;
        const double dSeconds = m_map.dStartSeconds + static_cast<double>(ticks) / static_cast<double>(TICKS_PER_SECOND);
        if (!m_bKept)
            m_dFirstKept = dSeconds;
        m_dLastKept = dSeconds;
        m_bKept = true;
    }
    return true;
}
