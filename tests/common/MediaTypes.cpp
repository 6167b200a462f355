/*
 * Builds media types from three GUIDs and format bytes; the tag overload passes its four-byte
 * block to the general one.
 */
#include "common/MediaTypes.h"

namespace testkit {

CMediaType MakeType(const GUID& major, const GUID& sub, const GUID& format, std::vector<BYTE> formatBytes)
{
    CMediaType mt;
    mt.SetType(&major);
    mt.SetSubtype(&sub);
    mt.SetFormatType(&format);
    // With no bytes given, SetFormat is not called at all.
    if (!formatBytes.empty())
        mt.SetFormat(formatBytes.data(), static_cast<ULONG>(formatBytes.size()));
    return mt;
}

CMediaType MakeType(const GUID& major, const GUID& sub, BYTE tag)
{
    return MakeType(major, sub, FORMAT_MPEG2Video, {tag, 0x22, 0x33, 0x44});
}

}  // namespace testkit
