// The codec-independent part of the H.264 and HEVC readers: whether a payload
// holds the parameter sets, the media type built from their facts, and the
// access-unit scans the seek locator and the key-frame flag use.
#include "parser/NalVideoFormats.h"

#include <cstring>

#include "parser/NalUnits.h"
#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"

using namespace nal;

bool HasNalParameterSets(const BYTE* pPayload, LONG cbPayload, NalCodec codec, NalEvidence evidence)
{
    CParameterSetList sets;
    return codec == NalCodec::Hevc ? CollectHevcParameterSets(pPayload, cbPayload, evidence, &sets)
                                   : CollectH264ParameterSets(pPayload, cbPayload, evidence, &sets);
}

HRESULT BuildNalVideoType(const NalVideoInfo& info, REFGUID subtype, CMediaType* pmt)
{
    // These calls come before the allocation, so on failure the type keeps its GUIDs but has no
    // format block.
    pmt->SetType(&MEDIATYPE_Video);
    pmt->SetSubtype(&subtype);
    pmt->SetFormatType(&FORMAT_MPEG2Video);

    MPEG2VIDEOINFO vi{};
    vi.hdr.rcSource.right = static_cast<LONG>(info.dwWidth);
    vi.hdr.rcSource.bottom = static_cast<LONG>(info.dwHeight);
    vi.hdr.AvgTimePerFrame = info.rtFramePeriod;
    vi.hdr.dwPictAspectRatioX = info.dwAspectX;
    vi.hdr.dwPictAspectRatioY = info.dwAspectY;
    vi.hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vi.hdr.bmiHeader.biWidth = static_cast<LONG>(info.dwWidth);
    vi.hdr.bmiHeader.biHeight = static_cast<LONG>(info.dwHeight);
    vi.hdr.bmiHeader.biCompression = subtype.Data1;  // the FOURCC
    // The parameter sets, start codes included, take the place of the MPEG-2 sequence header.
    vi.cbSequenceHeader = info.cbParameterSets;
    vi.dwProfile = info.dwProfile;
    vi.dwLevel = info.dwLevel;
    vi.dwFlags = 0;

    // Only the fixed part of the structure is counted; the sets follow directly where its trailing
    // array begins.
    const ULONG cbFormat = static_cast<ULONG>(MPEG2VIDEOINFO_HEADER_SIZE + info.cbParameterSets);
    BYTE* pFormat = pmt->AllocFormatBuffer(cbFormat);
    if (!pFormat) {
        pmt->ResetFormatBuffer();
        return E_OUTOFMEMORY;
    }
    std::memcpy(pFormat, &vi, MPEG2VIDEOINFO_HEADER_SIZE);
    std::memcpy(pFormat + MPEG2VIDEOINFO_HEADER_SIZE, info.parameterSets, info.cbParameterSets);
    return S_OK;
}

