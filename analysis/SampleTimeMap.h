// The splitter's sample times back to the stream's own clock. The splitter
// rebases every time on the first timestamped packet it routes after a start or
// a seek; MapSampleTimes finds that packet (and the other facts the mapping
// needs) by reading the file from where the run starts.
#pragma once

#include <cstddef>

#include "analysis/SeekLocator.h"
#include "winapi/WinTypes.h"

// The splitter's sample times back to the stream's clock: the splitter rebases
// every time on the first timestamped packet it routes after a start or a seek.
struct SampleTimeMap {
    bool bValid = false;
    LONGLONG llBaseTicks = 0;      // that packet's PTS, 90 kHz ticks after the stream's start
    double dStartSeconds = 0.0;    // the stream's start PTS in seconds
    REFERENCE_TIME rtOffset = 0;   // added by the splitter to every time but the base's
    bool bZeroSpecial = false;     // a time of exactly 0 is not from the base but ...
    LONGLONG llZeroTicks = 0;      // ... this PTS's (ticks after the stream's start)
    ULONGLONG cOwnBase = 0;        // the first timed samples of the run are timed from llZeroTicks

    // Ticks after the stream's start of the iTimed'th timed sample of the run;
    // seconds of the stream's own clock (wraps unwrapped).
    LONGLONG ToTicks(REFERENCE_TIME rt, ULONGLONG iTimed) const;
    double ToSeconds(REFERENCE_TIME rt, ULONGLONG iTimed) const;
};

// The map for one pin's samples in a run that starts at llOffset. llClockStart:
// the start PTS of the clock's run the times count from. bSystem: an MPEG-1
// system stream (its parser times from the first audio packet). pKeys: every
// pin's stream, bAudio by key; own: this pin's stream (null: unknown). bWhole:
// the pin delivers whole packets. Invalid (bValid false) when no timestamped
// packet follows llOffset.
struct TimedStreamKey {
    StreamKey key;
    bool bAudio;
};
SampleTimeMap MapSampleTimes(IPositionedReader* pReader, LONGLONG llLength, ULONGLONG llClockStart, bool bSystem,
                             LONGLONG llOffset, const TimedStreamKey* pKeys, std::size_t cKeys, const StreamKey* pOwn,
                             bool bOwnAudio, bool bWhole);
