// ISO/IEC 11172-3 / 13818-3 audio frame headers: one read and checked, and the
// first one of a span that the stream's next frame confirms.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "winapi/WinTypes.h"

enum class MpegAudioVersion : BYTE {
    Mpeg1,   // ID 1: ISO/IEC 11172-3, 32, 44.1 and 48 kHz
    Mpeg2,   // ID 0: ISO/IEC 13818-3 low sampling rates, 16, 22.05 and 24 kHz
    Mpeg25,  // the 11-bit sync with ID 0 before it: 8, 11.025 and 12 kHz
};

struct MpegAudioHeader {
    MpegAudioVersion version;
    BYTE layer;            // 1, 2 or 3
    BYTE bitRateIndex;     // 0 (free format) to 14
    BYTE frequencyIndex;   // 0 to 2
    BYTE mode;             // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    BYTE modeExtension;
    BYTE emphasis;
    bool bProtected;       // protection_bit 0: a CRC follows the header
    bool bPadding;
    bool bPrivate;
    bool bCopyright;
    bool bOriginal;
    DWORD dwBitRate;       // bits per second; 0 for free format
    DWORD dwSampleRate;
    DWORD cbFrame;         // bytes from this header to the next, padding included; 0 for free format
    DWORD dwSamplesPerFrame;
    WORD ChannelCount() const { return mode == 3 ? 1 : 2; }
};

constexpr std::size_t MPEG_AUDIO_HEADER_SIZE = 4;

// The header at the span's first byte: the sync bits (12, or 11 for MPEG 2.5), a
// layer other than '00', bitrate_index other than 15 and sampling_frequency
// other than '11'. Empty when one fails or the span is short. (Emphasis '10',
// reserved, is taken as it is: decoders ignore it.)
std::optional<MpegAudioHeader> ReadMpegAudioHeader(std::span<const BYTE> bytes);

struct MpegAudioHeaderAt {
    std::size_t offset;
    MpegAudioHeader header;
};

// The first header in the span whose next frame, where the span holds its
// header, starts exactly one frame length further with the same version, layer
// and sampling frequency. A header whose next header would lie past the span
// (or one of free format, whose length the header does not give) counts only
// at the span's first byte, where a payload that starts with a frame has it.
std::optional<MpegAudioHeaderAt> FindMpegAudioHeader(std::span<const BYTE> bytes);
