// Media types of H.264 and HEVC video carried as an Annex B byte stream in PES
// payloads: the parameter sets found in one payload, the facts their sequence
// parameter set gives, and the MPEG2VIDEOINFO block built from them.
#pragma once

#include "baseclasses/MediaType.h"
#include "winapi/WinTypes.h"

// Room for the parameter sets copied into the format block.
constexpr DWORD MAX_PARAMETER_SETS_SIZE = 2048;

struct NalVideoInfo {
    DWORD dwWidth;            // after the cropping (conformance) window
    DWORD dwHeight;
    REFERENCE_TIME rtFramePeriod;  // 0 when the stream carries no timing
    DWORD dwAspectX;          // picture aspect ratio, reduced
    DWORD dwAspectY;
    DWORD dwProfile;          // profile_idc / general_profile_idc
    DWORD dwLevel;            // level_idc / general_level_idc
    DWORD cbParameterSets;
    // SPS then PPS (VPS, SPS, PPS for HEVC), each behind a 00 00 00 01 start code.
    BYTE parameterSets[MAX_PARAMETER_SETS_SIZE];
};

// Whether a payload must show it is a NAL unit stream by itself (no program
// stream map names its type): then its first start code must begin the payload
// and open an access unit delimiter, SEI or parameter set, and no start code
// before the first picture may carry an invalid NAL unit header (an MPEG video
// start code such as a picture or sequence header reads as one).
enum class NalEvidence { Mapped, PayloadOnly };

// ITU-T H.264 byte stream: true when the payload holds, before its first coded
// slice, a sequence parameter set and a picture parameter set that are whole
// (another start code follows them in the payload) and the SPS decodes.
bool DecodeH264Payload(const BYTE* pPayload, LONG cbPayload, NalEvidence evidence, NalVideoInfo* pInfo);
// ITU-T H.265 byte stream: the same with a video parameter set, SPS and PPS.
bool DecodeHevcPayload(const BYTE* pPayload, LONG cbPayload, NalEvidence evidence, NalVideoInfo* pInfo);

// MEDIATYPE_Video / subtype (MEDIASUBTYPE_H264 or _HEVC) / FORMAT_MPEG2Video with
// an MPEG2VIDEOINFO of 132 + cbParameterSets bytes: rcSource and bmiHeader sizes,
// AvgTimePerFrame, dwPictAspectRatioX/Y, bmiHeader.biCompression the subtype's
// FOURCC, dwProfile, dwLevel, dwFlags 0 (start codes, not length prefixes),
// cbSequenceHeader and the parameter sets as dwSequenceHeader. E_OUTOFMEMORY
// leaves no format.
HRESULT BuildNalVideoType(const NalVideoInfo& info, REFGUID subtype, CMediaType* pmt);
