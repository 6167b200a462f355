// DVD-Video LPCM audio frame header: the 3 bytes after the sub-stream header's
// first-access-unit pointer.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "winapi/WinTypes.h"

struct LpcmHeader {
    BYTE frameNumber;
    WORD wBitsPerSample;   // 16, 20 or 24
    DWORD dwSampleRate;
    WORD nChannels;        // 1 to 8
    BYTE dynamicRange;
    // Bytes of one sample frame, or of two for 20-bit samples (packed in pairs).
    WORD BlockAlign() const;
    DWORD BytesPerSecond() const { return dwSampleRate * nChannels * wBitsPerSample / 8; }
};

constexpr std::size_t LPCM_HEADER_SIZE = 3;

// Emphasis, mute, reserved, frame number (byte 0); quantization word length,
// sampling frequency, reserved, channels - 1 (byte 1); dynamic range control
// (byte 2). Empty for a short span or the reserved word length '11'.
std::optional<LpcmHeader> ReadLpcmHeader(std::span<const BYTE> bytes);
