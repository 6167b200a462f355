// Media types of the DVD sub-streams of private stream 1 beyond AC-3: linear PCM,
// DTS and subpictures. Each reader takes the bytes after the sub-stream header.
#pragma once

#include "baseclasses/MediaType.h"
#include "winapi/WinTypes.h"

// Sub-stream ids of private stream 1 by kind (the first payload byte).
inline bool IsAc3SubStream(BYTE bId) { return (bId & 0xF8) == 0x80; }
inline bool IsDtsSubStream(BYTE bId) { return (bId & 0xF8) == 0x88; }
inline bool IsLpcmSubStream(BYTE bId) { return (bId & 0xF8) == 0xA0; }
inline bool IsSubpictureSubStream(BYTE bId) { return (bId & 0xE0) == 0x20; }

// Bytes before the elementary stream in each packet: sub-stream id, frame count
// and first access unit pointer for the audio kinds; the sub-stream id alone for
// subpictures.
constexpr LONG DVD_AUDIO_SUB_STREAM_HEADER = 4;
constexpr LONG DVD_SUBPICTURE_SUB_STREAM_HEADER = 1;

// DVD-Video LPCM audio frame header (ReadLpcmHeader at h, cbAvailable readable). On
// success *pmt is MEDIATYPE_Audio / DVD_LPCM_AUDIO / FORMAT_WaveFormatEx with an
// 18-byte WAVEFORMATEX: wFormatTag 1 (PCM), nChannels, nSamplesPerSec and
// wBitsPerSample (16, 20 or 24) from the header, nBlockAlign the bytes of one
// sample frame (of two for 20-bit samples, which are packed in pairs),
// nAvgBytesPerSec the bytes of a second. False rejects: fewer than 3 bytes, the
// reserved sample size, or no format block.
bool DecodeLpcmHeader(const BYTE* h, DWORD cbAvailable, CMediaType* pmt);

// DTS core frame header, the first that FindDtsHeader finds from p on
// (cbAvailable readable). On success *pmt is
// MEDIATYPE_Audio / DTS / FORMAT_WaveFormatEx with an 18-byte WAVEFORMATEX:
// wFormatTag 0x2001, nChannels from the channel arrangement plus the LFE
// channel, nSamplesPerSec, nAvgBytesPerSec from the transmission bit rate (0 for
// an open, variable or lossless rate), nBlockAlign the frame size,
// wBitsPerSample 0. False rejects: no valid header that its next frame confirms
// (or, at p, whose next frame lies past the span), or no format block.
bool DecodeDtsHeader(const BYTE* p, DWORD cbAvailable, CMediaType* pmt);

// MEDIATYPE_DVD_ENCRYPTED_PACK / DVD_SUBPICTURE, no format block (the subpicture
// units carry their own sizes and palette indices).
void BuildSubpictureType(CMediaType* pmt);
