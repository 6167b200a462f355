// What the library says of a stream: the facts its headers state as the
// survey read them (the probe's own), else what its offered media types say
// (codec, picture size, frame rate, sample rate, channels, bit rate).
#pragma once

#include <string>
#include <vector>

#include "analysis/KeyFrame.h"
#include "analysis/StreamFacts.h"
#include "analysis/StreamSurvey.h"
#include "mpegsplit/Demuxer.h"
#include "baseclasses/MediaType.h"

namespace mpegsplit {

// Fills codec, the facts, media_types, offers_whole_packets and summary of
// *pStream from the types a pin offers (the first is the preferred).
void DescribeStream(const std::vector<CMediaType>& types, Stream* pStream);

// The facts of the surveyed stream a pin delivers over those of its media
// type; nothing changes when the survey named no codec.
void ApplySurveyedFacts(const StreamFacts& facts, Stream* pStream);

// A surveyed stream as the public API describes it.
SurveyedFacts SurveyedFactsOf(const SurveyedStream& stream);

// Why no pin carries a surveyed stream with these facts (UndeliveredStream::reason).
std::string UndeliveredReason(const StreamFacts& facts);

// Codec::Unknown for a name without a value.
Codec CodecOfName(const std::string& name);

// What makes the stream's samples key frames.
KeyFrameRule KeyFrameRuleOf(const Stream& stream);

}  // namespace mpegsplit
