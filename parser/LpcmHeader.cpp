#include "parser/LpcmHeader.h"

namespace {

// Sample sizes by quantization word length; 0 for the reserved code.
constexpr WORD BITS_PER_SAMPLE[4] = {16, 20, 24, 0};
// Sampling rates by sampling frequency code.
constexpr DWORD SAMPLE_RATES[4] = {48000, 96000, 44100, 32000};

}  // namespace

WORD LpcmHeader::BlockAlign() const
{
    const DWORD bits = DWORD{nChannels} * wBitsPerSample;
    return static_cast<WORD>(wBitsPerSample == 20 ? bits * 2 / 8 : bits / 8);
}

// DVD-Video LPCM audio frame header.
std::optional<LpcmHeader> ReadLpcmHeader(std::span<const BYTE> bytes)
{
    if (bytes.size() < LPCM_HEADER_SIZE)
        return std::nullopt;
    const BYTE* h = bytes.data();
    LpcmHeader l{};
    l.wBitsPerSample = BITS_PER_SAMPLE[h[1] >> 6];
    if (l.wBitsPerSample == 0)
        return std::nullopt;
    l.frameNumber = h[0] & 0x1Fu;
    l.dwSampleRate = SAMPLE_RATES[(h[1] >> 4) & 3u];
    l.nChannels = static_cast<WORD>((h[1] & 7u) + 1);
    l.dynamicRange = h[2];
    return l;
}
