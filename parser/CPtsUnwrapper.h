// The 90 kHz presentation clock of ISO/IEC 11172-1 and ISO/IEC 13818-1: 33-bit
// presentation times extended across their 2^33 wraps, and ticks of that clock
// in 100 ns units. Both stream parsers time their samples with these.
#pragma once

#include "winapi/WinTypes.h"

// 90 kHz ticks in 100 ns units: a 128-bit product, truncated toward zero, held
// at ±REFERENCE_TIME's largest magnitude beyond it.
REFERENCE_TIME TicksToTime(LONGLONG llTicks);

// Follows one clock's presentation times in delivery order. Each time is judged
// against the last one taken: a step back of more than WRAP_WINDOW is a wrap of
// the 33-bit counter; a step forward of more than WRAP_WINDOW is a late packet
// stamped before the last wrap counted, which neither counts nor moves the last
// time. All arithmetic is modulo 2^64, so a PTS field read as all ones (a bad
// marker bit) extends like any other value without undefined behaviour.
class CPtsUnwrapper {
public:
    // 2^26 ticks, about 745.65 s either way.
    static constexpr LONGLONG WRAP_WINDOW = 0x4000000;
    // Keeps PTS + wraps × 2^33 within 64 bits whatever the input.
    static constexpr LONG MAX_WRAP_COUNT = LONG{1} << 29;

    // llPts becomes the base (relative time 0) and the last time; no wraps.
    void Rebase(ULONGLONG llPts)
    {
        m_llBase = llPts;
        RestartWraps(llPts);
    }
    // Wraps are counted again from none, against llLast; the base stays.
    void RestartWraps(ULONGLONG llLast)
    {
        m_llLast = llLast;
        m_lWraps = 0;
    }
    // The next time is judged against llPts; the wrap count stays.
    void SetLast(ULONGLONG llPts) { m_llLast = llPts; }

    ULONGLONG Base() const { return m_llBase; }

    // llPts extended by the wraps counted, less the base.
    LONGLONG Relative(ULONGLONG llPts) { return static_cast<LONGLONG>(Extend(llPts) - m_llBase); }
    // llPts + wraps × 2^33 (modulo 2^64).
    ULONGLONG Extend(ULONGLONG llPts);

private:
    ULONGLONG m_llBase = 0;
    ULONGLONG m_llLast = 0;
    LONG m_lWraps = 0;
};
