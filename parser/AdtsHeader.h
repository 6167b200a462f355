// ISO/IEC 13818-7 ADTS frame headers: one read and checked, and the first one of
// a span that the next frame confirms.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "winapi/WinTypes.h"

struct AdtsHeader {
    BYTE profile;            // profile_ObjectType: 0 Main, 1 LC, 2 SSR, 3 LTP
    BYTE frequencyIndex;     // below 13
    DWORD dwSampleRate;
    BYTE channelConfiguration;
    DWORD cbFrame;           // aac_frame_length, header included
    // channel_configuration as channels: 7 means 8; 0 (channels given in the
    // stream's own configuration element) is offered as 2.
    WORD ChannelCount() const;
};

// adts_fixed_header and adts_variable_header without the CRC.
constexpr std::size_t ADTS_HEADER_SIZE = 7;

// The header at the span's first byte: syncword 0xFFF, layer 0, a sampling
// frequency index below 13 and a frame length of at least the header. Empty when
// one fails or the span is short.
std::optional<AdtsHeader> ReadAdtsHeader(std::span<const BYTE> bytes);

struct AdtsHeaderAt {
    std::size_t offset;
    AdtsHeader header;
};

// The first header from the span's start (at its first byte only, when
// bAnywhere is false) whose next frame, when it starts inside the span, begins
// with the syncword too.
std::optional<AdtsHeaderAt> FindAdtsHeader(std::span<const BYTE> bytes, bool bAnywhere);
