// Whether a sample's payload holds a point a decoder can start at, by the rule
// of its stream's codec. Reads in place; every read checked against cb.
#pragma once

#include <cstddef>

#include "winapi/WinTypes.h"

enum class KeyFrameRule {
    Never,      // subtitles, private and unknown streams
    Always,     // audio: every frame decodes on its own
    MpegVideo,  // ISO/IEC 11172-2 / 13818-2: a sequence header, GOP header or I-picture
    H264,       // ITU-T H.264: an IDR picture or a recovery point SEI
    Hevc,       // ITU-T H.265: an IRAP picture (nal_unit_type 16 to 23)
};

bool HoldsKeyFrame(KeyFrameRule rule, const BYTE* p, std::size_t cb);

// Where in the payload a decoder starts after a seek: the first MPEG-1/2
// sequence header, or the first start code of the H.264/HEVC access unit that
// is an entry (with its parameter sets); cb when there is none (and for the
// rules without an entry of their own).
std::size_t EntryStart(KeyFrameRule rule, const BYTE* p, std::size_t cb);
