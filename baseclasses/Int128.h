// 128-bit integers for the intermediate products of time and position arithmetic:
// Int128 and UInt128 are the compiler's own where it has them (64-bit targets),
// else the portable pair of 64-bit halves below, with the same two's-complement
// results for the operations used here (32-bit targets have no built-in one).
#pragma once

#include <cstdint>
#include <type_traits>

// The value is m_hi * 2^64 + m_lo, and arithmetic wraps modulo 2^128. Integers convert in
// implicitly, so mixed expressions compile; converting out can lose bits and needs a cast.
class PortableUInt128 {
public:
    constexpr PortableUInt128() = default;
    // As the built-in conversion: a negative value is sign-extended.
    template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    constexpr PortableUInt128(T v) : m_lo(static_cast<std::uint64_t>(v))
    {
        // A value of -1 sets both halves to all ones. Unsigned types skip this and keep the zero
        // that m_hi has by default.
        if constexpr (std::is_signed_v<T>)
            m_hi = v < 0 ? ~std::uint64_t{0} : 0;
    }
    static constexpr PortableUInt128 FromHalves(std::uint64_t hi, std::uint64_t lo)
    {
        PortableUInt128 r;
        r.m_hi = hi;
        r.m_lo = lo;
        return r;
    }

    // The low bits, as the built-in conversion truncates.
    template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    explicit constexpr operator T() const
    {
        return static_cast<T>(m_lo);
    }

    constexpr std::uint64_t High() const { return m_hi; }
    constexpr std::uint64_t Low() const { return m_lo; }

    friend constexpr PortableUInt128 operator+(PortableUInt128 a, PortableUInt128 b)
    {
        // An unsigned sum is smaller than its operand exactly when it wrapped, which gives the
        // carry: low halves 2^64 - 1 and 2 add to 1, so 1 goes into the high half.
        const std::uint64_t lo = a.m_lo + b.m_lo;
        return FromHalves(a.m_hi + b.m_hi + (lo < a.m_lo ? 1 : 0), lo);
    }
    friend constexpr PortableUInt128 operator-(PortableUInt128 a, PortableUInt128 b)
    {
        // A borrow is due when a's low half is the smaller one: for 2^64 minus 1 the halves (1, 0)
        // become (0, 2^64 - 1).
        return FromHalves(a.m_hi - b.m_hi - (a.m_lo < b.m_lo ? 1 : 0), a.m_lo - b.m_lo);
    }
    // Zero minus the value wraps to the two's complement, which PortableInt128 relies on for its
    // signs.
    constexpr PortableUInt128 operator-() const { return PortableUInt128{} - *this; }
    friend constexpr PortableUInt128 operator*(PortableUInt128 a, PortableUInt128 b)
    {
        PortableUInt128 r = Multiply64(a.m_lo, b.m_lo);
        // The cross products carry the weight 2^64, so only their low 64 bits matter and they go
        // straight into the high half. The product of the two high halves weighs 2^128 and drops
        // out entirely.
        r.m_hi += a.m_lo * b.m_hi + a.m_hi * b.m_lo;
        return r;
    }
    // Division by zero is undefined, as for the built-in type.
    friend constexpr PortableUInt128 operator/(PortableUInt128 a, PortableUInt128 b)
    {
        PortableUInt128 q;
        PortableUInt128 r;
        DivMod(a, b, &q, &r);
        return q;
    }
    friend constexpr PortableUInt128 operator%(PortableUInt128 a, PortableUInt128 b)
    {
        PortableUInt128 q;
        PortableUInt128 r;
        DivMod(a, b, &q, &r);
        return r;
    }
    PortableUInt128& operator+=(PortableUInt128 b) { return *this = *this + b; }
    PortableUInt128& operator-=(PortableUInt128 b) { return *this = *this - b; }

    friend constexpr bool operator==(PortableUInt128 a, PortableUInt128 b) { return a.m_hi == b.m_hi && a.m_lo == b.m_lo; }
    friend constexpr bool operator!=(PortableUInt128 a, PortableUInt128 b) { return !(a == b); }
    friend constexpr bool operator<(PortableUInt128 a, PortableUInt128 b)
    {
        // The low halves decide only when the high halves are equal.
        return a.m_hi != b.m_hi ? a.m_hi < b.m_hi : a.m_lo < b.m_lo;
    }
    friend constexpr bool operator>(PortableUInt128 a, PortableUInt128 b) { return b < a; }
    friend constexpr bool operator<=(PortableUInt128 a, PortableUInt128 b) { return !(b < a); }
    friend constexpr bool operator>=(PortableUInt128 a, PortableUInt128 b) { return !(a < b); }

private:
    // The full product of two 64-bit values, from 32-bit pieces.
    static constexpr PortableUInt128 Multiply64(std::uint64_t a, std::uint64_t b)
    {
        const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
        const std::uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
        const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        // Adds up the column of bits 32 to 63. Each of the three terms is below 2^32, so the sum
        // cannot overflow, and its upper part is the carry into the high half. For a = b = 2^32 +
        // 1 all four partial products are 1, mid is 2, and the result is high 1, low 2^33 + 1.
        const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
        return FromHalves(p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu));
    }
    // Quotient and remainder: 64-bit division when both fit, else bit by bit.
    static constexpr void DivMod(PortableUInt128 n, PortableUInt128 d, PortableUInt128* q, PortableUInt128* r)
    {
        if (n.m_hi == 0 && d.m_hi == 0) {
            *q = PortableUInt128(n.m_lo / d.m_lo);
            *r = PortableUInt128(n.m_lo % d.m_lo);
            return;
        }
        PortableUInt128 quotient;
        PortableUInt128 rest;
        // Long division in binary, from the top bit down: shift the next bit of n into rest, and
        // where d fits, subtract it and set that quotient bit. For n = 2^64 and d = 3, rest runs
        // 1, 2, then 4, which sets bit 62 and leaves 1; the pattern repeats down to bit 0, giving
        // quotient 0x5555555555555555 and remainder 1.
        for (int i = 127; i >= 0; --i) {
            const std::uint64_t bit = i >= 64 ? (n.m_hi >> (i - 64)) & 1 : (n.m_lo >> i) & 1;
            // Rest never exceeds the number formed by the bits taken so far, so it is below 2^127
            // before the last of the 128 shifts, and no shift pushes a bit out.
            rest = FromHalves((rest.m_hi << 1) | (rest.m_lo >> 63), (rest.m_lo << 1) | bit);
            if (rest >= d) {
                rest -= d;
                if (i >= 64)
                    quotient.m_hi |= std::uint64_t{1} << (i - 64);
                else
                    quotient.m_lo |= std::uint64_t{1} << i;
            }
        }
        *q = quotient;
        *r = rest;
    }

    // The zero defaults matter: DivMod starts its quotient and rest from them.
    std::uint64_t m_lo = 0;
    std::uint64_t m_hi = 0;
};

