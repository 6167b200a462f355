// Which file the demux command writes for a stream: a WAV for DVD LPCM, a
// VobSub pair (.sub + .idx) for DVD subpictures, the bare payload for the rest
// and for every stream when the raw payload is asked for.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "baseclasses/MediaType.h"
#include "tools/CStreamFileFormat.h"
#include "tools/CVobSubIndex.h"

// What is known of a stream beyond its media type, for its file.
struct StreamFileContext {
    bool bRaw = false;                     // the payload as the pin delivers it
    BYTE bSubStreamId = 0x20;              // a subpicture's sub-stream id (0x20 to 0x3F)
    DWORD dwVideoWidth = 0;                // the video's frame size and rate; 0: unknown
    DWORD dwVideoHeight = 0;
    double dVideoFrameRate = 0.0;
    std::optional<VobSubPalette> palette;  // --palette, or a program chain's (VobSubPaletteFromYCrCb)
    std::string language;                  // two letters; empty: unknown
};

// ".wav", ".sub", or StreamFileExtension's choice.
std::string StreamFileExtensionFor(const AM_MEDIA_TYPE& mt, const StreamFileContext& context);
// The side file a format writes beside the stream file (the VobSub ".idx"),
// named from the stream file's base; empty when there is none.
std::string StreamSideFile(const AM_MEDIA_TYPE& mt, const StreamFileContext& context, const std::string& base);
// The format to write the stream file in (null: the bytes as they are), given
// the paths of the stream file and of its side file.
std::unique_ptr<CStreamFileFormat> MakeStreamFileFormat(const AM_MEDIA_TYPE& mt, const StreamFileContext& context,
                                                        const std::string& streamPath, const std::string& sidePath);
// The VobSub settings for a stream: the frame size from the video (else
// 720x576 at 25 frames per second, 720x480 otherwise), the palette (else the
// default), the language (else "--"), the index from the sub-stream id.
VobSubSettings VobSubSettingsFor(const StreamFileContext& context);
