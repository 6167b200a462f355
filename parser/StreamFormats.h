// Media types built from the first header of each elementary stream.
#pragma once

#include "baseclasses/MediaType.h"
#include "parser/MpegAudioHeader.h"
#include "winapi/WinTypes.h"

// ISO/IEC 11172-2 / 13818-2 video sequence header, decoded.
struct VideoSequenceInfo {
    DWORD dwWidth;
    DWORD dwHeight;
    REFERENCE_TIME rtFramePeriod;
    DWORD dwBitRate;        // bits per second, 0 for a variable bit rate
    DWORD dwAspectX;        // always 2000
    DWORD dwAspectY;
    DWORD cbHeader;         // 12, 76 or 140
    BYTE header[140];       // the sequence header from its start code on
};

// s points at 00 00 01 B3; cbAvailable bytes may be read from s. False rejects,
// also a header (quantiser matrices included) that runs past cbAvailable.
bool DecodeSequenceHeader(const BYTE* s, DWORD cbAvailable, VideoSequenceInfo* pInfo);
// Where an ISO/IEC 11172-2 / 13818-2 video sequence begins in a span.
struct MpegVideoSequence {
    VideoSequenceInfo info;   // MPEG-2: sizes and bit rate widened by the extension
    DWORD dwOffset;           // of the sequence header's 00 00 01 B3 in the span
    DWORD dwExtensionOffset;  // of the sequence extension's 00 00 01 B5 (6 bytes
                              // follow it in the span); 0 for MPEG-1
};
// The first sequence header at or after dwFrom that decodes and whose next start
// code lies in the span and shows which syntax it opens: a sequence extension
// (MPEG-2), or a group of pictures, user data or other extension (MPEG-1). A
// 00 00 01 B3 that is anything else (an MPEG-4 part 2 group_of_vop, a header
// cut off by the span's end) is passed over. False when the span holds none.
bool FindMpegVideoSequence(const BYTE* p, DWORD cb, DWORD dwFrom, MpegVideoSequence* pSequence);
// A program-stream video payload: the first MPEG-2 sequence (sequence header and
// sequence extension, sizes widened by it) anywhere in it. False when it holds
// none (MPEG-1 video too).
bool DecodeMpeg2VideoPayload(const BYTE* pPayload, LONG cbPayload, VideoSequenceInfo* pInfo);
// MEDIATYPE_Video / MPEG1Packet / FORMAT_MPEGVideo; E_OUTOFMEMORY leaves no format.
HRESULT BuildMpeg1VideoType(const VideoSequenceInfo& info, CMediaType* pmt);
// MEDIATYPE_Video / MPEG2_VIDEO / FORMAT_MPEG2Video; E_OUTOFMEMORY leaves no format.
HRESULT BuildMpeg2VideoType(const VideoSequenceInfo& info, CMediaType* pmt);
// MEDIATYPE_Audio / MPEG1Payload / FORMAT_WaveFormatEx with a 40-byte
// MPEG1WAVEFORMAT from the header: its layer, rate, channels and bit rate;
// ACM_MPEG_ID_MPEG1 only for ISO/IEC 11172-3 (MPEG-1) audio. E_OUTOFMEMORY when
// the block cannot be allocated.
HRESULT BuildMpegAudioType(const MpegAudioHeader& header, CMediaType* pmt);
// The MPEG audio type from the frame header at h (cbAvailable readable; see
// ReadMpegAudioHeader). False rejects (fewer than 4 bytes, no sync word, reserved
// fields); false too when the format block cannot be allocated.
bool DecodeMpegAudioHeader(const BYTE* h, DWORD cbAvailable, CMediaType* pmt);
// MEDIATYPE_Audio / DOLBY_AC3 / FORMAT_WaveFormatEx with the 23-byte block: the
// rate, channels, bit rate and frame size of the first sync frame that
// FindAc3Header finds from pFrame on (cbAvailable readable). Without one, the
// fixed 6 channels, 48 kHz, 24000 bytes/s, 768-byte frames. The first of the 5
// extra bytes is 1 when the frames are in stream byte order (a sync frame found,
// or the span starting 0B 77), the others 0. E_OUTOFMEMORY when the block cannot
// be allocated.
HRESULT BuildAc3Format(const BYTE* pFrame, DWORD cbAvailable, CMediaType* pmt);
