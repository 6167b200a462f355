// Multiply-divide helpers computed on magnitudes, so that no intermediate product
// overflows and every sign case is defined.
#include <cstdint>
#include <limits>

#include "winapi/Win32.h"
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

// kernel32 has its own on Windows.
#if !defined(_WIN32)
INT MulDiv(INT nNumber, INT nNumerator, INT nDenominator)
{
    if (nDenominator == 0)
        return -1;
    const bool negative = ((nNumber < 0) != (nNumerator < 0)) != (nDenominator < 0);
    const std::uint64_t product = Magnitude(nNumber) * Magnitude(nNumerator);  // < 2^63
    const std::uint64_t divisor = Magnitude(nDenominator);
    // Half away from zero: add half the divisor to the magnitude before dividing.
    const std::uint64_t quotient = (product + divisor / 2) / divisor;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : std::numeric_limits<INT>::max();
    if (quotient > limit)
        return -1;
    if (negative)
        return quotient == limit ? std::numeric_limits<INT>::min() : -static_cast<INT>(quotient);
    return static_cast<INT>(quotient);
}
#endif  // !_WIN32

LONGLONG llMulDiv(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG d)
{
    return MulDivAdd(a, b, c, d);
}

LONGLONG Int64x32Div32(LONGLONG a, LONG b, LONG c, LONG d)
{
    return MulDivAdd(a, b, c, d);
}
