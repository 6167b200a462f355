// The public format blocks with their published byte layouts. WAVEFORMATEX and
// MPEG1WAVEFORMAT are byte-packed as in mmreg; the video blocks use natural
// alignment as on Windows.
#pragma once

#include <cstddef>

#include "winapi/WinTypes.h"

#if defined(_WIN32)
#include <mmreg.h>
#include <amvideo.h>
#include <dvdmedia.h>
#else
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    // The sign matters for uncompressed RGB: a positive height means the bottom row comes first, a
    // negative one the top row.
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};

// The two 16-byte RECTs and two DWORDs put AvgTimePerFrame at 40, already 8-byte aligned, so there
// is no hidden padding: 48 + 40 = 88.
struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    // Counted in 100 ns units, so 25 frames per second is 400000.
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};

struct VIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    DWORD dwInterlaceFlags;
    DWORD dwCopyProtectFlags;
    DWORD dwPictAspectRatioX;
    DWORD dwPictAspectRatioY;
    // Two names for the same four bytes at offset 64; writing one changes the other.
    union {
        DWORD dwControlFlags;
        DWORD dwReserved1;
    };
    DWORD dwReserved2;
    BITMAPINFOHEADER bmiHeader;
};

// Variable length: bSequenceHeader[1] only marks where the payload starts. Padding rounds sizeof
// up to 104, so size a block with MPEG1VIDEOINFO_HEADER_SIZE; a 12-byte header gives 96 + 12 =
// 108.
struct MPEG1VIDEOINFO {
    VIDEOINFOHEADER hdr;
    DWORD dwStartTimeCode;
    DWORD cbSequenceHeader;
    BYTE bSequenceHeader[1];
};

struct MPEG2VIDEOINFO {
    VIDEOINFOHEADER2 hdr;
    DWORD dwStartTimeCode;
    // Counts bytes, although the array below is declared as DWORDs.
    DWORD cbSequenceHeader;
    DWORD dwProfile;
    DWORD dwLevel;
    DWORD dwFlags;
    DWORD dwSequenceHeader[1];
};

#pragma pack(push, 1)
// Packing keeps this at 18 bytes. Natural alignment would pad it to 20 and shift the fields of any
// block that extends it.
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    // Number of extra bytes after this struct; for MPEG1WAVEFORMAT that is 40 - 18 = 22.
    WORD cbSize;
};

struct MPEG1WAVEFORMAT {
    WAVEFORMATEX wfx;
    WORD fwHeadLayer;
    DWORD dwHeadBitrate;
    WORD fwHeadMode;
    WORD fwHeadModeExt;
    WORD wHeadEmphasis;
    WORD fwHeadFlags;
    DWORD dwPTSLow;
    DWORD dwPTSHigh;
};
#pragma pack(pop)

#endif  // _WIN32

// Bytes up to the variable sequence-header array; a block is this plus its payload.
constexpr std::size_t MPEG1VIDEOINFO_HEADER_SIZE = 96;
// The 112-byte hdr plus five DWORDs: 112 + 20 = 132. sizeof gives 136, because of the tail
// padding.
constexpr std::size_t MPEG2VIDEOINFO_HEADER_SIZE = 132;

#if !defined(_WIN32)
constexpr WORD WAVE_FORMAT_PCM = 0x0001;
constexpr WORD WAVE_FORMAT_MPEG = 0x0050;
constexpr WORD WAVE_FORMAT_MPEG_ADTS_AAC = 0x1600;
constexpr WORD WAVE_FORMAT_DTS2 = 0x2001;  // DTS as DirectShow's DTS types carry it

// The layer, mode and flag groups reuse the same bits for different fields: 0x0001 is layer 1 in
// fwHeadLayer, stereo in fwHeadMode and the private bit in fwHeadFlags.
constexpr WORD ACM_MPEG_LAYER1 = 0x0001;
constexpr WORD ACM_MPEG_LAYER2 = 0x0002;
constexpr WORD ACM_MPEG_LAYER3 = 0x0004;
constexpr WORD ACM_MPEG_STEREO = 0x0001;
constexpr WORD ACM_MPEG_JOINTSTEREO = 0x0002;
constexpr WORD ACM_MPEG_DUALCHANNEL = 0x0004;
constexpr WORD ACM_MPEG_SINGLECHANNEL = 0x0008;
constexpr WORD ACM_MPEG_PRIVATEBIT = 0x0001;
constexpr WORD ACM_MPEG_COPYRIGHT = 0x0002;
constexpr WORD ACM_MPEG_ORIGINALHOME = 0x0004;
constexpr WORD ACM_MPEG_PROTECTIONBIT = 0x0008;
constexpr WORD ACM_MPEG_ID_MPEG1 = 0x0010;
#endif  // !_WIN32
// The AC-3 format tag of DirectShow's AC-3 types (not in every mmreg.h).
constexpr WORD WAVE_FORMAT_DOLBY_AC3 = 0x2000;

// These checks stand outside the platform conditions, so they test the Windows SDK's structs as
// well as the ones above. A layout change stops the build instead of shifting fields in format
// blocks.
static_assert(sizeof(RECT) == 16);
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biXPelsPerMeter) == 24);
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(offsetof(VIDEOINFOHEADER, dwBitRate) == 32);
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48);
static_assert(sizeof(VIDEOINFOHEADER2) == 112);
static_assert(offsetof(VIDEOINFOHEADER2, dwPictAspectRatioX) == 56);
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == 72);
static_assert(offsetof(MPEG1VIDEOINFO, cbSequenceHeader) == 92);
static_assert(offsetof(MPEG1VIDEOINFO, bSequenceHeader) == MPEG1VIDEOINFO_HEADER_SIZE);
static_assert(offsetof(MPEG2VIDEOINFO, cbSequenceHeader) == 116);
static_assert(offsetof(MPEG2VIDEOINFO, dwFlags) == 128);
static_assert(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) == MPEG2VIDEOINFO_HEADER_SIZE);
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(MPEG1WAVEFORMAT) == 40);
static_assert(offsetof(MPEG1WAVEFORMAT, fwHeadLayer) == 18);
static_assert(offsetof(MPEG1WAVEFORMAT, dwHeadBitrate) == 20);
static_assert(offsetof(MPEG1WAVEFORMAT, fwHeadFlags) == 30);
static_assert(offsetof(MPEG1WAVEFORMAT, dwPTSHigh) == 36);
