// How fast a multiplex runs and where its time lies, measured from its own clock
// references with a few positioned reads: the pack headers' system clock
// references (SCR) and the PES packets' presentation times (PTS) at the start of
// the source and in its final megabyte. The byte rate is the bytes between the
// first and the last SCR over their time difference; 33-bit wraps are unwrapped
// and a jump of the SCR is told from the steady rate around it. Without two SCRs
// the PTSs of one stream stand in, and without those the first pack's
// program_mux_rate, which is only the ceiling the multiplexer promised.
//
// A restart of the clock (two titles joined, a recording resumed) is judged by
// the presentation times, not the SCR: a multiplexer may step its SCR while the
// times it presents run on. The times of one stream are followed from the start
// to the end, bisecting each gap between the windows read where its clock does
// not run on at the rate around it, until each restart lies between two
// neighbouring times. The playing time is then the sum of the clock's runs.
//
// Nothing here knows of the filter graph: the caller reads through its own
// source (a file, an IAsyncReader) behind IPositionedReader.
#pragma once

#include <cstddef>
#include <vector>

#include "winapi/WinTypes.h"

class IPositionedReader {
public:
    // Up to cb bytes at llPosition into pBuffer; *pcbRead is what was read (fewer
    // at the end of the source). S_OK, or the failure.
    virtual HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) = 0;

protected:
    ~IPositionedReader() = default;
};

// 90 kHz clock ticks in 33 bits.
constexpr ULONGLONG TIMESTAMP_MASK = (ULONGLONG{1} << 33) - 1;
constexpr LONGLONG TICKS_PER_SECOND = 90000;

// b − a across one 33-bit wrap, in (−2^32, 2^32].
LONGLONG TimestampDifference(ULONGLONG a, ULONGLONG b);

// One clock reference or presentation time and the file offset of its packet.
struct TimeReference {
    LONGLONG llOffset;   // of the pack or PES start code
    ULONGLONG llTicks;   // 33 bits, 90 kHz
    BYTE bStreamId;      // 0xBA for an SCR, the PES stream id for a PTS
};

// The references of one span of a multiplex, in file order.
struct TimeReferences {
    std::vector<TimeReference> scrs;
    std::vector<TimeReference> ptss;
    DWORD dwFirstMuxRate = 0;  // program_mux_rate of the first pack, units of 50 bytes/s
};

// Collects every pack SCR and PES PTS whose header lies whole within the span,
// met by the packet walk (CPacketHeaderScan); llBase is the span's offset in
// the file. Header readers check every byte against cb before reading it.
void CollectTimeReferences(const BYTE* p, std::size_t cb, LONGLONG llBase, TimeReferences* pRefs);

// ISO/IEC 11172-1 / 13818-1 pack header at p (00 00 01 BA): its SCR base and mux
// rate; false when the header is not whole within cb or not a pack header.
bool ReadPackClockReference(const BYTE* p, std::size_t cb, ULONGLONG* pScr, DWORD* pMuxRate);
// ISO/IEC 13818-1 PES header or ISO/IEC 11172-1 packet header at p (00 00 01 id):
// its PTS; false without one or when the fields do not lie within cb.
bool ReadPacketPresentationTime(const BYTE* p, std::size_t cb, ULONGLONG* pPts);

enum class RateBasis {
    None,      // nothing to measure with
    Scr,       // system clock references
    Pts,       // presentation times of one stream
    MuxRate,   // the first pack's program_mux_rate
};

// One run of the presentation clock: the bytes from llOffset to the next run's.
struct ClockSegment {
    LONGLONG llOffset = 0;       // the first reference of the run's clock (0 for the first run)
    ULONGLONG llStartPts = 0;    // its earliest PTS at the start, 33 bits
    LONGLONG llPtsSpan = 0;      // its last PTS − llStartPts, unwrapped
    LONGLONG llBeforeTicks = 0;  // the playing time of the runs before it
};

struct StreamTiming {
    double dByteRate = 0.0;     // bytes per second; 0.0 when nothing could be measured
    RateBasis basis = RateBasis::None;
    // The presentation clock restarts in the source (without presentation
    // times: the SCR jumps).
    bool bClockRestart = false;
    bool bHasPts = false;
    ULONGLONG llStartPts = 0;   // the earliest PTS at the start, 33 bits (of the first run)
    // The playing time: the sum of the runs' spans (a run before a restart to the
    // end of its last presentation); 0 when a restart could not be placed.
    LONGLONG llPtsSpan = 0;
    // With bHasPts: the clock's runs in file order, one without a restart; empty
    // when a restart could not be placed.
    std::vector<ClockSegment> segments;
};

// The run that holds the playing time llTicks (ticks after the start, summed
// over the runs): the last whose llBeforeTicks is not past it; null without runs.
const ClockSegment* SegmentAtTime(const StreamTiming& timing, LONGLONG llTicks);

// Bytes read at each end of the source.
constexpr LONG TIMING_WINDOW = 1 << 20;

// Measures a source of llLength bytes (what exists now). S_OK with *pTiming set
// (its basis None when the source holds no reference at all), or a read failure.
HRESULT MeasureStreamTiming(IPositionedReader* pReader, LONGLONG llLength, StreamTiming* pTiming);
