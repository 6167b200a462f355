/*
 * Runs the same arithmetic on the portable type and on __int128 and expects equal results, for
 * every triple drawn from a list of small and extreme 64-bit values. A separate test takes the
 * unsigned type to a product that needs all 128 bits.
 */
#include "baseclasses/Int128.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

// The portable 128-bit pair (what 32-bit builds use) against the compiler's own.
namespace {

using Builtin = __int128;
using UBuiltin = unsigned __int128;

Builtin FromPortable(PortableInt128 v)
{
    // Going through the unsigned type keeps the bit pattern of negative values: -1 has all ones in
    // both halves and comes back as -1.
    const auto bits = static_cast<PortableUInt128>(v);
    return static_cast<Builtin>((static_cast<UBuiltin>(bits.High()) << 64) | bits.Low());
}

const std::vector<std::int64_t> kValues = {
    0, 1, -1, 2, -2, 7, 90000, 10000000, -10000000, 0x7FFFFFFF, -0x80000000LL, 0x1FFFFFFFFLL,
    0x123456789ABCDEFLL, -0x123456789ABCDEFLL, std::numeric_limits<std::int64_t>::max(),
    std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max() - 1,
};

TEST(PortableInt128, ProductsQuotientsAndComparisonsMatchTheBuiltInType)
{
    for (std::int64_t a : kValues) {
        for (std::int64_t b : kValues) {
            for (std::int64_t c : kValues) {
                SCOPED_TRACE(testing::Message() << a << " " << b << " " << c);
                const PortableInt128 pa(a), pb(b), pc(c);
                // No step can overflow: the largest product, the minimum squared, is 2^126, and
                // adding or subtracting a 64-bit value stays below 2^127.
                const Builtin ba = a, bb = b, bc = c;
                const PortableInt128 product = pa * pb;
                ASSERT_EQ(FromPortable(product), ba * bb);
                ASSERT_EQ(FromPortable(product + pc), ba * bb + bc);
                ASSERT_EQ(FromPortable(product - pc), ba * bb - bc);
                ASSERT_EQ(product < pc, ba * bb < bc);
                ASSERT_EQ(product == pc, ba * bb == bc);
                // Division by zero is undefined for the built-in type.
                if (c != 0) {
                    ASSERT_EQ(FromPortable(product / pc), ba * bb / bc);
                    ASSERT_EQ(FromPortable(product % pc), ba * bb % bc);
                }
                // Narrowing keeps the low 64 bits, even when the product does not fit.
                ASSERT_EQ(static_cast<std::int64_t>(product), static_cast<std::int64_t>(ba * bb));
            }
        }
    }
}

TEST(PortableInt128, UnsignedQuotientOfAFullWidthProduct)
{
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    const PortableUInt128 product = PortableUInt128(big) * PortableUInt128(big);
    // The square of 2^64 - 1 is 2^128 - 2^65 + 1, so High is 2^64 - 2 and Low is 1.
    const UBuiltin expected = static_cast<UBuiltin>(big) * big;
    EXPECT_EQ(product.High(), static_cast<std::uint64_t>(expected >> 64));
    EXPECT_EQ(product.Low(), static_cast<std::uint64_t>(expected));
    const PortableUInt128 q = product / PortableUInt128(90000);
    EXPECT_EQ((static_cast<UBuiltin>(q.High()) << 64) | q.Low(), expected / 90000);
    EXPECT_TRUE(PortableUInt128(-1) > PortableUInt128(big));  // sign-extended, as the built-in
}

}  // namespace
