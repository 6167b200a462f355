// Media types for the doubles and the tests that connect them: any GUIDs with
// format bytes, and small video, audio and AC-3 types told apart by a tag.
#pragma once

#include <vector>

#include "baseclasses/MediaType.h"

namespace testkit {

// A type with the given GUIDs and format bytes.
CMediaType MakeType(const GUID& major, const GUID& sub, const GUID& format, std::vector<BYTE> formatBytes = {});
// A type with a four-byte MPEG-2 video format block whose first byte is tag.
CMediaType MakeType(const GUID& major, const GUID& sub, BYTE tag);

inline CMediaType VideoType(BYTE tag = 1)
{
    return MakeType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, tag);
}
inline CMediaType AudioType(BYTE tag = 2)
{
    return MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO, tag);
}
inline CMediaType Ac3Type()
{
    return MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, FORMAT_WaveFormatEx, {7, 7});
}

}  // namespace testkit
