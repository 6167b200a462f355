// SampleClock: a stream's own PTS of each sample the splitter times, from the
// map of the run (analysis/SampleTimeMap.h) and the count of timed samples the
// stream has delivered in it. One per stream, used by its delivering thread.
#pragma once

#include <cstdint>
#include <optional>

#include "analysis/SampleTimeMap.h"
#include "mpegsplit/Demuxer.h"

namespace mpegsplit {

class SampleClock {
public:
    SampleClock() = default;
    SampleClock(const SampleTimeMap& map, ULONGLONG llClockStart) : m_map(map), m_llClockStart(llClockStart) {}

    // Sets pSample->pts when it has a time the map can place; counts it.
    void Place(Sample* pSample)
    {
        if (!pSample->time)
            return;
        if (m_map.bValid) {
            const LONGLONG llTicks = m_map.ToTicks(pSample->time->count(), m_cTimed);
            pSample->pts = static_cast<std::int64_t>((m_llClockStart + static_cast<ULONGLONG>(llTicks)) & TIMESTAMP_MASK);
        }
        ++m_cTimed;
    }

private:
    SampleTimeMap m_map;
    ULONGLONG m_llClockStart = 0;
    ULONGLONG m_cTimed = 0;
};

}  // namespace mpegsplit
