// MD5 (RFC 1321) of byte streams, to compare what the splitter delivered with
// the digests of FFmpeg's own extraction.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Bytes of any split gather in a 64-byte block, and each full block is folded into four 32-bit
// state words; finishing appends the padding through the same path. One object serves one message,
// as padding changes the state and nothing resets it.
class CMd5 {
public:
    // Tops up the block and transforms it as soon as it is full, so between calls m_cbBlock stays
    // in 0 to 63. From an empty block, 70 bytes cause one Transform and leave 6 waiting. With cb 0
    // the data pointer is not read.
    void Update(const void* pData, std::size_t cb)
    {
        const auto* p = static_cast<const std::uint8_t*>(pData);
        m_cbTotal += cb;
        while (cb > 0) {
            const std::size_t n = std::min(cb, sizeof(m_block) - m_cbBlock);
            std::memcpy(m_block + m_cbBlock, p, n);
            m_cbBlock += n;
            p += n;
            cb -= n;
            if (m_cbBlock == sizeof(m_block)) {
                Transform(m_block);
                m_cbBlock = 0;
            }
        }
    }

    // Lower-case hex digest; the object is spent afterwards.
    std::string HexDigest()
    {
        // Taken before the padding, because Update adds the padding bytes to m_cbTotal as well.
        const std::uint64_t bits = m_cbTotal * 8;
        const std::uint8_t pad = 0x80;
        Update(&pad, 1);
        const std::uint8_t zero = 0;
        // Stops with 8 bytes free for the length. A 3-byte message stands at 4 after the 0x80 byte
        // and takes 52 zeros; a 56-byte one stands at 57, so 7 zeros complete that block and 56
        // more fill the next.
        while (m_cbBlock != 56)
            Update(&zero, 1);
        std::uint8_t length[8];
        for (int i = 0; i < 8; ++i)
            length[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        // These 8 bytes, low byte first, bring the block to exactly 64, which triggers the last
        // Transform before m_state is read.
        Update(length, 8);
        static const char HEX[] = "0123456789abcdef";
        std::string out;
        for (std::uint32_t word : m_state)
            for (int i = 0; i < 4; ++i) {
                // Each word goes out low byte first and each byte high digit first: 0x67452301
                // would print as 01234567.
                const std::uint8_t b = static_cast<std::uint8_t>(word >> (8 * i));
                out += HEX[b >> 4];
                out += HEX[b & 15];
            }
        return out;
    }

    static std::string Of(const void* pData, std::size_t cb)
    {
        CMd5 md5;
        md5.Update(pData, cb);
        return md5.HexDigest();
    }

private:
    // Valid for c from 1 to 31, since a shift by 32 is undefined; SHIFTS holds 4 to 23.
    static std::uint32_t Rotl(std::uint32_t x, int c) { return x << c | x >> (32 - c); }

    void Transform(const std::uint8_t* block)
    {
        static constexpr int SHIFTS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        static constexpr std::uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        std::uint32_t m[16];
        // Assembled byte by byte, so the result depends neither on the host's byte order nor on
        // the block's alignment.
        for (int i = 0; i < 16; ++i)
            m[i] = std::uint32_t{block[4 * i]} | std::uint32_t{block[4 * i + 1]} << 8 |
                   std::uint32_t{block[4 * i + 2]} << 16 | std::uint32_t{block[4 * i + 3]} << 24;
        std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                // Each group of 16 rounds visits all 16 words in another order: here i = 16, 17,
                // 18 give 1, 6, 11.
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // Computed before the variables shift along, as it needs the old values of all four.
            const std::uint32_t next = b + Rotl(a + f + K[i] + m[g], SHIFTS[i]);
            a = d;
            d = c;
            c = b;
            b = next;
        }
        m_state[0] += a;
        m_state[1] += b;
        m_state[2] += c;
        m_state[3] += d;
    }

    std::array<std::uint32_t, 4> m_state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::uint8_t m_block[64] = {};
    std::size_t m_cbBlock = 0;
    std::uint64_t m_cbTotal = 0;
};
