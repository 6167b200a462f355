// Where a run that starts at a time begins: the byte offset of the pack that
// holds the video packet with the last sequence header at or before the time
// (so the video output decodes from its first byte), found by bisection on the
// video presentation times and a scan of the neighbourhood, with the parser's
// header readers. Without video, the last packet of the first stream with a PTS
// at or before the time. Knows nothing of the filter graph.
#pragma once

#include "parser/StreamTiming.h"

struct SeekPoint {
    LONGLONG llOffset = 0;   // where reading starts (a pack start code)
    LONGLONG llEntryTicks = 0;  // PTS of the entry packet, relative to the stream start
    bool bFound = false;     // false: no entry at all (the run starts at 0)
};

// bStreamId: the stream whose entry points count (a video id for sequence
// headers, else any id: its first PTS). llTargetTicks: the requested time,
// 90 kHz ticks after llStartPts.
HRESULT LocateSeekPoint(IPositionedReader* pReader, LONGLONG llLength, ULONGLONG llStartPts, LONGLONG llTargetTicks,
                        BYTE bStreamId, bool bVideo, SeekPoint* pPoint);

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
