// kernel32's MulDiv, computed on magnitudes in 64 bits, so that no intermediate
// product overflows and every sign case is defined.
#include <cstdint>
#include <limits>

#include "winapi/Win32.h"

namespace {

constexpr std::uint64_t Magnitude(std::int32_t v)
{
    // Negating in unsigned arithmetic is defined for INT32_MIN as well.
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

}  // namespace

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
