// The base classes' 64-bit multiply-divide helpers, computed on magnitudes so that
// no intermediate product overflows and every sign case is defined.
#include "baseclasses/MulDiv.h"

#include <cstdint>
#include <limits>

#include "baseclasses/Int128.h"

namespace {

using u128 = UInt128;
using i128 = Int128;

constexpr std::uint64_t Magnitude(std::int64_t v)
{
    // Negating in unsigned arithmetic is defined for INT64_MIN as well.
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

constexpr LONGLONG kLongLongMax = std::numeric_limits<LONGLONG>::max();
constexpr LONGLONG kLongLongMin = std::numeric_limits<LONGLONG>::min();

// a × b / c truncated toward zero, then + d, saturating on overflow and for c = 0.
LONGLONG MulDivAdd(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG d)
{
    const bool negative = ((a < 0) != (b < 0)) != (c < 0);
    if (c == 0)
        return negative ? kLongLongMin : kLongLongMax;
    // |a| × |b| < 2^126, so the product, the quotient and the sum all fit in 128 bits.
    const u128 quotient = static_cast<u128>(Magnitude(a)) * Magnitude(b) / Magnitude(c);
    const i128 signedQuotient = negative ? -static_cast<i128>(quotient) : static_cast<i128>(quotient);
    const i128 sum = signedQuotient + d;
    if (sum > kLongLongMax)
        return kLongLongMax;
    if (sum < kLongLongMin)
        return kLongLongMin;
    return static_cast<LONGLONG>(sum);
}

}  // namespace

LONGLONG llMulDiv(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG d)
{
    return MulDivAdd(a, b, c, d);
}

LONGLONG Int64x32Div32(LONGLONG a, LONG b, LONG c, LONG d)
{
    return MulDivAdd(a, b, c, d);
}
