/*
 * Turns DVD sub-stream headers into media types. The two audio decoders parse first and touch *pmt
 * only after a header is accepted, then fill a WAVEFORMATEX and share one helper to store it;
 * subpictures need no parsing.
 */
#include "parser/DvdStreamFormats.h"

#include "parser/DtsHeader.h"
#include "parser/LpcmHeader.h"
#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"

namespace {

bool SetWaveFormat(const WAVEFORMATEX& wfx, REFGUID subtype, CMediaType* pmt)
{
    pmt->SetType(&MEDIATYPE_Audio);
    pmt->SetSubtype(&subtype);
    pmt->SetFormatType(&FORMAT_WaveFormatEx);
    // A failure here returns false with the three GUIDs already set.
    return pmt->SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx));
}

}  // namespace

bool DecodeLpcmHeader(const BYTE* h, DWORD cbAvailable, CMediaType* pmt)
{
    const std::optional<LpcmHeader> l = h ? ReadLpcmHeader({h, cbAvailable}) : std::nullopt;
    if (!l)
        return false;
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = l->nChannels;
    wfx.nSamplesPerSec = l->dwSampleRate;
    wfx.wBitsPerSample = l->wBitsPerSample;
    // Two 20-bit channels give 2 * 20 * 2 / 8 = 10 bytes, a pair of sample frames.
    wfx.nBlockAlign = l->BlockAlign();
    wfx.nAvgBytesPerSec = l->BytesPerSecond();
    wfx.cbSize = 0;
    return SetWaveFormat(wfx, MEDIASUBTYPE_DVD_LPCM_AUDIO, pmt);
}

bool DecodeDtsHeader(const BYTE* p, DWORD cbAvailable, CMediaType* pmt)
{
    const std::optional<DtsHeaderAt> found = p ? FindDtsHeader({p, cbAvailable}) : std::nullopt;
    if (!found)
        return false;
    const DtsHeader& d = found->header;
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_DTS2;
    wfx.nChannels = d.ChannelCount();
    wfx.nSamplesPerSec = d.dwSampleRate;
    wfx.nAvgBytesPerSec = d.dwBitRate / 8;
    // The cast loses nothing: a 14-bit FSIZE plus 1 is at most 16384.
    wfx.nBlockAlign = static_cast<WORD>(d.cbFrame);
    wfx.wBitsPerSample = 0;
    wfx.cbSize = 0;
    return SetWaveFormat(wfx, MEDIASUBTYPE_DTS, pmt);
}

void BuildSubpictureType(CMediaType* pmt)
{
    pmt->SetType(&MEDIATYPE_DVD_ENCRYPTED_PACK);
    pmt->SetSubtype(&MEDIASUBTYPE_DVD_SUBPICTURE);
    pmt->SetFormatType(&GUID_NULL);
    // Drops any format block left from an earlier use of *pmt, to match GUID_NULL.
    pmt->ResetFormatBuffer();
}
