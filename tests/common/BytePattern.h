// A byte pattern whose every run of 15 bytes or more tells its own position in
// the stream, so that a double (source, parser, sink) can check each byte it
// sees: 8-byte groups, group n holding n × kMix little-endian.
#pragma once

#include "winapi/WinTypes.h"

namespace testkit {

constexpr ULONGLONG kMix = 0x9E3779B97F4A7C15ull;

inline ULONGLONG MixInverse()
{
    ULONGLONG x = kMix;  // Newton's iteration for the inverse modulo 2^64
    for (int i = 0; i < 6; ++i)
        x *= 2 - kMix * x;
    return x;
}

inline BYTE PatternByte(LONGLONG pos)
{
    const ULONGLONG v = static_cast<ULONGLONG>(pos / 8) * kMix;
    return static_cast<BYTE>(v >> (8 * (pos % 8)));
}

inline void FillPattern(BYTE* p, LONGLONG pos, LONG cb)
{
    for (LONG i = 0; i < cb; ++i)
        p[i] = PatternByte(pos + i);
}

constexpr LONGLONG kNeedMore = -2;
constexpr LONGLONG kNotPattern = -1;

// The stream position of the run at p, kNeedMore for fewer than 15 bytes, or
// kNotPattern.
inline LONGLONG LocatePattern(const BYTE* p, LONG cb)
{
    if (cb < 15)
        return kNeedMore;
    static const ULONGLONG inv = MixInverse();
    for (LONG phase = 0; phase < 8; ++phase) {
        ULONGLONG v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | p[phase + i];
        const ULONGLONG group = v * inv;
        if (group > (1ull << 37))
            continue;
        const LONGLONG pos = static_cast<LONGLONG>(group) * 8 - phase;
        if (pos < 0)
            continue;
        bool ok = true;
        for (LONG i = 0; i < cb && i < 32 && ok; ++i)
            ok = p[i] == PatternByte(pos + i);
        if (ok)
            return pos;
    }
    return kNotPattern;
}

}  // namespace testkit
