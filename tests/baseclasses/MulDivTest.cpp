/*
 * Checks three scaled-division functions against fixed expected results, using the limits of the
 * 32-bit and 64-bit types as extreme inputs. Two tests walk tables of cases and the last makes
 * direct calls. The 32-bit function rounds and reports failure as -1, while the 64-bit ones
 * truncate and clamp.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "baseclasses/MulDiv.h"
#include "winapi/Win32.h"

namespace {

constexpr INT kIntMax = std::numeric_limits<INT>::max();
constexpr INT kIntMin = std::numeric_limits<INT>::min();
constexpr LONGLONG kMax = std::numeric_limits<LONGLONG>::max();
// Negating kMin gives 2^63, one more than kMax, so even a division by 1 can overflow.
constexpr LONGLONG kMin = std::numeric_limits<LONGLONG>::min();

struct MulDivCase {
    INT number, numerator, denominator, expected;
};

TEST(MulDivTest, RoundsHalfAwayFromZeroAndFailsWithMinusOne)
{
    // An expected -1 need not mean failure: -2 * 1 / 3 is -0.67 and rounds to -1, the value a zero
    // denominator also gives.
    const MulDivCase cases[] = {
        {10, 10, 3, 33},
        {2, 1, 3, 1},
        {1, 1, 3, 0},
        {5, 1, 2, 3},
        {7, 1, 2, 4},
        {-5, 1, 2, -3},
        {5, -1, 2, -3},
        {5, 1, -2, -3},
        {-5, -1, -2, -3},
        {-2, 1, 3, -1},
        {0, 5, 7, 0},
        {1536, 24000, 48000, 768},
        // The product needs more than 32 bits, the result does not.
        {kIntMax, kIntMax, kIntMax, kIntMax},
        {kIntMin, 2, 2, kIntMin},
        {1, 1, 0, -1},
        {0, 0, 0, -1},
        {kIntMax, 2, 1, -1},
        {kIntMin, -1, 1, -1},
        {kIntMin, 2, 1, -1},
    };
    // A mismatch does not end the loop, so the printed operands tell which row failed.
    for (const MulDivCase& c : cases)
        EXPECT_EQ(MulDiv(c.number, c.numerator, c.denominator), c.expected)
            << c.number << " * " << c.numerator << " / " << c.denominator;
}

struct LlMulDivCase {
    LONGLONG a, b, c, d, expected;
};

TEST(MulDivTest, LlMulDivTruncatesWithWideProductAndSaturates)
{
    // The last row needs the range check after the offset: 2 * kMax - kMax is kMax, but clamping
    // the quotient first would give 0.
    const LlMulDivCase cases[] = {
        {10, 3, 4, 0, 7},
        {-10, 3, 4, 0, -7},
        {10, 3, -4, 0, -7},
        {-10, -3, -4, 0, -7},
        // The offset is added after the quotient is truncated.
        {10, 3, 4, 100, 107},
        {-10, 3, 4, -100, -107},
        // Products far past 64 bits.
        {LONGLONG{1} << 62, LONGLONG{1} << 40, LONGLONG{1} << 50, 0, LONGLONG{1} << 52},
        {kMax, kMax, kMax, 0, kMax},
        {kMin, kMin, kMin, 0, kMin},
        {kMin, 1, 1, 0, kMin},
        // 33-bit stream timestamp to 100 ns units.
        {8589934591LL, 10000000, 90000, 0, 954437176777LL},
        {-8589934591LL, 10000000, 90000, 0, -954437176777LL},
        // Overflow and a zero divisor saturate with the sign of the result.
        {kMax, 2, 1, 0, kMax},
        {kMax, -2, 1, 0, kMin},
        {kMin, -1, 1, 0, kMax},
        {kMax, 1, 1, 1, kMax},
        {kMin, 1, 1, -1, kMin},
        {5, 7, 0, 0, kMax},
        {-5, 7, 0, 0, kMin},
        // An offset that brings an out-of-range quotient back into range.
        {kMax, 2, 1, -kMax, kMax},
    };
    for (const LlMulDivCase& c : cases)
        EXPECT_EQ(llMulDiv(c.a, c.b, c.c, c.d), c.expected)
            << c.a << " * " << c.b << " / " << c.c << " + " << c.d;
}

TEST(MulDivTest, Int64x32Div32UsesWideProduct)
{
    EXPECT_EQ(Int64x32Div32(LONGLONG{1} << 40, 1000000, 3, 0), 366503875925333333LL);
    // The exact quotient ends in a third, so rounding down instead of toward zero would end in 334
    // here.
    EXPECT_EQ(Int64x32Div32(-(LONGLONG{1} << 40), 1000000, 3, 0), -366503875925333333LL);
    EXPECT_EQ(Int64x32Div32(kMax, 2, 1, 0), kMax);
    EXPECT_EQ(Int64x32Div32(7, 1, 0, 0), kMax);
}

}  // namespace
