// The program stream map (stream id 0xBC): which stream_type each elementary
// stream id carries. A plain value; readers keep one and let each sound map that
// arrives replace it.
#pragma once

#include "winapi/WinTypes.h"

// stream_type values of ISO/IEC 13818-1 Table 2-34 that the splitter acts on.
constexpr BYTE STREAM_TYPE_MPEG1_VIDEO = 0x01;
constexpr BYTE STREAM_TYPE_MPEG2_VIDEO = 0x02;
constexpr BYTE STREAM_TYPE_MPEG1_AUDIO = 0x03;
constexpr BYTE STREAM_TYPE_MPEG2_AUDIO = 0x04;
constexpr BYTE STREAM_TYPE_AAC_ADTS = 0x0F;
constexpr BYTE STREAM_TYPE_MPEG4_VIDEO = 0x10;
constexpr BYTE STREAM_TYPE_H264 = 0x1B;
constexpr BYTE STREAM_TYPE_HEVC = 0x24;

struct ProgramStreamMap {
    // stream_type by elementary_stream_id; 0 (ISO/IEC 13818-1 reserved) for an id
    // the map does not list.
    BYTE abStreamType[256];
    BYTE bVersion;          // program_stream_map_version, 0 to 31
    BOOL bValid;            // false until a sound map was read
};

// Longest program_stream_map_length ISO/IEC 13818-1 allows (the whole packet is
// then 1024 bytes).
constexpr DWORD MAX_PROGRAM_STREAM_MAP_LENGTH = 0x3FA;

// ISO/IEC 13818-1 program_stream_map. p points at 00 00 01 BC and cbAvailable
// bytes may be read from it. A map is taken only when it is whole inside the span,
// current (current_next_indicator 1), its lengths nest exactly (the descriptor
// loops and the entries fill program_stream_map_length to the byte, no entry runs
// past its loop) and its CRC_32 checks; then *pMap is replaced and true returned.
// Anything else returns false and leaves *pMap as it was.
bool ReadProgramStreamMap(const BYTE* p, DWORD cbAvailable, ProgramStreamMap* pMap);
