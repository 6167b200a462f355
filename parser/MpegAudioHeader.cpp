#include "parser/MpegAudioHeader.h"

namespace {

// Bit rates in kbit/s by bitrate_index 1 to 14: ISO/IEC 11172-3 for Layers I,
// II and III, then ISO/IEC 13818-3's low sampling rates for Layer I and for
// Layers II and III (shared by MPEG 2.5).
constexpr WORD BIT_RATES_KBPS[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

// MPEG-1 sampling frequencies by sampling_frequency; the low sampling rates are
// these halved, MPEG 2.5's quartered.
constexpr DWORD MPEG1_SAMPLE_RATES[3] = {44100, 48000, 32000};

bool SameStream(const MpegAudioHeader& a, const MpegAudioHeader& b)
{
    return a.version == b.version && a.layer == b.layer && a.frequencyIndex == b.frequencyIndex;
}

}  // namespace

// ISO/IEC 11172-3 / 13818-3 audio frame header.
std::optional<MpegAudioHeader> ReadMpegAudioHeader(std::span<const BYTE> bytes)
{
    if (bytes.size() < MPEG_AUDIO_HEADER_SIZE)
        return std::nullopt;
    const BYTE* h = bytes.data();
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return std::nullopt;
    MpegAudioHeader a{};
    switch ((h[1] >> 3) & 3u) {
    case 3: a.version = MpegAudioVersion::Mpeg1; break;
    case 2: a.version = MpegAudioVersion::Mpeg2; break;
    case 0: a.version = MpegAudioVersion::Mpeg25; break;
    default: return std::nullopt;  // '01' is reserved
    }
    const BYTE layerBits = (h[1] >> 1) & 3u;  // '11' I, '10' II, '01' III
    a.bitRateIndex = h[2] >> 4;
    a.frequencyIndex = (h[2] >> 2) & 3u;
    a.emphasis = h[3] & 3u;
    if (layerBits == 0 || a.bitRateIndex == 15 || a.frequencyIndex == 3)
        return std::nullopt;
    a.layer = static_cast<BYTE>(4 - layerBits);
    a.bProtected = !(h[1] & 1u);
    a.bPadding = (h[2] >> 1) & 1u;
    a.bPrivate = h[2] & 1u;
    a.mode = h[3] >> 6;
    a.modeExtension = (h[3] >> 4) & 3u;
    a.bCopyright = (h[3] >> 3) & 1u;
    a.bOriginal = (h[3] >> 2) & 1u;

    const bool bLsf = a.version != MpegAudioVersion::Mpeg1;
    const int row = !bLsf ? a.layer - 1 : a.layer == 1 ? 3 : 4;
    a.dwBitRate = DWORD{BIT_RATES_KBPS[row][a.bitRateIndex]} * 1000;
    a.dwSampleRate = MPEG1_SAMPLE_RATES[a.frequencyIndex] >> (a.version == MpegAudioVersion::Mpeg1   ? 0
                                                             : a.version == MpegAudioVersion::Mpeg2 ? 1
                                                                                                    : 2);
    // Layer I counts in 4-byte slots of 384 samples; Layer III at the low
    // sampling rates has 576 samples a frame, the others 1152.
    a.dwSamplesPerFrame = a.layer == 1 ? 384 : (a.layer == 3 && bLsf) ? 576 : 1152;
    if (a.dwBitRate != 0) {
        if (a.layer == 1)
            a.cbFrame = (12 * a.dwBitRate / a.dwSampleRate + (a.bPadding ? 1 : 0)) * 4;
        else
            a.cbFrame = a.dwSamplesPerFrame / 8 * a.dwBitRate / a.dwSampleRate + (a.bPadding ? 1 : 0);
    }
    return a;
}

std::optional<MpegAudioHeaderAt> FindMpegAudioHeader(std::span<const BYTE> bytes)
{
    for (std::size_t i = 0; i + MPEG_AUDIO_HEADER_SIZE <= bytes.size(); ++i) {
        if (bytes[i] != 0xFF)
            continue;
        const std::optional<MpegAudioHeader> a = ReadMpegAudioHeader(bytes.subspan(i));
        if (!a)
            continue;
        const std::size_t cbLeft = bytes.size() - i;
        if (a->cbFrame == 0 || a->cbFrame + MPEG_AUDIO_HEADER_SIZE > cbLeft) {
            if (i == 0)
                return MpegAudioHeaderAt{i, *a};
            continue;
        }
        const std::optional<MpegAudioHeader> next = ReadMpegAudioHeader(bytes.subspan(i + a->cbFrame));
        if (next && SameStream(*a, *next))
            return MpegAudioHeaderAt{i, *a};
    }
    return std::nullopt;
}
