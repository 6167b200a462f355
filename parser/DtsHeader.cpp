#include "parser/DtsHeader.h"

namespace {

// Sample rates by SFREQ, 0 for the invalid codes.
constexpr DWORD SAMPLE_RATES[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050, 44100, 0, 0, 12000, 24000, 48000, 0, 0};
// Transmission bit rates in kbit/s by RATE; 0 for open, variable, lossless.
constexpr WORD BIT_RATES_KBPS[32] = {32,   56,   64,   96,   112,  128,  192,  224,  256,  320,  384,
                                     448,  512,  576,  640,  768,  960,  1024, 1152, 1280, 1344, 1408,
                                     1411, 1472, 1536, 1920, 2048, 3072, 3840, 0,    0,    0};
// Full-bandwidth channels by AMODE 0 to 15.
constexpr WORD FULL_BAND_CHANNELS[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};
constexpr DWORD MIN_FRAME_SIZE = 96;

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

}  // namespace

WORD DtsHeader::FullBandChannels() const { return FULL_BAND_CHANNELS[amode & 15u]; }

// DTS core frame header: SYNC, FTYPE, SHORT, CPF, NBLKS, FSIZE, AMODE, SFREQ,
// RATE, then five flags, EXT_AUDIO_ID, EXT_AUDIO, ASPF, LFF.
std::optional<DtsHeader> ReadDtsHeader(std::span<const BYTE> bytes)
{
    if (bytes.size() < DTS_HEADER_SIZE)
        return std::nullopt;
    const BYTE* h = bytes.data();
    if (h[0] != 0x7F || h[1] != 0xFE || h[2] != 0x80 || h[3] != 0x01)
        return std::nullopt;
    DtsHeader d{};
    CHeaderBits bits(h + 4);
    d.bNormalFrame = bits.Read(1) != 0;
    bits.Read(5 + 1);  // SHORT, CPF
    d.nblks = static_cast<BYTE>(bits.Read(7));
    d.cbFrame = bits.Read(14) + 1;
    d.amode = static_cast<BYTE>(bits.Read(6));
    d.sfreq = static_cast<BYTE>(bits.Read(4));
    d.rateIndex = static_cast<BYTE>(bits.Read(5));
    bits.Read(5 + 3 + 1 + 1);  // DOWNMIX, DYNF, TIMEF, AUXF, HDCD, EXT_AUDIO_ID, EXT_AUDIO, ASPF
    d.lff = static_cast<BYTE>(bits.Read(2));
    d.dwSampleRate = SAMPLE_RATES[d.sfreq];
    if (d.dwSampleRate == 0 || d.amode >= 16 || d.cbFrame < MIN_FRAME_SIZE || d.lff == 3)
        return std::nullopt;
    d.dwBitRate = DWORD{BIT_RATES_KBPS[d.rateIndex]} * 1000;
    return d;
}

std::optional<DtsHeaderAt> FindDtsHeader(std::span<const BYTE> bytes)
{
    for (std::size_t i = 0; i + DTS_HEADER_SIZE <= bytes.size(); ++i) {
        if (bytes[i] != 0x7F)
            continue;
        const std::optional<DtsHeader> d = ReadDtsHeader(bytes.subspan(i));
        if (!d)
            continue;
        const std::size_t cbLeft = bytes.size() - i;
        if (d->cbFrame + DTS_HEADER_SIZE > cbLeft)
            return DtsHeaderAt{i, *d};
        const std::optional<DtsHeader> next = ReadDtsHeader(bytes.subspan(i + d->cbFrame));
        if (next && next->sfreq == d->sfreq && next->amode == d->amode)
            return DtsHeaderAt{i, *d};
    }
    return std::nullopt;
}
