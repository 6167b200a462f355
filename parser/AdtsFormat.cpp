/*
 * Builds the media type for AAC audio from the first ADTS header that the search accepts, and
 * leaves *pmt untouched when there is none.
 */
#include "parser/AdtsFormat.h"

#include "parser/AdtsHeader.h"
#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"

bool DecodeAdtsHeader(const BYTE* p, DWORD cbAvailable, AdtsSearch search, CMediaType* pmt)
{
    const std::optional<AdtsHeaderAt> found =
        p ? FindAdtsHeader({p, cbAvailable}, search == AdtsSearch::Anywhere) : std::nullopt;
    if (!found)
        return false;
    const AdtsHeader& a = found->header;
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_MPEG_ADTS_AAC;
    wfx.nChannels = a.ChannelCount();
    wfx.nSamplesPerSec = a.dwSampleRate;
    // The division drops the fraction: a 371-byte frame at 44,100 Hz gives 371 × 44,100 / 1024 =
    // 15,977 bytes per second.
    wfx.nAvgBytesPerSec = static_cast<DWORD>(ULONGLONG{a.cbFrame} * a.dwSampleRate / 1024);
    wfx.nBlockAlign = 1;
    wfx.wBitsPerSample = 0;
    wfx.cbSize = 0;
    pmt->SetType(&MEDIATYPE_Audio);
    pmt->SetSubtype(&MEDIASUBTYPE_MPEG_ADTS_AAC);
    pmt->SetFormatType(&FORMAT_WaveFormatEx);
    return pmt->SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx));
}
