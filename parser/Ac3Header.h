// ATSC A/52 (AC-3) sync frames: syncinfo and the start of bsi read and checked,
// and the first sync frame of a span that the next one confirms.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "winapi/WinTypes.h"

struct Ac3Header {
    BYTE fscod;            // 0 48 kHz, 1 44.1 kHz, 2 32 kHz
    BYTE frmsizecod;       // 0 to 37
    BYTE bsid;             // 0 to 10 (9 and 10 halve and quarter the rate)
    BYTE bsmod;
    BYTE acmod;            // audio coding mode, 0 (1+1) to 7 (3/2)
    bool bLfe;             // lfeon
    DWORD dwSampleRate;
    DWORD dwBitRate;       // bits per second
    DWORD cbFrame;         // bytes of the sync frame
    WORD FullBandChannels() const;
    WORD ChannelCount() const { return static_cast<WORD>(FullBandChannels() + (bLfe ? 1 : 0)); }
};

// Syncword to lfeon: at most 8 bytes.
constexpr std::size_t AC3_HEADER_SIZE = 8;
// Samples of audio per channel in every sync frame.
constexpr DWORD AC3_SAMPLES_PER_FRAME = 1536;

// The sync frame at the span's first byte: syncword 0x0B77, fscod other than
// '11', frmsizecod below 38, bsid 10 or below (E-AC-3's 11 to 16 have another
// syntax). Empty when one fails or the span is short.
std::optional<Ac3Header> ReadAc3Header(std::span<const BYTE> bytes);

struct Ac3HeaderAt {
    std::size_t offset;
    Ac3Header header;
};

// The first sync frame in the span that the next one confirms (same fscod and
// bsid, one frame length on) where the span holds the next one's header; one
// whose successor lies past the span counts only at the span's first byte.
std::optional<Ac3HeaderAt> FindAc3Header(std::span<const BYTE> bytes);
