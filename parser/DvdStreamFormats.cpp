#include "parser/DvdStreamFormats.h"

#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"

namespace {

constexpr DWORD LPCM_HEADER_SIZE = 3;
// Sync word to the end of the LFE field: 32 + 55 bits.
constexpr DWORD DTS_HEADER_SIZE = 11;

// Big-endian bit fields of a header whose bytes the caller has checked.
class CHeaderBits {
public:
    explicit CHeaderBits(const BYTE* p) : m_p(p) {}
    DWORD Read(int nBits)
    {
        DWORD v = 0;
        for (int i = 0; i < nBits; ++i, ++m_bit)
            v = v << 1 | ((m_p[m_bit >> 3] >> (7 - (m_bit & 7))) & 1u);
        return v;
    }

private:
    const BYTE* m_p;
    DWORD m_bit = 0;
};

bool SetWaveFormat(const WAVEFORMATEX& wfx, REFGUID subtype, CMediaType* pmt)
{
    pmt->SetType(&MEDIATYPE_Audio);
    pmt->SetSubtype(&subtype);
    pmt->SetFormatType(&FORMAT_WaveFormatEx);
    return pmt->SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx));
}

}  // namespace

// DVD-Video LPCM header: emphasis, mute, reserved, frame number (byte 0);
// quantization word length, sampling frequency, reserved, channels - 1 (byte 1);
// dynamic range control (byte 2).
bool DecodeLpcmHeader(const BYTE* h, DWORD cbAvailable, CMediaType* pmt)
{
    if (cbAvailable < LPCM_HEADER_SIZE)
        return false;
    static constexpr WORD BITS[4] = {16, 20, 24, 0};
    static constexpr DWORD RATES[4] = {48000, 96000, 44100, 32000};
    const WORD wBits = BITS[h[1] >> 6];
    if (wBits == 0)
        return false;
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = static_cast<WORD>((h[1] & 7u) + 1);
    wfx.nSamplesPerSec = RATES[(h[1] >> 4) & 3u];
    wfx.wBitsPerSample = wBits;
    const DWORD cbFrameBits = DWORD{wfx.nChannels} * wBits;
    wfx.nBlockAlign = static_cast<WORD>(wBits == 20 ? cbFrameBits * 2 / 8 : cbFrameBits / 8);
    wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * cbFrameBits / 8;
    wfx.cbSize = 0;
    return SetWaveFormat(wfx, MEDIASUBTYPE_DVD_LPCM_AUDIO, pmt);
}

// DTS Coherent Acoustics core frame header: SYNC, FTYPE, SHORT, CPF, NBLKS, FSIZE,
// AMODE, SFREQ, RATE, then five flags, EXT_AUDIO_ID, EXT_AUDIO, ASPF, LFF.
bool DecodeDtsHeader(const BYTE* p, DWORD cbAvailable, CMediaType* pmt)
{
    if (cbAvailable < DTS_HEADER_SIZE)
        return false;
    const BYTE* h = nullptr;
    for (DWORD i = 0; i + DTS_HEADER_SIZE <= cbAvailable; ++i) {
        if (p[i] == 0x7F && p[i + 1] == 0xFE && p[i + 2] == 0x80 && p[i + 3] == 0x01) {
            h = p + i;
            break;
        }
    }
    if (!h)
        return false;

    // Sample rates by SFREQ, 0 for the invalid codes.
    static constexpr DWORD RATES[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050,
                                        44100, 0, 0, 12000, 24000, 48000, 0, 0};
    // Transmission bit rates in kbit/s by RATE; 0 for open, variable, lossless.
    static constexpr DWORD KBPS[32] = {32,   56,   64,   96,   112,  128,  192,  224,  256,  320,  384,
                                       448,  512,  576,  640,  768,  960,  1024, 1152, 1280, 1344, 1408,
                                       1411, 1472, 1536, 1920, 2048, 3072, 3840, 0,    0,    0};
    // Channels by AMODE 0 to 15; higher codes are user defined and rejected.
    static constexpr WORD CHANNELS[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};

    CHeaderBits bits(h + 4);
    bits.Read(1 + 5 + 1 + 7);  // FTYPE, SHORT, CPF, NBLKS
    const DWORD cbFrame = bits.Read(14) + 1;
    const DWORD amode = bits.Read(6);
    const DWORD rate = RATES[bits.Read(4)];
    const DWORD kbps = KBPS[bits.Read(5)];
    bits.Read(5 + 3 + 1 + 1);  // DOWNMIX, DYNF, TIMEF, AUXF, HDCD, EXT_AUDIO_ID, EXT_AUDIO, ASPF
    const DWORD lff = bits.Read(2);
    if (rate == 0 || amode >= 16 || cbFrame < 96)
        return false;

    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_DTS2;
    wfx.nChannels = static_cast<WORD>(CHANNELS[amode] + (lff == 1 || lff == 2 ? 1 : 0));
    wfx.nSamplesPerSec = rate;
    wfx.nAvgBytesPerSec = kbps * 1000 / 8;
    wfx.nBlockAlign = static_cast<WORD>(cbFrame);
    wfx.wBitsPerSample = 0;
    wfx.cbSize = 0;
    return SetWaveFormat(wfx, MEDIASUBTYPE_DTS, pmt);
}

void BuildSubpictureType(CMediaType* pmt)
{
    pmt->SetType(&MEDIATYPE_DVD_ENCRYPTED_PACK);
    pmt->SetSubtype(&MEDIASUBTYPE_DVD_SUBPICTURE);
    pmt->SetFormatType(&GUID_NULL);
    pmt->ResetFormatBuffer();
}
