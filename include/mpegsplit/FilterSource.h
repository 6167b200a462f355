// For hosts that bring their own source: a Demuxer over any source filter whose
// first output pin offers IAsyncReader (a network reader, a memory source). The
// caller defines IBaseFilter with its platform's COM headers; this header only
// names it.
#pragma once

#include <string>

#include "mpegsplit/Demuxer.h"

struct IBaseFilter;

namespace mpegsplit {

// Builds the graph around pSource (which gains the graph's reference; the
// caller keeps its own), connects the splitter, which probes the source, and
// lists the streams. subject names the source in messages. Throws Error as
// Demuxer::open does.
Demuxer open_filter_source(IBaseFilter* pSource, const std::string& subject,
                           const OpenOptions& options = OpenOptions());

}  // namespace mpegsplit
