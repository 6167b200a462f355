#include "parser/Ac3Header.h"

namespace {

// Bit rates in kbit/s by frmsizecod / 2.
constexpr WORD BIT_RATES_KBPS[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
// Sampling rates by fscod.
constexpr DWORD SAMPLE_RATES[3] = {48000, 44100, 32000};
// Full-bandwidth channels by acmod: 1+1, 1/0, 2/0, 3/0, 2/1, 3/1, 2/2, 3/2.
constexpr WORD FULL_BAND_CHANNELS[8] = {2, 1, 2, 3, 3, 4, 4, 5};

}  // namespace

WORD Ac3Header::FullBandChannels() const { return FULL_BAND_CHANNELS[acmod & 7u]; }

// ATSC A/52 syncinfo() and bsi() up to lfeon.
std::optional<Ac3Header> ReadAc3Header(std::span<const BYTE> bytes)
{
    if (bytes.size() < AC3_HEADER_SIZE)
        return std::nullopt;
    const BYTE* h = bytes.data();
    if (h[0] != 0x0B || h[1] != 0x77)
        return std::nullopt;
    Ac3Header a{};
    a.fscod = h[4] >> 6;
    a.frmsizecod = h[4] & 0x3Fu;
    a.bsid = h[5] >> 3;
    a.bsmod = h[5] & 7u;
    if (a.fscod == 3 || a.frmsizecod >= 38 || a.bsid > 10)
        return std::nullopt;
    a.acmod = h[6] >> 5;
    // cmixlev, surmixlev and dsurmod (2 bits each) come before lfeon where acmod
    // calls for them: a centre channel, surround channels, or 2/0.
    int bit = 3;
    if ((a.acmod & 1u) && a.acmod != 1)
        bit += 2;
    if (a.acmod & 4u)
        bit += 2;
    if (a.acmod == 2)
        bit += 2;
    const DWORD bits = DWORD{h[6]} << 8 | h[7];
    a.bLfe = (bits >> (15 - bit)) & 1u;

    const DWORD kbps = BIT_RATES_KBPS[a.frmsizecod / 2];
    const DWORD shift = a.bsid > 8 ? a.bsid - 8u : 0u;
    a.dwSampleRate = SAMPLE_RATES[a.fscod] >> shift;
    a.dwBitRate = kbps * 1000 >> shift;
    // 16-bit words of a frame: 1536 samples at the bit rate. At 44.1 kHz that is
    // not whole, and frmsizecod's low bit adds the word that rounds it up.
    const DWORD words = kbps * 1000 * AC3_SAMPLES_PER_FRAME / 16 / SAMPLE_RATES[a.fscod];
    a.cbFrame = 2 * (words + (a.fscod == 1 ? (a.frmsizecod & 1u) : 0u));
    return a;
}

std::optional<Ac3HeaderAt> FindAc3Header(std::span<const BYTE> bytes)
{
    for (std::size_t i = 0; i + AC3_HEADER_SIZE <= bytes.size(); ++i) {
        if (bytes[i] != 0x0B)
            continue;
        const std::optional<Ac3Header> a = ReadAc3Header(bytes.subspan(i));
        if (!a)
            continue;
        const std::size_t cbLeft = bytes.size() - i;
        if (a->cbFrame + AC3_HEADER_SIZE > cbLeft) {
            if (i == 0)
                return Ac3HeaderAt{i, *a};
            continue;
        }
        const std::optional<Ac3Header> next = ReadAc3Header(bytes.subspan(i + a->cbFrame));
        if (next && next->fscod == a->fscod && next->bsid == a->bsid)
            return Ac3HeaderAt{i, *a};
    }
    return std::nullopt;
}
