#include "parser/StreamFormats.h"

#include <cstring>

#include "parser/Ac3Header.h"
#include "parser/PacketHeaders.h"
#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"
#include "winapi/Win32.h"

namespace {

constexpr DWORD SEQUENCE_HEADER_CODE = 0x000001B3;
constexpr DWORD EXTENSION_START_CODE = 0x000001B5;
constexpr DWORD SEQUENCE_HEADER_FIXED_SIZE = 12;
// Each quantiser matrix adds 64 bytes to the 12 fixed ones: 12 + 64 = 76 and 12 + 128 = 140.
constexpr DWORD SEQUENCE_HEADER_ONE_MATRIX_SIZE = 76;
constexpr DWORD SEQUENCE_HEADER_TWO_MATRICES_SIZE = 140;

// 100 ns units by frame_rate_code 1 to 8.
constexpr REFERENCE_TIME FRAME_PERIODS[9] = {0, 417083, 416666, 400000, 333667, 333333, 200000, 166833, 166666};

// 393700 × the ISO/IEC 11172-2 pel aspect ratio, by aspect_ratio_information 1 to 15.
constexpr INT PEL_ASPECT_VALUES[16] = {0,      393700, 265156, 276810, 299802, 317125, 332164, 351770,
                                       369093, 386416, 403739, 421062, 442912, 455707, 473030, 0};

// Big-endian, so the result compares directly with the start code constants. The caller must have
// 4 readable bytes. Widening to DWORD first keeps the shift by 24 out of the sign bit of an int.
DWORD ReadCode(const BYTE* p)
{
    return DWORD{p[0]} << 24 | DWORD{p[1]} << 16 | DWORD{p[2]} << 8 | p[3];
}

// The fields both MPEG video format blocks share, in a VIDEOINFOHEADER or VIDEOINFOHEADER2.
template <typename Header>
void FillVideoHeader(const VideoSequenceInfo& info, Header* pHdr)
{
    // Sets only the fields whose names the two header types share. Everything else, such as the
    // left and top of rcSource, keeps the zeros the callers initialised the block with.
    pHdr->rcSource.right = static_cast<LONG>(info.dwWidth);
    pHdr->rcSource.bottom = static_cast<LONG>(info.dwHeight);
    pHdr->dwBitRate = info.dwBitRate;
    pHdr->AvgTimePerFrame = info.rtFramePeriod;
    pHdr->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    pHdr->bmiHeader.biWidth = static_cast<LONG>(info.dwWidth);
    pHdr->bmiHeader.biHeight = static_cast<LONG>(info.dwHeight);
    pHdr->bmiHeader.biXPelsPerMeter = static_cast<LONG>(info.dwAspectX);
    pHdr->bmiHeader.biYPelsPerMeter = static_cast<LONG>(info.dwAspectY);
}

}  // namespace

