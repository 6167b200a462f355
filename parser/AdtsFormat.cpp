/*
 * Slides along the payload until a header passes its own field checks and the next-frame check,
 * and only then writes the media type, from that header alone.
 */
#include "parser/AdtsFormat.h"

#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"

namespace {

constexpr DWORD ADTS_HEADER_SIZE = 7;

// The mask ignores the MPEG version and CRC bits: FF F1 and FF F9 pass, while FF FB, an MP3
// header, fails on its layer bits.
bool IsSyncword(const BYTE* h) { return h[0] == 0xFF && (h[1] & 0xF6) == 0xF0; }

}  // namespace

bool DecodeAdtsHeader(const BYTE* p, DWORD cbAvailable, AdtsSearch search, CMediaType* pmt)
{
    static constexpr DWORD RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    // The size test comes first because the unsigned subtraction would wrap below seven bytes.
    for (DWORD i = 0; cbAvailable >= ADTS_HEADER_SIZE && i <= cbAvailable - ADTS_HEADER_SIZE; ++i) {
        if (search == AdtsSearch::AtStart && i > 0)
            break;
        const BYTE* h = p + i;
        if (!IsSyncword(h))
            continue;
        const DWORD frequencyIndex = (h[2] >> 2) & 0x0Fu;
        const DWORD channels = DWORD{h[2] & 1u} << 2 | h[3] >> 6;
        // Bytes 80 2E 7F give 0 + 368 + 3 = 371.
        const DWORD cbFrame = DWORD{h[3] & 3u} << 11 | DWORD{h[4]} << 3 | h[5] >> 5;
        if (frequencyIndex >= 13 || cbFrame < ADTS_HEADER_SIZE)
            continue;
        const DWORD cbLeft = cbAvailable - i;
        // Without both syncword bytes of the next frame in the span, this header alone decides.
        if (cbFrame + 2 <= cbLeft && !IsSyncword(h + cbFrame))
            continue;

        WAVEFORMATEX wfx{};
        wfx.wFormatTag = WAVE_FORMAT_MPEG_ADTS_AAC;
        wfx.nChannels = static_cast<WORD>(channels == 7 ? 8 : channels == 0 ? 2 : channels);
        wfx.nSamplesPerSec = RATES[frequencyIndex];
        wfx.nAvgBytesPerSec = static_cast<DWORD>(ULONGLONG{cbFrame} * wfx.nSamplesPerSec / 1024);
        wfx.nBlockAlign = 1;
        wfx.wBitsPerSample = 0;
        wfx.cbSize = 0;
        pmt->SetType(&MEDIATYPE_Audio);
        pmt->SetSubtype(&MEDIASUBTYPE_MPEG_ADTS_AAC);
        pmt->SetFormatType(&FORMAT_WaveFormatEx);
        return pmt->SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx));
    }
    return false;
}