// The same 128 bits read as two's complement. Addition, subtraction and multiplication pass
// straight to the unsigned type; only division, remainder and ordering have to look at the sign.
class PortableInt128 {
public:
    constexpr PortableInt128() = default;
    // Sign extension happens in the PortableUInt128 constructor, which still sees the original
    // type T.
    template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    constexpr PortableInt128(T v) : m_bits(v)
    {
    }
    explicit constexpr PortableInt128(PortableUInt128 bits) : m_bits(bits) {}

    explicit constexpr operator PortableUInt128() const { return m_bits; }
    template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    explicit constexpr operator T() const
    {
        return static_cast<T>(m_bits);
    }

    friend constexpr PortableInt128 operator+(PortableInt128 a, PortableInt128 b) { return PortableInt128(a.m_bits + b.m_bits); }
    friend constexpr PortableInt128 operator-(PortableInt128 a, PortableInt128 b) { return PortableInt128(a.m_bits - b.m_bits); }
    constexpr PortableInt128 operator-() const { return PortableInt128(-m_bits); }
    // The low 128 bits of the product are the same signed or not.
    friend constexpr PortableInt128 operator*(PortableInt128 a, PortableInt128 b) { return PortableInt128(a.m_bits * b.m_bits); }
    // Truncating toward zero, as the built-in division.
    friend constexpr PortableInt128 operator/(PortableInt128 a, PortableInt128 b)
    {
        // Divides the magnitudes and then sets the sign: -7 / 2 gives 7 / 2 = 3, and as the signs
        // differ, -3.
        const PortableUInt128 q = a.Magnitude() / b.Magnitude();
        return PortableInt128(a.Negative() != b.Negative() ? -q : q);
    }
    friend constexpr PortableInt128 operator%(PortableInt128 a, PortableInt128 b)
    {
        // The remainder takes the sign of the dividend alone: -7 % 2 is -1 and 7 % -2 is 1. That
        // keeps a equal to (a / b) * b + a % b.
        const PortableUInt128 r = a.Magnitude() % b.Magnitude();
        return PortableInt128(a.Negative() ? -r : r);
    }
    PortableInt128& operator+=(PortableInt128 b) { return *this = *this + b; }
    PortableInt128& operator-=(PortableInt128 b) { return *this = *this - b; }

    friend constexpr bool operator==(PortableInt128 a, PortableInt128 b) { return a.m_bits == b.m_bits; }
    friend constexpr bool operator!=(PortableInt128 a, PortableInt128 b) { return a.m_bits != b.m_bits; }
    friend constexpr bool operator<(PortableInt128 a, PortableInt128 b)
    {
        // Only the high halves compare as signed, since they hold the sign bit. The low halves
        // stay unsigned even for negative values: -2 and -1 share the high half -1, and 2^64 - 2
        // is below 2^64 - 1.
        const auto ah = static_cast<std::int64_t>(a.m_bits.High());
        const auto bh = static_cast<std::int64_t>(b.m_bits.High());
        return ah != bh ? ah < bh : a.m_bits.Low() < b.m_bits.Low();
    }
    friend constexpr bool operator>(PortableInt128 a, PortableInt128 b) { return b < a; }
    friend constexpr bool operator<=(PortableInt128 a, PortableInt128 b) { return !(b < a); }
    friend constexpr bool operator>=(PortableInt128 a, PortableInt128 b) { return !(a < b); }

private:
    constexpr bool Negative() const { return static_cast<std::int64_t>(m_bits.High()) < 0; }
    // The lowest value, -2^127, negates to the same bits, but read as unsigned they are 2^127, the
    // right magnitude. This is why the result is the unsigned type.
    constexpr PortableUInt128 Magnitude() const { return Negative() ? -m_bits : m_bits; }

    PortableUInt128 m_bits;
};

#if defined(__SIZEOF_INT128__)
using Int128 = __int128;
using UInt128 = unsigned __int128;
#else
using Int128 = PortableInt128;
using UInt128 = PortableUInt128;
#endif
