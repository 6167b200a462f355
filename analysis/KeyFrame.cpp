#include "analysis/KeyFrame.h"

#include <algorithm>
#include <limits>

#include "parser/NalVideoFormats.h"

namespace {

// ISO/IEC 13818-2 6.2.2.1 / 6.2.2.6 / 6.2.3: sequence_header_code 0xB3,
// group_start_code 0xB8, picture_start_code 0x00 followed by the 10-bit
// temporal_reference and the 3-bit picture_coding_type (1: I).
bool HoldsMpegVideoEntry(const BYTE* p, std::size_t cb)
{
    for (std::size_t i = 0; i + 4 <= cb; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1)
            continue;
        const BYTE code = p[i + 3];
        if (code == 0xB3 || code == 0xB8)
            return true;
        if (code == 0x00 && i + 6 <= cb && ((p[i + 5] >> 3) & 0x07) == 1)
            return true;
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
