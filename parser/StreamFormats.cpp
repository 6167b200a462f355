/*
 * Turns the first header of a video or audio elementary stream into the media type that describes
 * it. Video takes two steps: a decoder fills a VideoSequenceInfo with sizes, rates and the raw
 * header bytes, then a builder copies these into an MPEG-1 or MPEG-2 format block. MPEG audio is
 * decoded and built in one call, while the AC-3 type is made of fixed values and one flag taken
 * from the frame. No state is kept between calls, and the video decoders write their result only
 * when they succeed.
 */
#include "parser/StreamFormats.h"

#include <cstring>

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

// ISO/IEC 11172-3 bit rates in kbit/s by layer (I, II, III) and bitrate_index 0 to 14.
constexpr DWORD AUDIO_BIT_RATES[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
};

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

// ISO/IEC 13818-2 sequence_header followed by sequence_extension, as the first
// start codes of a program-stream video payload.
bool DecodeMpeg2VideoPayload(const BYTE* pPayload, LONG cbPayload, VideoSequenceInfo* pInfo)
{
    const BYTE* p = pPayload;
    LONG cb = cbPayload;
    // The order of the tests matters: ReadCode needs the 4 bytes that a true FindStartCode
    // promises. 16 bytes are the shortest header plus the start code after it.
    if (!FindStartCode(&p, &cb) || ReadCode(p) != SEQUENCE_HEADER_CODE || cb < 16)
        return false;
    VideoSequenceInfo info{};
    if (!DecodeSequenceHeader(p, static_cast<DWORD>(cb), &info))
        return false;

    // cbHeader <= cb holds once the header decoded.
    p += info.cbHeader;
    cb -= static_cast<LONG>(info.cbHeader);
    // The search resumes behind the matrices, so their bytes cannot be taken for a start code. The
    // next code found must be the extension; any other one rejects the payload.
    if (!FindStartCode(&p, &cb) || ReadCode(p) != EXTENSION_START_CODE || cb < 10)
        return false;
    const BYTE* e = p + 4;
    if (e[0] >> 4 != 1)  // extension_start_code_identifier: sequence extension
        return false;

    // The extension carries the bits above the 12-bit sizes and the 18-bit rate. The two width
    // bits straddle bytes 1 and 2; a value of 1 there adds 1 << 12 = 4096 to the width.
    const DWORD horizontalExtension = DWORD{e[1] & 1u} << 1 | e[2] >> 7;
    const DWORD verticalExtension = DWORD{e[2]} >> 5 & 3;
    const DWORD bitRateExtension = DWORD{e[2] & 0x1Fu} << 7 | e[3] >> 1;
    info.dwWidth += horizontalExtension << 12;
    info.dwHeight += verticalExtension << 12;
    info.dwBitRate += bitRateExtension * 104857600u;  // 400 × 2^18, modulo 2^32
    *pInfo = info;
    return true;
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

// ISO/IEC 11172-3 frame header (the sync word is not checked).
bool DecodeMpegAudioHeader(const BYTE* h, DWORD cbAvailable, CMediaType* pmt)
{
    if (cbAvailable < 4)
        return false;
    const DWORD layerBits = (h[1] & 0x06u) >> 1;  // '11' I, '10' II, '01' III
    const DWORD bitRateIndex = h[2] >> 4;
    const DWORD frequencyIndex = (h[2] >> 2) & 3u;
    // Refuses the values that have no table entry: frequency index 3, layer bits 00 and bit rate
    // index 15. A clear ID bit means a stream that is not MPEG-1, whose rates differ from these
    // tables. *pmt is still untouched here.
    if (frequencyIndex == 3 || !(h[1] & 0x08) || layerBits == 0 || bitRateIndex == 15)
        return false;

    MPEG1WAVEFORMAT wf{};
    wf.wfx.wFormatTag = WAVE_FORMAT_MPEG;
    wf.wfx.wBitsPerSample = 0;
    wf.wfx.cbSize = sizeof(MPEG1WAVEFORMAT) - sizeof(WAVEFORMATEX);

    const DWORD mode = h[3] >> 6;
    static constexpr WORD MODES[4] = {ACM_MPEG_STEREO, ACM_MPEG_JOINTSTEREO, ACM_MPEG_DUALCHANNEL,
                                      ACM_MPEG_SINGLECHANNEL};
    wf.fwHeadMode = MODES[mode];
    wf.wfx.nChannels = mode == 3 ? 1 : 2;
    wf.fwHeadModeExt = static_cast<WORD>(1u << (h[3] >> 4));  // mode and mode_extension together
    // The two emphasis bits count from 0 while the format field counts from 1, so 0 (none) becomes
    // 1.
    wf.wHeadEmphasis = static_cast<WORD>((h[3] & 3u) + 1);

    WORD flags = ACM_MPEG_ID_MPEG1;
    if (h[2] & 0x01)
        flags |= ACM_MPEG_PRIVATEBIT;
    if (h[3] & 0x08)
        flags |= ACM_MPEG_COPYRIGHT;
    if (h[3] & 0x04)
        flags |= ACM_MPEG_ORIGINALHOME;
    if (h[1] & 0x01)
        flags |= ACM_MPEG_PROTECTIONBIT;
    wf.fwHeadFlags = flags;

    static constexpr WORD LAYERS[4] = {0, ACM_MPEG_LAYER3, ACM_MPEG_LAYER2, ACM_MPEG_LAYER1};
    wf.fwHeadLayer = LAYERS[layerBits];

    static constexpr DWORD RATES[3] = {44100, 48000, 32000};
    const DWORD rate = RATES[frequencyIndex];
    wf.wfx.nSamplesPerSec = rate;

    // Layer bits run opposite to the table rows: 3 (layer I) picks row 0, 1 (layer III) picks row
    // 2. Index 0, the free format, yields a rate of 0.
    const DWORD kbps = AUDIO_BIT_RATES[3 - layerBits][bitRateIndex];
    wf.dwHeadBitrate = kbps * 1000;
    // 1000 bits over 8 is 125 bytes, so 128 kbit/s gives 16000 bytes per second.
    wf.wfx.nAvgBytesPerSec = kbps * 125;

    DWORD blockAlign = 1;
    if (rate != 44100) {
        if (wf.fwHeadLayer == ACM_MPEG_LAYER1)
            blockAlign = 4 * (wf.dwHeadBitrate * 12 / rate);
        else if (wf.fwHeadLayer == ACM_MPEG_LAYER2 || bitRateIndex != 0)
            blockAlign = wf.dwHeadBitrate * 144 / rate;
    }
    wf.wfx.nBlockAlign = static_cast<WORD>(blockAlign);
    wf.dwPTSLow = 0;
    wf.dwPTSHigh = 0;

    pmt->SetType(&MEDIATYPE_Audio);
    pmt->SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
    pmt->SetFormatType(&FORMAT_WaveFormatEx);
    // A failed allocation returns false after the type, subtype and format type have been changed,
    // unlike the rejections above.
    return pmt->SetFormat(reinterpret_cast<const BYTE*>(&wf), sizeof(wf));
}

// Channels, sample rate and byte rate are constants, not read from the frame. A frame without the
// sync word, or one shorter than 2 bytes, still gets a type, with the flag byte 0.
HRESULT BuildAc3Format(const BYTE* pFrame, DWORD cbAvailable, CMediaType* pmt)
{
    constexpr std::size_t AC3_EXTRA_SIZE = 5;
    // A plain byte array puts the 5 extra bytes right behind the WAVEFORMATEX with no padding. The
    // four after the flag stay zero.
    BYTE block[sizeof(WAVEFORMATEX) + AC3_EXTRA_SIZE] = {};
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_DOLBY_AC3;
    wfx.nChannels = 6;
    wfx.nSamplesPerSec = 48000;
    wfx.nAvgBytesPerSec = 24000;
    // 1536 × 24000 / 48000 = 768.
    wfx.nBlockAlign = static_cast<WORD>(MulDiv(1536, 24000, 48000));
    wfx.wBitsPerSample = 0;
    wfx.cbSize = AC3_EXTRA_SIZE;
    std::memcpy(block, &wfx, sizeof(wfx));
    // 1 when the frame starts with the AC-3 sync word in stream byte order.
    block[sizeof(WAVEFORMATEX)] = cbAvailable >= 2 && pFrame[0] == 0x0B && pFrame[1] == 0x77 ? 1 : 0;

    pmt->SetType(&MEDIATYPE_Audio);
    pmt->SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
    pmt->SetFormatType(&FORMAT_WaveFormatEx);
    return pmt->SetFormat(block, sizeof(block)) ? S_OK : E_OUTOFMEMORY;
}
