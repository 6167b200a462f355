/*
 * Places 33-bit PTS values on one continuous 64-bit line and converts ticks to 100 ns units;
 * Extend changes the last time and wrap count, so call order matters.
 */
#include "parser/CPtsUnwrapper.h"

#include <limits>

#include "baseclasses/Int128.h"

// The extra 1 leaves room for the PTS itself, which is below 2^33.
static_assert((ULONGLONG{CPtsUnwrapper::MAX_WRAP_COUNT} + 1) << 33 <=
                  static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max()),
              "an extended PTS must stay a positive 64-bit value");

REFERENCE_TIME TicksToTime(LONGLONG llTicks)
{
    const bool bNegative = llTicks < 0;
    // Negating as unsigned keeps the most negative input defined.
    const ULONGLONG llMagnitude = bNegative ? 0 - static_cast<ULONGLONG>(llTicks) : static_cast<ULONGLONG>(llTicks);
    // Multiplying first keeps the fraction: 1 tick gives 111, not 0.
    UInt128 quotient = UInt128{llMagnitude} * UInt128{UNITS} / UInt128{90000};
    constexpr UInt128 MAX_MAGNITUDE = static_cast<UInt128>(std::numeric_limits<REFERENCE_TIME>::max());
    if (quotient > MAX_MAGNITUDE)
        quotient = MAX_MAGNITUDE;
    const REFERENCE_TIME rtMagnitude = static_cast<REFERENCE_TIME>(quotient);
    return bNegative ? -rtMagnitude : rtMagnitude;
}

ULONGLONG CPtsUnwrapper::Extend(ULONGLONG llPts)
{
    // Last 0x1FFFFFFF0, then 0x10: far below -WRAP_WINDOW, so a first wrap yields 0x200000010.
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
    // With no wraps counted, a late packet has llWraps -1, and the unsigned shift subtracts 2^33
    // modulo 2^64.
    return llPts + (static_cast<ULONGLONG>(llWraps) << 33);
}
