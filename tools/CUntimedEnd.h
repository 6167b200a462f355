// CUntimedEnd: where a run with an end time (--to, --duration) ends for the
// samples that carry no time of their own: video that a multiplexer wrote
// without presentation times, private stream 2, the packets before a stream's
// first PTS. Their end is a position in the file: the first timestamped packet,
// of any stream, whose time is at or past the end time, found from the point the
// seek locator gives for that time (which times an untimed packet by the last
// timestamped packet of any stream before it). A sample that starts at or after
// that packet comes after the end; one before it, before. The sample's position
// comes from the file source's read log, so the judgement costs no read and no
// lock per packet.
//
// The search reads a bounded distance past the locator's point before the
// run; when a sample lies at or past where it stopped (the end is further on,
// or a followed file did not hold it yet), it goes on from there.
//
// Threads: Locate on the control thread before the run; Reached from any
// delivering thread (one at a time per stream, several streams at once with the
// splitter's queue threads). A search that goes on during the run is made under
// m_mutex; the found position and how far the search got are atomics.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "host/CFileRangeReader.h"

class CTrackedFileSource;

class CUntimedEnd {
public:
    // fd: the input opened for this search, owned from here on. pSource: the
    // source the splitter reads, which outlives this object's use. llEndTicks:
    // the end time, 90 kHz ticks after llStartPts (the stream's start).
    CUntimedEnd(int fd, const CTrackedFileSource* pSource, ULONGLONG llStartPts, LONGLONG llEndTicks);
    ~CUntimedEnd();
    CUntimedEnd(const CUntimedEnd&) = delete;
    CUntimedEnd& operator=(const CUntimedEnd&) = delete;

    // Looks for the end position in the llLength bytes there are, from the
    // locator's point for the end time on bStreamId's packets, and never
    // before llRunStart (where the run's reading starts). A failed read leaves
    // the position unknown: untimed samples are then kept.
    void Locate(LONGLONG llLength, LONGLONG llRunStart, BYTE bStreamId);
    // Whether the sample [p, p + cb) the splitter delivers lies at or past the
    // end position; false when its position is unknown.
    bool Reached(const BYTE* p, LONG cb);
    // The end position (a packet's start code), or -1 while none is known.
    LONGLONG Position() const { return m_llEnd.load(std::memory_order_acquire); }

private:
    // Walks the packets from m_llResume up to llTo (at most the file's end)
    // for the first one with a time at or past the end. Under m_mutex.
    void ScanTo(LONGLONG llTo);

    int m_fd;
    CFileRangeReader m_reader;
    const CTrackedFileSource* m_pSource;
    ULONGLONG m_llStartPts;
    LONGLONG m_llEndTicks;
    std::mutex m_mutex;
    std::vector<BYTE> m_buffer;
    LONGLONG m_llResume = 0;   // where the walk goes on: the start of a pack or packet not yet walked
    bool m_bMpeg1 = false;     // the syntax of the last pack header walked
    std::atomic<LONGLONG> m_llEnd{-1};
    // Every packet before this has been walked (and none was at or past the end).
    std::atomic<LONGLONG> m_llScanned{0};
};