// ISO/IEC 11172-2 sequence_header (also the start of a 13818-2 one).
bool DecodeSequenceHeader(const BYTE* s, DWORD cbAvailable, VideoSequenceInfo* pInfo)
{
    if (cbAvailable < SEQUENCE_HEADER_FIXED_SIZE)
        return false;
    if (!(s[10] & 0x20))  // marker_bit after bit_rate_value
        return false;

    VideoSequenceInfo info{};
    // Two 12-bit sizes share byte 5: its high half ends the width, its low half begins the height.
    // Bytes 16 00 F0 give 0x160 = 352 by 0x0F0 = 240.
    info.dwWidth = DWORD{s[4]} << 4 | s[5] >> 4;
    info.dwHeight = DWORD{s[5] & 0x0Fu} << 8 | s[6];

    const DWORD aspectCode = s[7] >> 4;
    DWORD frameRateCode = s[7] & 0x0Fu;
    // Codes 9 to 15 lose their top bit and read as 1 to 7, which keeps the index inside
    // FRAME_PERIODS; 8 itself is valid and stays.
    if (frameRateCode > 8)
        frameRateCode &= ~8u;
    if (aspectCode == 0 || frameRateCode == 0)
        return false;
    info.rtFramePeriod = FRAME_PERIODS[frameRateCode];
    info.dwAspectX = 2000;
    // Aspect code 1 gives 2000 × 393700 / 10000 = 78740; MulDiv rounds to the nearest whole
    // number.
    info.dwAspectY = static_cast<DWORD>(MulDiv(2000, PEL_ASPECT_VALUES[aspectCode], 10000));

    // An 18-bit value in units of 400 bit/s. Bytes 02 CE and top bits 11 give 2048 + 824 + 3 =
    // 2875, so 1150000 bit/s. All ones marks a variable rate and is stored as 0.
    const DWORD bitRateValue = DWORD{s[8]} << 10 | DWORD{s[9]} << 2 | s[10] >> 6;
    info.dwBitRate = bitRateValue == 0x3FFFF ? 0 : bitRateValue * 400;

    // load_intra_quantiser_matrix is bit 1 of byte 11; load_non_intra_quantiser_matrix
    // follows it, in bit 0 of byte 11 or, after 64 matrix bytes, in bit 0 of byte 75.
    DWORD cbHeader = SEQUENCE_HEADER_FIXED_SIZE;
    if (s[11] & 2) {
        // Byte 75 is read just below, so 76 bytes must be present before it is known whether a
        // second matrix follows.
        if (cbAvailable < SEQUENCE_HEADER_ONE_MATRIX_SIZE)
            return false;
        cbHeader = (s[75] & 1) ? SEQUENCE_HEADER_TWO_MATRICES_SIZE : SEQUENCE_HEADER_ONE_MATRIX_SIZE;
    } else if (s[11] & 1) {
        cbHeader = SEQUENCE_HEADER_ONE_MATRIX_SIZE;
    }
    // Catches a header whose last matrix is cut off, before the copy reads it. The largest
    // cbHeader, 140, is exactly the size of info.header.
    if (cbHeader > cbAvailable)
        return false;
    info.cbHeader = cbHeader;
    std::memcpy(info.header, s, cbHeader);
    *pInfo = info;
    return true;
}

// ISO/IEC 11172-2 sequence_header, then the start code after it: a 13818-2
// sequence_extension must follow at once (6.2.2.1); an MPEG-1 sequence goes on
// with extension or user data or a group_of_pictures header.
bool FindMpegVideoSequence(const BYTE* p, DWORD cb, DWORD dwFrom, MpegVideoSequence* pSequence)
{
    constexpr DWORD EXTENSION_SIZE = 10;  // start code, identifier and the fields read
    for (DWORD i = dwFrom; cb >= 4 && i <= cb - 4; ++i) {
        if (ReadCode(p + i) != SEQUENCE_HEADER_CODE)
            continue;
        VideoSequenceInfo info{};
        if (!DecodeSequenceHeader(p + i, cb - i, &info))
            continue;
        // Quantiser matrix entries are never 0, so no start code begins inside
        // the header: the next one is at or after its end.
        DWORD next = i + info.cbHeader;
        while (next + 4 <= cb && !(p[next] == 0 && p[next + 1] == 0 && p[next + 2] == 1))
            ++next;
        if (next + 4 > cb)
            continue;
        const BYTE code = p[next + 3];
        if (code == (EXTENSION_START_CODE & 0xFF)) {
            if (cb - next < EXTENSION_SIZE)
                continue;
            const BYTE* e = p + next + 4;
            if (e[0] >> 4 != 1) {  // extension_start_code_identifier: not a sequence extension
                *pSequence = MpegVideoSequence{info, i, 0};
                return true;
            }
            const DWORD horizontalExtension = DWORD{e[1] & 1u} << 1 | e[2] >> 7;
            const DWORD verticalExtension = DWORD{e[2]} >> 5 & 3;
            const DWORD bitRateExtension = DWORD{e[2] & 0x1Fu} << 7 | e[3] >> 1;
            info.dwWidth += horizontalExtension << 12;
            info.dwHeight += verticalExtension << 12;
            info.dwBitRate += bitRateExtension * 104857600u;  // 400 × 2^18, modulo 2^32
            *pSequence = MpegVideoSequence{info, i, next};
            return true;
        }
        if (code == 0xB2 || code == 0xB8) {  // user_data, group_of_pictures
            *pSequence = MpegVideoSequence{info, i, 0};
            return true;
        }
    }
    return false;
}

