/*
 * Chooses how a stream is written to disk from its media type and context. LPCM gets a WAV writer,
 * subpictures a VobSub pair, and the rest, like every raw request, the plain bytes. Extension,
 * side file and writer are decided separately but by the same two tests, so a new format has to be
 * added to each.
 */
#include "tools/StreamFileFormats.h"

#include <cmath>
#include <cstring>

#include "tools/CVobSubFormat.h"
#include "tools/CWavFileFormat.h"
#include "tools/MediaTypeDescription.h"
#include "winapi/FormatBlocks.h"

namespace {

// A stream typed as PES packets is excluded even if its subtype matches, and so is written as
// plain bytes.
bool IsLpcm(const AM_MEDIA_TYPE& mt)
{
    return mt.majortype != MEDIATYPE_MPEG2_PES && mt.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO;
}

bool IsSubpicture(const AM_MEDIA_TYPE& mt)
{
    return mt.majortype != MEDIATYPE_MPEG2_PES && mt.subtype == MEDIASUBTYPE_DVD_SUBPICTURE;
}

}  // namespace

std::string StreamFileExtensionFor(const AM_MEDIA_TYPE& mt, const StreamFileContext& context)
{
    if (!context.bRaw && IsLpcm(mt))
        return ".wav";
    if (!context.bRaw && IsSubpicture(mt))
        return ".sub";
    return StreamFileExtension(mt);
}

std::string StreamSideFile(const AM_MEDIA_TYPE& mt, const StreamFileContext& context, const std::string& base)
{
    return !context.bRaw && IsSubpicture(mt) ? base + ".idx" : std::string();
}

VobSubSettings VobSubSettingsFor(const StreamFileContext& context)
{
    VobSubSettings s;
    if (context.dwVideoWidth > 0 && context.dwVideoHeight > 0) {
        s.dwWidth = context.dwVideoWidth;
        s.dwHeight = context.dwVideoHeight;
    } else {
        s.dwWidth = 720;
        // A rate within 0.01 of 25 means 576 lines; 29.97, or an unknown 0.0, gives 480.
        s.dwHeight = std::fabs(context.dVideoFrameRate - 25.0) < 0.01 ? 576 : 480;
    }
    if (context.palette)
        s.palette = *context.palette;
    if (context.language.size() == 2)
        s.language = context.language;
    // The mask keeps the top three bits, so 0x20 to 0x3F pass: 0x23 gives index 3, while 0x80
    // gives 0.
    s.iIndex = (context.bSubStreamId & 0xE0) == 0x20 ? context.bSubStreamId - 0x20 : 0;
    return s;
}

std::unique_ptr<CStreamFileFormat> MakeStreamFileFormat(const AM_MEDIA_TYPE& mt, const StreamFileContext& context,
                                                        const std::string& streamPath, const std::string& sidePath)
{
    if (context.bRaw)
        return nullptr;
    if (IsLpcm(mt)) {
        // The pin's layout, for the header of a stream that delivers no frame.
        WAVEFORMATEX wfx{};
        // A format block too short for the structure is not read; the zeros left in wfx then lead
        // to 16 bits, 2 channels and 48000 Hz.
        if (mt.pbFormat && mt.cbFormat >= sizeof(wfx))
            std::memcpy(&wfx, mt.pbFormat, sizeof(wfx));
        const WORD wBits = wfx.wBitsPerSample == 20 || wfx.wBitsPerSample == 24 ? wfx.wBitsPerSample : 16;
        const WORD nChannels = wfx.nChannels >= 1 && wfx.nChannels <= 8 ? wfx.nChannels : 2;
        const DWORD dwRate = wfx.nSamplesPerSec ? wfx.nSamplesPerSec : 48000;
        return std::make_unique<CWavFileFormat>(streamPath, wBits, dwRate, nChannels);
    }
    if (IsSubpicture(mt)) {
        // The same test as for iIndex in VobSubSettingsFor, so id and index agree: an id out of
        // range becomes 0x20 with index 0.
        const BYTE bId = (context.bSubStreamId & 0xE0) == 0x20 ? context.bSubStreamId : 0x20;
        return std::make_unique<CVobSubFormat>(sidePath, VobSubSettingsFor(context), bId);
    }
    return nullptr;
}
