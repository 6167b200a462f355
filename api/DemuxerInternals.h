// What the mpegsplit command reaches beneath the public Demuxer: the splitter's
// media types of each stream, the whole survey of the source's start (with the
// facts of every stream, delivered or not), and an open that keeps a source in
// which the splitter finds nothing to deliver, so that the command can name
// what the file holds instead. Not installed: these are the platform's types.
#pragma once

#include <string>
#include <vector>

#include "baseclasses/MediaType.h"
#include "mpegsplit/Demuxer.h"
#include "analysis/StreamSurvey.h"
#include "winapi/Interfaces.h"

namespace mpegsplit::detail {

// open_filter_source; with bKeepWithoutStreams a source without a stream to
// deliver gives a Demuxer with no streams rather than VFW_E_TYPE_NOT_ACCEPTED,
// and its seek() takes the splitter's own time (the byte over the byte rate)
// rather than a playing time to find the entry point for: the command finds
// its entry point itself. Its segment_start() is then unset after a seek.
Demuxer OpenFilterSource(IBaseFilter* pSource, const std::string& subject, const OpenOptions& options,
                         bool bKeepWithoutStreams);

// The types a stream's pin offers, the preferred first (Stream::media_types as
// the platform has them). Throws std::out_of_range for an unknown stream.
const std::vector<CMediaType>& MediaTypes(const Demuxer& demuxer, int stream);

// The survey of the source's start made at open (empty when it could not be made).
const StreamSurvey& Survey(const Demuxer& demuxer);
// The index in Survey().streams of the stream a pin delivers; -1 when none matched.
int SurveyedStreamOf(const Demuxer& demuxer, int stream);

}  // namespace mpegsplit::detail
