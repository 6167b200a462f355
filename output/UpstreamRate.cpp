#include "output/UpstreamRate.h"

#include <cmath>

namespace {

// 2^63: the first double that no signed 64-bit integer can hold.
constexpr double kInt64Limit = 9223372036854775808.0;

// True when the truncation of d toward zero is a signed 64-bit value.
bool FitsInt64(double d)
{
    return std::isfinite(d) && d > -kInt64Limit && d < kInt64Limit;
}

}  // namespace

double UsableByteRate(double dByteRate)
{
    if (!FitsInt64(dByteRate) || dByteRate < 0.0)
        return 0.0;
    return dByteRate;
}

LONGLONG ByteRateToInteger(double dByteRate)
{
    return static_cast<LONGLONG>(UsableByteRate(dByteRate));
}

LONGLONG ScaleByClockRate(LONGLONG llElapsed, double dRate)
{
    if (!std::isfinite(dRate) || dRate < 0.0)
        return llElapsed;
    const double dScaled = dRate * static_cast<double>(llElapsed);
    if (!FitsInt64(dScaled))
        return llElapsed;
    // Below 2^63 every double is an integer once it is past 2^52, so rounding
    // cannot leave the range.
    return static_cast<LONGLONG>(std::round(dScaled));
}
