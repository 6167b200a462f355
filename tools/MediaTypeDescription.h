// How the command names and shows media types: the platform's GUID names without
// their MEDIATYPE_/MEDIASUBTYPE_/FORMAT_ prefix, the format block decoded into the
// platform's field names, a one-line summary and the file extension of a stream.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "baseclasses/MediaType.h"
#include "host/GuidNames.h"
#include "mpegsplit/Demuxer.h"


// The platform's type of a media type as the library lists it (names without
// their prefixes, the format block), for the command's writers and its
// descriptions: the GUIDs the splitter offers by their names, a braced GUID as
// it is, GUID_NULL for any other name.
CMediaType PlatformMediaType(const mpegsplit::MediaType& type);

// {"majortype":..., "subtype":..., "formattype":..., "format":{...}}
nlohmann::ordered_json MediaTypeJson(const AM_MEDIA_TYPE& mt);
// The fields of the format block by their platform names; an empty object when
// there is no block, and only the fields the block is long enough to hold.
nlohmann::ordered_json FormatJson(const AM_MEDIA_TYPE& mt);

// "Video/MPEG2_VIDEO/MPEG2Video"
std::string MediaTypeLabel(const AM_MEDIA_TYPE& mt);
// What a reader wants to know first: "720x480, 29.97 fps, 6000 kbit/s" or
// "MPEG-1 Layer II, 48000 Hz, mono, 192 kbit/s"; empty when the block says nothing.
std::string FormatSummary(const AM_MEDIA_TYPE& mt);

// ".m2v", ".m1v", ".mp1", ".mp2", ".mp3", ".ac3", ".lpcm", ".dts", ".sup", ".h264",
// ".hevc", ".aac", ".pes" (whole packets), ".bin".
std::string StreamFileExtension(const AM_MEDIA_TYPE& mt);
