// The library's streams as the command shows them: each output pin, numbered
// from 1, with the platform's form of the types it offers (for the command's
// writers and its descriptions) and the surveyed stream it carries, and the
// survey of the file's start rebuilt from the library's facts: first the
// streams the pins carry, then the streams without a pin, in their order.
#pragma once

#include <string>
#include <vector>

#include "analysis/StreamSurvey.h"
#include "baseclasses/MediaType.h"
#include "mpegsplit/Demuxer.h"

struct Pin {
    int stream = 0;     // mpegsplit::Stream::index
    int index = 0;      // stream + 1, as the user names it
    std::string name;   // "Video", "Audio", "AC3", "Private_2"
    const std::vector<CMediaType>* pTypes = nullptr;  // in the order offered (the first is preferred)
    const SurveyedStream* pSurveyed = nullptr;        // null when none matched
};

struct LibraryStreams {
    LibraryStreams() = default;
    // The pins point into the members.
    LibraryStreams(const LibraryStreams&) = delete;
    LibraryStreams& operator=(const LibraryStreams&) = delete;

    StreamSurvey survey;
    std::vector<std::vector<CMediaType>> types;  // by pin
    std::vector<Pin> pins;
    std::vector<int> pinStreams;                 // by pin, its index in the survey (-1: none)
};

// Fills *pStreams (empty) from the Demuxer's streams and undelivered streams.
void TakeStreams(const mpegsplit::Demuxer& demuxer, LibraryStreams* pStreams);
