#include "analysis/KeyFrame.h"

#include <algorithm>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parser/NalVideoFormats.h"

namespace {

// ISO/IEC 13818-2 6.2.2.1 / 6.2.2.6 / 6.2.3: sequence_header_code 0xB3,
// group_start_code 0xB8, picture_start_code 0x00 followed by the 10-bit
// temporal_reference and the 3-bit picture_coding_type (1: I). p[i] starts a
// prefix 00 00 01 and i + 4 <= cb.
bool IsMpegVideoEntryAt(const BYTE* p, std::size_t i, std::size_t cb)
{
    const BYTE code = p[i + 3];
    if (code == 0xB3 || code == 0xB8)
        return true;
    return code == 0x00 && i + 6 <= cb && ((p[i + 5] >> 3) & 0x07) == 1;
}

// Every packet of a video stream is scanned, most of them to their end: the
// prefixes are found sixteen positions at a time where SSE2 is there, else at
// every third byte where the byte rules out a prefix (a byte above 01 at i + 2
// rules out one at i, i + 1 and i + 2).
bool HoldsMpegVideoEntry(const BYTE* p, std::size_t cb)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    // The three loads of a round read p[i] to p[i + 17]; a prefix found at
    // i + 15 needs its code byte at i + 18.
    for (; i + 19 <= cb; i += 16) {
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
        const __m128i prefix =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, zero), _mm_cmpeq_epi8(b1, zero)), _mm_cmpeq_epi8(b2, one));
        for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(prefix)); mask != 0; mask &= mask - 1)
            if (IsMpegVideoEntryAt(p, i + static_cast<std::size_t>(__builtin_ctz(mask)), cb))
                return true;
    }
#endif
    while (i + 4 <= cb) {
        const BYTE b = p[i + 2];
        if (b > 0x01) {
            i += 3;
        } else if (b == 0x00) {
            ++i;  // a prefix may start at i + 1 or i + 2
        } else {
            if (p[i] == 0 && p[i + 1] == 0 && IsMpegVideoEntryAt(p, i, cb))
                return true;
            i += 3;  // the 01 at i + 2 ends any prefix before i + 3
        }
    }
    return false;
}

bool HoldsNalEntry(NalCodec codec, const BYTE* p, std::size_t cb)
{
    const DWORD dw = static_cast<DWORD>(std::min<std::size_t>(cb, std::numeric_limits<DWORD>::max()));
    DWORD dwOffset = 0;
    // Undecided: an access unit opens with its parameter sets and its first
    // slice lies in a later packet (a long SEI before it); as FFmpeg does, the
    // packet that opens the entry is the key frame.
    if (FindEntryAccessUnit(p, dw, codec, false, &dwOffset) != EntryScan::None)
        return true;
    // A picture that opens as an entry without its parameter sets repeated.
    const int type = FirstPictureType(p, dw, codec);
    return codec == NalCodec::H264 ? type == 5 : type >= 16 && type <= 23;
}

}  // namespace

bool HoldsKeyFrame(KeyFrameRule rule, const BYTE* p, std::size_t cb)
{
    if (!p)
        return rule == KeyFrameRule::Always;
    switch (rule) {
    case KeyFrameRule::Always:
        return true;
    case KeyFrameRule::MpegVideo:
        return HoldsMpegVideoEntry(p, cb);
    case KeyFrameRule::H264:
        return HoldsNalEntry(NalCodec::H264, p, cb);
    case KeyFrameRule::Hevc:
        return HoldsNalEntry(NalCodec::Hevc, p, cb);
    default:
        return false;
    }
}

std::size_t EntryStart(KeyFrameRule rule, const BYTE* p, std::size_t cb)
{
    if (!p)
        return cb;
    if (rule == KeyFrameRule::MpegVideo) {
        for (std::size_t i = 0; i + 4 <= cb; ++i)
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB3)
                return i;
        return cb;
    }
    if (rule != KeyFrameRule::H264 && rule != KeyFrameRule::Hevc)
        return cb;
    const DWORD dw = static_cast<DWORD>(std::min<std::size_t>(cb, std::numeric_limits<DWORD>::max()));
    DWORD dwOffset = 0;
    if (FindEntryAccessUnit(p, dw, rule == KeyFrameRule::H264 ? NalCodec::H264 : NalCodec::Hevc, false, &dwOffset) ==
        EntryScan::None)
        return cb;
    return dwOffset;
}
