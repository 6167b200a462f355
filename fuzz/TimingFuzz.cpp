// The timing walk and the seek locator over arbitrary bytes: the clock's runs
// are measured, then a seek is located in the run that holds a time the first
// input byte chooses. Every read is checked against the input's size; the runs
// must lie in file order with their playing times summed, and a seek point
// within the searched run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "analysis/SeekLocator.h"
#include "fuzz/FuzzSupport.h"
#include "parser/StreamTiming.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cb)
{
    if (cb < 1)
        return 0;
    const BYTE bChoice = pData[0];
    fuzz::InputReader reader(pData + 1, cb - 1);
    const LONGLONG llLength = static_cast<LONGLONG>(cb - 1);
    StreamTiming timing;
    if (FAILED(MeasureStreamTiming(&reader, llLength, &timing)))
        __builtin_trap();
    LONGLONG llBefore = 0;
    LONGLONG llOffset = -1;
    for (const ClockSegment& run : timing.segments) {
        if (run.llOffset <= llOffset || run.llOffset > llLength || run.llBeforeTicks != llBefore || run.llPtsSpan < 0)
            __builtin_trap();
        llOffset = run.llOffset;
        llBefore += run.llPtsSpan;
    }
    if (!timing.segments.empty() && timing.llPtsSpan != llBefore)
        __builtin_trap();

    const LONGLONG llTicks = timing.llPtsSpan * bChoice / 255;
    const ClockSegment* pRun = SegmentAtTime(timing, llTicks);
    SeekSearch search;
    search.entry = static_cast<SeekEntry>(bChoice % 4);
    search.llResolution = 4096;
    search.bTimedByOtherStreams = bChoice & 0x80;
    ULONGLONG llStart = timing.llStartPts;
    LONGLONG llTarget = llTicks;
    if (pRun) {
        search.llFrom = pRun->llOffset;
        if (pRun + 1 < timing.segments.data() + timing.segments.size())
            search.llTo = pRun[1].llOffset;
        search.llSpanTicks = pRun->llPtsSpan;
        llStart = pRun->llStartPts;
        llTarget -= pRun->llBeforeTicks;
    }
    SeekPoint point;
    if (FAILED(LocateSeekPoint(&reader, llLength, llStart, llTarget, 0xE0, search, &point)))
        __builtin_trap();
    const LONGLONG llEnd = search.llTo < 0 ? llLength : search.llTo;
    if (point.bFound && (point.llOffset < search.llFrom || point.llOffset >= llEnd))
        __builtin_trap();
    return 0;
}
