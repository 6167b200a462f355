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
    DWORD dwRateNum;          // frames per second as a fraction (time_scale over the
    DWORD dwRateDen;          // ticks of a frame); 0/0 when the stream carries no timing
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

enum class NalCodec { H264, Hevc };

// The parameter sets the two decoders above look for are there and whole under
// the evidence rule, whether or not the SPS decodes (a profile this reader does
// not know): the payload is a NAL unit stream all the same.
bool HasNalParameterSets(const BYTE* pPayload, LONG cbPayload, NalCodec codec, NalEvidence evidence);

// MEDIATYPE_Video / subtype (MEDIASUBTYPE_H264 or _HEVC) / FORMAT_MPEG2Video with
// an MPEG2VIDEOINFO of 132 + cbParameterSets bytes: rcSource and bmiHeader sizes,
// AvgTimePerFrame, dwPictAspectRatioX/Y, bmiHeader.biCompression the subtype's
// FOURCC, dwProfile, dwLevel, dwFlags 0 (start codes, not length prefixes),
// cbSequenceHeader and the parameter sets as dwSequenceHeader. E_OUTOFMEMORY
// leaves no format.
HRESULT BuildNalVideoType(const NalVideoInfo& info, REFGUID subtype, CMediaType* pmt);

// Where, in a span of a byte stream, the first access unit opens that a decoder
// can start at: its parameter sets (SPS and PPS; VPS, SPS and PPS for HEVC) come
// before its first coded slice, and that slice is an IDR picture or follows a
// recovery point SEI (H.264), or is an IRAP picture, nal_unit_type 16 to 21
// (HEVC). dwOffset is the access unit's first start code (an access unit
// delimiter when it has one). Bytes before the span's first start code belong to
// a unit that opened earlier and are passed over.
enum class EntryScan {
    None,       // no such access unit opens in the span
    Found,      // one opens at dwOffset and its first slice is in the span
    // An access unit opens at dwOffset (with a parameter set, or the first one
    // with bFirstOnly) and is still open at the span's end: what follows decides.
    Undecided,
};
// bFirstOnly: only the first access unit that opens in the span counts (the one
// a PES packet's PTS belongs to); None when that one is not an entry. With
// Found, *pbLeading (when given) tells whether pictures that follow it in
// decoding order may precede it in output order (a recovery point, an HEVC CRA
// or BLA picture) or not (an IDR picture).
EntryScan FindEntryAccessUnit(const BYTE* p, DWORD cb, NalCodec codec, bool bFirstOnly, DWORD* pdwOffset,
                              bool* pbLeading = nullptr);

// nal_unit_type of the first coded slice in the span that opens a picture
// (first_mb_in_slice 0, first_slice_segment_in_pic_flag 1); -1 when none does.
int FirstPictureType(const BYTE* p, DWORD cb, NalCodec codec);
