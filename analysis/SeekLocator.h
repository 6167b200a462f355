// Where a run that starts at a time begins: the byte offset of the pack that
// holds the video packet with the last entry point at or before the time (a
// sequence header for MPEG-1/2 video, an access unit a decoder can start at for
// H.264 and HEVC), so the video output decodes from its first byte. Found by
// bisection on the video presentation times and a scan of the neighbourhood
// before the bisection's point, with the parser's header readers. A bisection
// step whose window holds no time of the stream reads on to its next one (a
// stream timed once a GOP, a hole of zeros or garbage) and takes another
// stream's time or the SCR only when none follows; a time no other time bears
// out, or far outside the run's, is passed over. A search can be kept to one
// run of a clock that restarts. Without video, the last packet of the first
// stream with a PTS at or before the time. Knows nothing of the filter graph.
#pragma once

#include "parser/StreamTiming.h"

struct SeekPoint {
    LONGLONG llOffset = 0;   // where reading starts (a pack start code)
    LONGLONG llEntryTicks = 0;  // PTS of the entry packet, relative to the stream (run) start
    bool bFound = false;     // false: no entry at all (the run starts at 0)
    // No entry at or before the time lies within the look-back bound before the
    // bisection's point: the entry is an earlier one the search saw on its way
    // (at the latest the stream's first), more than a GOP before the time.
    bool bFallback = false;
    // The stream's times step back between two places the search read: the
    // clock restarts in the file, and a time may occur on both sides of it.
    bool bClockRestart = false;
};

// What counts as an entry point of the seek stream.
enum class SeekEntry {
    FirstPts,        // any packet with a PTS (audio, private streams)
    SequenceHeader,  // MPEG-1/2 video: a packet holding a sequence header
    H264,            // an access unit with SPS, PPS and an IDR slice or a recovery point SEI
    Hevc,            // an access unit with VPS, SPS, PPS and an IRAP picture
};

// The look-back bound: bytes scanned before the bisection's point for an entry.
constexpr LONGLONG DEFAULT_SEEK_LOOK_BACK = 32 << 20;

struct SeekSearch {
    SeekEntry entry = SeekEntry::FirstPts;
    LONGLONG llMaxLookBack = DEFAULT_SEEK_LOOK_BACK;
    LONGLONG llResolution = 262144;  // the bisection stops at an interval this small
    // The stream's packets carry no PTS: each takes the time of the last
    // timestamped packet of any stream before it (the multiplexer keeps the
    // streams of one time close together).
    bool bTimedByOtherStreams = false;
    // The bytes searched: one run of the clock (llTo −1: to the end).
    LONGLONG llFrom = 0;
    LONGLONG llTo = -1;
    // The run's span of times when known (−1: not): a time far past it is of no clock.
    LONGLONG llSpanTicks = -1;
};

// bStreamId: the stream whose entry points count. llTargetTicks: the requested
// time, 90 kHz ticks after llStartPts. S_OK (*pPoint says what was found) or a
// read failure.
HRESULT LocateSeekPoint(IPositionedReader* pReader, LONGLONG llLength, ULONGLONG llStartPts, LONGLONG llTargetTicks,
                        BYTE bStreamId, const SeekSearch& search, SeekPoint* pPoint);
// bVideo: sequence headers count, else any timestamped packet.
inline HRESULT LocateSeekPoint(IPositionedReader* pReader, LONGLONG llLength, ULONGLONG llStartPts,
                               LONGLONG llTargetTicks, BYTE bStreamId, bool bVideo, SeekPoint* pPoint)
{
    SeekSearch search;
    search.entry = bVideo ? SeekEntry::SequenceHeader : SeekEntry::FirstPts;
    return LocateSeekPoint(pReader, llLength, llStartPts, llTargetTicks, bStreamId, search, pPoint);
}

// The PTS of the first packet at or after llOffset whose stream id passes the
// filter (a list of ids, 0-terminated, and for 0xBD the sub-stream ids in pSubs)
// and that carries one; false when none lies within the next few megabytes.
struct StreamKey {
    BYTE bStreamId;
    bool bHasSubStream;
    BYTE bSubStreamId;
};
bool FirstPtsFrom(IPositionedReader* pReader, LONGLONG llLength, LONGLONG llOffset, const StreamKey* pKeys,
                  std::size_t cKeys, ULONGLONG* pPts);

// The timestamped packets of own at or after llOffset that come before the first
// packet (timestamped or not) of any of the keys.
ULONGLONG CountLeadingPackets(IPositionedReader* pReader, LONGLONG llLength, LONGLONG llOffset, const StreamKey& own,
                              const StreamKey* pKeys, std::size_t cKeys);