EntryScan FindEntryAccessUnit(const BYTE* p, DWORD cb, NalCodec codec, bool bFirstOnly, DWORD* pdwOffset,
                              bool* pbLeading)
{
    const bool bHevc = codec == NalCodec::Hevc;
    const DWORD cbHeader = bHevc ? 2 : 1;
    CNalUnitWalker walker(p, cb);
    // The access unit being gathered: where it opened (cb: none open) and what
    // came before its first coded slice.
    DWORD dwOpen = cb;
    DWORD dwSets = 0;  // bit per parameter set kind seen
    bool bRecovery = false;
    const DWORD dwAllSets = bHevc ? 7u : 3u;
    NalUnit unit;
    while (walker.Next(&unit)) {
        const DWORD dwUnit = static_cast<DWORD>(unit.p - p) - 3;
        // A start code with a leading zero byte (00 00 00 01) opens there.
        const DWORD dwStart = dwUnit > 0 && p[dwUnit - 1] == 0 ? dwUnit - 1 : dwUnit;
        if (unit.cb < cbHeader || (unit.p[0] & 0x80))
            continue;
        const DWORD type = bHevc ? (unit.p[0] >> 1) & 0x3Fu : unit.p[0] & 0x1Fu;
        const bool bVcl = bHevc ? type < 32 : type >= 1 && type <= 5;
        const bool bDelimiter = bHevc ? type == 35 : type == 9;
        if (bDelimiter) {
            dwOpen = dwStart;
            dwSets = 0;
            bRecovery = false;
            continue;
        }
        if (!bVcl) {
            // Units that may open an access unit (H.264 7.4.1.2.3, H.265 7.4.2.4.4);
            // the others (end of sequence, filler, suffix SEI) close the one before.
            const bool bOpens = bHevc ? (type >= 32 && type <= 39 && type != 36 && type != 37 && type != 38) ||
                                            (type >= 41 && type <= 44) || (type >= 48 && type <= 55)
                                      : type == 6 || type == 7 || type == 8 || (type >= 13 && type <= 18);
            if (!bOpens)
                continue;
            if (dwOpen == cb) {
                dwOpen = dwStart;
                dwSets = 0;
                bRecovery = false;
            }
            if (bHevc && type >= 32 && type <= 34)
                dwSets |= 1u << (type - 32);
            else if (!bHevc && (type == 7 || type == 8))
                dwSets |= 1u << (type - 7);
            else if (!bHevc && type == 6 && unit.cb > 1 && H264SeiHoldsRecoveryPoint(unit))
                bRecovery = true;
            continue;
        }
        // The first coded slice of the open access unit decides it; a slice that
        // opens a picture by itself (first_mb_in_slice 0, first_slice_segment_in_pic_flag)
        // is an access unit without parameter sets; further slices of a picture
        // change nothing.
        const bool bFirstSlice = unit.cb > cbHeader && (unit.p[cbHeader] & 0x80) != 0;
        if (dwOpen != cb) {
            const bool bEntry = bHevc ? type >= 16 && type <= 21 : type == 5 || bRecovery;
            if (bEntry && dwSets == dwAllSets) {
                *pdwOffset = dwOpen;
                if (pbLeading)
                    *pbLeading = bHevc ? type != 19 && type != 20 : type != 5;
                return EntryScan::Found;
            }
            if (bFirstOnly)
                return EntryScan::None;
        } else if (bFirstSlice && bFirstOnly) {
            return EntryScan::None;
        }
        dwOpen = cb;
    }
    // An access unit still open at the end may be completed by what follows.
    if (dwOpen != cb && (bFirstOnly || dwSets != 0)) {
        *pdwOffset = dwOpen;
        return EntryScan::Undecided;
    }
    return EntryScan::None;
}

// Returns the NAL type of the first slice that begins a picture, or -1 when there is none. Slices
// continuing a picture that began before the span are passed over, and a slice cut off by the end
// of the span still counts.
int FirstPictureType(const BYTE* p, DWORD cb, NalCodec codec)
{
    const bool bHevc = codec == NalCodec::Hevc;
    const DWORD cbHeader = bHevc ? 2 : 1;
    CNalUnitWalker walker(p, cb);
    NalUnit unit;
    while (walker.Next(&unit)) {
        // The byte after the header is read below, so the unit must be longer than its header.
        if (unit.cb <= cbHeader || (unit.p[0] & 0x80))
            continue;
        const DWORD type = bHevc ? (unit.p[0] >> 1) & 0x3Fu : unit.p[0] & 0x1Fu;
        const bool bVcl = bHevc ? type < 32 : type >= 1 && type <= 5;
        // The top bit is HEVC's first-segment flag; in H.264 it means first_mb_in_slice is 0,
        // since ue(v) codes 0 as a single 1 bit.
        if (bVcl && (unit.p[cbHeader] & 0x80))
            return static_cast<int>(type);
    }
    return -1;
}
