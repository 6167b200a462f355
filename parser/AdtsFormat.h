// Media type of AAC audio carried in ADTS frames.
#pragma once

#include "baseclasses/MediaType.h"
#include "winapi/WinTypes.h"

// Where an ADTS frame must be for the stream to count as AAC.
enum class AdtsSearch {
    AtStart,   // at the payload's first byte (nothing else names the stream AAC)
    Anywhere,  // the first frame header in the payload (a program stream map names it)
};

// ISO/IEC 13818-7 adts_fixed_header and the frame length of adts_variable_header.
// A frame counts when its header is whole in the span with syncword 0xFFF, layer
// 0, a sampling frequency index below 13 and a frame length of at least the
// header, and, when the next frame starts inside the span, that one has the
// syncword too. On success *pmt is MEDIATYPE_Audio / MPEG_ADTS_AAC /
// FORMAT_WaveFormatEx with an 18-byte WAVEFORMATEX: wFormatTag 0x1600, nChannels
// from channel_configuration (7 means 8; 0, channels given in the stream's own
// configuration element, is offered as 2), nSamplesPerSec, nAvgBytesPerSec the
// first frame's bytes over its 1024-sample duration, nBlockAlign 1,
// wBitsPerSample 0.
bool DecodeAdtsHeader(const BYTE* p, DWORD cbAvailable, AdtsSearch search, CMediaType* pmt);