// The first MPEG-2 sequence in a program-stream video payload; an MPEG-1
// sequence header is passed over.
bool DecodeMpeg2VideoPayload(const BYTE* pPayload, LONG cbPayload, VideoSequenceInfo* pInfo)
{
    if (!pPayload || cbPayload <= 0)
        return false;
    const DWORD cb = static_cast<DWORD>(cbPayload);
    MpegVideoSequence sequence{};
    for (DWORD from = 0; FindMpegVideoSequence(pPayload, cb, from, &sequence); from = sequence.dwOffset + 4) {
        if (sequence.dwExtensionOffset != 0) {
            *pInfo = sequence.info;
            return true;
        }
    }
    return false;
}

HRESULT BuildMpeg1VideoType(const VideoSequenceInfo& info, CMediaType* pmt)
{
    pmt->SetType(&MEDIATYPE_Video);
    pmt->SetSubtype(&MEDIASUBTYPE_MPEG1Packet);
    pmt->SetFormatType(&FORMAT_MPEGVideo);

    MPEG1VIDEOINFO vi{};
    FillVideoHeader(info, &vi.hdr);
    vi.cbSequenceHeader = info.cbHeader;

    // The block is the fixed part of MPEG1VIDEOINFO with the raw sequence header directly behind
    // it, so its size follows cbHeader and not sizeof(MPEG1VIDEOINFO).
    const ULONG cbFormat = static_cast<ULONG>(MPEG1VIDEOINFO_HEADER_SIZE + info.cbHeader);
    BYTE* pFormat = pmt->AllocFormatBuffer(cbFormat);
    if (!pFormat) {
        pmt->ResetFormatBuffer();
        return E_OUTOFMEMORY;
    }
    std::memcpy(pFormat, &vi, MPEG1VIDEOINFO_HEADER_SIZE);
    std::memcpy(pFormat + MPEG1VIDEOINFO_HEADER_SIZE, info.header, info.cbHeader);
    return S_OK;
}

HRESULT BuildMpeg2VideoType(const VideoSequenceInfo& info, CMediaType* pmt)
{
    pmt->SetType(&MEDIATYPE_Video);
    pmt->SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    pmt->SetFormatType(&FORMAT_MPEG2Video);

    MPEG2VIDEOINFO vi{};
    FillVideoHeader(info, &vi.hdr);
    vi.hdr.dwPictAspectRatioX = 4;  // fixed, whatever the stream says
    vi.hdr.dwPictAspectRatioY = 3;
    vi.cbSequenceHeader = info.cbHeader;

    // Four times the header length: room the block reserves, zero beyond the header.
    const ULONG cbFormat = static_cast<ULONG>(MPEG2VIDEOINFO_HEADER_SIZE + 4 * info.cbHeader);
    BYTE* pFormat = pmt->AllocFormatBuffer(cbFormat);
    if (!pFormat) {
        // The type, subtype and format type are already set at this point; only the format block
        // is dropped.
        pmt->ResetFormatBuffer();
        return E_OUTOFMEMORY;
    }
    std::memcpy(pFormat, &vi, MPEG2VIDEOINFO_HEADER_SIZE);
    std::memcpy(pFormat + MPEG2VIDEOINFO_HEADER_SIZE, info.header, info.cbHeader);
    return S_OK;
}

