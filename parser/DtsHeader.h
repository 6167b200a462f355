// DTS Coherent Acoustics (ETSI TS 102 114) core frame headers in the 16-bit
// big-endian form DVD-Video carries: one read and checked, and the first one of
// a span that the next frame confirms.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "winapi/WinTypes.h"

struct DtsHeader {
    bool bNormalFrame;     // FTYPE
    BYTE nblks;            // NBLKS: PCM sample blocks of 32 less one
    DWORD cbFrame;         // FSIZE + 1
    BYTE amode;            // channel arrangement, 0 to 15
    BYTE sfreq;
    BYTE rateIndex;
    BYTE lff;              // 0 no LFE, 1 and 2 an LFE channel
    DWORD dwSampleRate;
    DWORD dwBitRate;       // bits per second; 0 for the open, variable and lossless codes
    WORD FullBandChannels() const;
    WORD ChannelCount() const { return static_cast<WORD>(FullBandChannels() + (lff != 0 ? 1 : 0)); }
};

// SYNC to LFF: 32 + 55 bits.
constexpr std::size_t DTS_HEADER_SIZE = 11;

// The core header at the span's first byte: sync word 7F FE 80 01, a frame of at
// least 96 bytes, a valid SFREQ, AMODE below 16 (the higher codes are user
// defined), LFF other than 3. Empty when one fails or the span is short.
std::optional<DtsHeader> ReadDtsHeader(std::span<const BYTE> bytes);

struct DtsHeaderAt {
    std::size_t offset;
    DtsHeader header;
};

// The first core header in the span that the next frame's (same SFREQ and
// AMODE, one frame on) confirms where the span holds it. One whose successor
// lies past the span counts wherever it is: the 32-bit sync word and the checked
// fields are rare enough in other bytes.
std::optional<DtsHeaderAt> FindDtsHeader(std::span<const BYTE> bytes);
