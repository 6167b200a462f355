// The 90 kHz presentation clock of ISO/IEC 11172-1 and ISO/IEC 13818-1: 33-bit
// presentation times extended across their 2^33 wraps, and ticks of that clock
// in 100 ns units. Both stream parsers time their samples with these.
#pragma once

#include <limits>

#include "baseclasses/Int128.h"
#include "winapi/WinTypes.h"

// 90 kHz ticks in 100 ns units: a 128-bit product, truncated toward zero, held
// at ±REFERENCE_TIME's largest magnitude beyond it. Inline: it times every packet.
inline REFERENCE_TIME TicksToTime(LONGLONG llTicks)
{
    const bool bNegative = llTicks < 0;
    const ULONGLONG llMagnitude = bNegative ? 0 - static_cast<ULONGLONG>(llTicks) : static_cast<ULONGLONG>(llTicks);
    UInt128 quotient = UInt128{llMagnitude} * UInt128{UNITS} / UInt128{90000};
    constexpr UInt128 MAX_MAGNITUDE = static_cast<UInt128>(std::numeric_limits<REFERENCE_TIME>::max());
    if (quotient > MAX_MAGNITUDE)
        quotient = MAX_MAGNITUDE;
    const REFERENCE_TIME rtMagnitude = static_cast<REFERENCE_TIME>(quotient);
    return bNegative ? -rtMagnitude : rtMagnitude;
}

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
    // llPts + wraps × 2^33 (modulo 2^64). Inline: it runs for every packet.
    ULONGLONG Extend(ULONGLONG llPts)
    {
        const LONGLONG llDiff = static_cast<LONGLONG>(llPts - m_llLast);
        LONGLONG llWraps = m_lWraps;
        if (llDiff < -WRAP_WINDOW) {
            if (m_lWraps < MAX_WRAP_COUNT)
                ++m_lWraps;
            llWraps = m_lWraps;
            m_llLast = llPts;
        } else if (llDiff < WRAP_WINDOW) {
            m_llLast = llPts;
        } else {
            // A late packet stamped before a wrap that has already been counted.
            llWraps = LONGLONG{m_lWraps} - 1;
        }
        return llPts + (static_cast<ULONGLONG>(llWraps) << 33);
    }

private:
    ULONGLONG m_llBase = 0;
    ULONGLONG m_llLast = 0;
    LONG m_lWraps = 0;
};

static_assert((ULONGLONG{CPtsUnwrapper::MAX_WRAP_COUNT} + 1) << 33 <=
                  static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max()),
              "an extended PTS must stay a positive 64-bit value");