HRESULT BuildMpegAudioType(const MpegAudioHeader& a, CMediaType* pmt)
{
    MPEG1WAVEFORMAT wf{};
    wf.wfx.wFormatTag = WAVE_FORMAT_MPEG;
    wf.wfx.wBitsPerSample = 0;
    wf.wfx.cbSize = sizeof(MPEG1WAVEFORMAT) - sizeof(WAVEFORMATEX);

    static constexpr WORD MODES[4] = {ACM_MPEG_STEREO, ACM_MPEG_JOINTSTEREO, ACM_MPEG_DUALCHANNEL,
                                      ACM_MPEG_SINGLECHANNEL};
    wf.fwHeadMode = MODES[a.mode & 3u];
    wf.wfx.nChannels = a.ChannelCount();
    // mode and mode_extension together, as the bit of a 16-bit mask.
    wf.fwHeadModeExt = static_cast<WORD>(1u << ((a.mode & 3u) << 2 | (a.modeExtension & 3u)));
    wf.wHeadEmphasis = static_cast<WORD>(a.emphasis + 1);

    WORD flags = a.version == MpegAudioVersion::Mpeg1 ? ACM_MPEG_ID_MPEG1 : 0;
    if (a.bPrivate)
        flags |= ACM_MPEG_PRIVATEBIT;
    if (a.bCopyright)
        flags |= ACM_MPEG_COPYRIGHT;
    if (a.bOriginal)
        flags |= ACM_MPEG_ORIGINALHOME;
    if (!a.bProtected)  // the flag mirrors protection_bit, which is 1 without a CRC
        flags |= ACM_MPEG_PROTECTIONBIT;
    wf.fwHeadFlags = flags;

    static constexpr WORD LAYERS[4] = {0, ACM_MPEG_LAYER1, ACM_MPEG_LAYER2, ACM_MPEG_LAYER3};
    wf.fwHeadLayer = LAYERS[a.layer & 3u];
    wf.wfx.nSamplesPerSec = a.dwSampleRate;
    wf.dwHeadBitrate = a.dwBitRate;
    wf.wfx.nAvgBytesPerSec = a.dwBitRate / 8;

    // The frame length without padding where every frame has it; 1 where frames
    // differ by their padding (the 44.1 kHz family) and for Layer III free format.
    DWORD blockAlign = 1;
    if (a.dwSampleRate % 11025 != 0 && !(a.layer == 3 && a.bitRateIndex == 0)) {
        if (a.layer == 1)
            blockAlign = 4 * (a.dwBitRate * 12 / a.dwSampleRate);
        else
            blockAlign = a.dwSamplesPerFrame / 8 * a.dwBitRate / a.dwSampleRate;
    }
    wf.wfx.nBlockAlign = static_cast<WORD>(blockAlign);
    wf.dwPTSLow = 0;
    wf.dwPTSHigh = 0;

    pmt->SetType(&MEDIATYPE_Audio);
    pmt->SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
    pmt->SetFormatType(&FORMAT_WaveFormatEx);
    return pmt->SetFormat(reinterpret_cast<const BYTE*>(&wf), sizeof(wf)) ? S_OK : E_OUTOFMEMORY;
}

bool DecodeMpegAudioHeader(const BYTE* h, DWORD cbAvailable, CMediaType* pmt)
{
    if (!h)
        return false;
    const std::optional<MpegAudioHeader> header = ReadMpegAudioHeader({h, cbAvailable});
    return header && BuildMpegAudioType(*header, pmt) == S_OK;
}

HRESULT BuildAc3Format(const BYTE* pFrame, DWORD cbAvailable, CMediaType* pmt)
{
    constexpr std::size_t AC3_EXTRA_SIZE = 5;
    BYTE block[sizeof(WAVEFORMATEX) + AC3_EXTRA_SIZE] = {};
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_DOLBY_AC3;
    wfx.wBitsPerSample = 0;
    wfx.cbSize = AC3_EXTRA_SIZE;
    const std::optional<Ac3HeaderAt> found =
        pFrame ? FindAc3Header({pFrame, cbAvailable}) : std::nullopt;
    if (found) {
        const Ac3Header& a = found->header;
        wfx.nChannels = a.ChannelCount();
        wfx.nSamplesPerSec = a.dwSampleRate;
        wfx.nAvgBytesPerSec = a.dwBitRate / 8;
        wfx.nBlockAlign = static_cast<WORD>(a.cbFrame);
    } else {
        // What a decoder is offered for a stream without a sync frame in reach.
        wfx.nChannels = 6;
        wfx.nSamplesPerSec = 48000;
        wfx.nAvgBytesPerSec = 24000;
        wfx.nBlockAlign = static_cast<WORD>(MulDiv(1536, 24000, 48000));
    }
    std::memcpy(block, &wfx, sizeof(wfx));
    // 1 when the frames carry the AC-3 sync word in stream byte order.
    block[sizeof(WAVEFORMATEX)] =
        found || (pFrame && cbAvailable >= 2 && pFrame[0] == 0x0B && pFrame[1] == 0x77) ? 1 : 0;

    pmt->SetType(&MEDIATYPE_Audio);
    pmt->SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
    pmt->SetFormatType(&FORMAT_WaveFormatEx);
    return pmt->SetFormat(block, sizeof(block)) ? S_OK : E_OUTOFMEMORY;
}
