// What a stream's offered media types say about it, in the library's terms:
// codec, picture size, frame rate, sample rate, channels, bit rate.
#pragma once

#include <vector>

#include "mpegsplit/Demuxer.h"
#include "baseclasses/MediaType.h"

namespace mpegsplit {

// Fills codec, the facts, media_types, offers_whole_packets and summary of
// *pStream from the types a pin offers (the first is the preferred).
void DescribeStream(const std::vector<CMediaType>& types, Stream* pStream);

// "Video", "MPEG2_VIDEO", "MPEG2Video", "GUID_NULL"; the braced form for a GUID
// without a name.
std::string ShortTypeName(REFGUID g);

}  // namespace mpegsplit
