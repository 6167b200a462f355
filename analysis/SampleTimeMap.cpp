#include "analysis/SampleTimeMap.h"

#include <vector>

#include "parser/CProgramStreamParser.h"

LONGLONG SampleTimeMap::ToTicks(REFERENCE_TIME rt, ULONGLONG iTimed) const
{
    if (bZeroSpecial && rt == 0)
        return llZeroTicks;
    const LONGLONG llFrom = iTimed < cOwnBase ? llZeroTicks : llBaseTicks;
    // 100 ns units to 90 kHz ticks, rounded: the splitter truncated the other way.
    const __int128 units = __int128{rt} - rtOffset;
    const __int128 scaled = units * 9;
    const LONGLONG ticks = static_cast<LONGLONG>((scaled >= 0 ? scaled + 500 : scaled - 500) / 1000);
    return llFrom + ticks;
}

double SampleTimeMap::ToSeconds(REFERENCE_TIME rt, ULONGLONG iTimed) const
{
    return dStartSeconds + static_cast<double>(ToTicks(rt, iTimed)) / static_cast<double>(TICKS_PER_SECOND);
}

SampleTimeMap MapSampleTimes(IPositionedReader* pReader, LONGLONG llLength, ULONGLONG llClockStart, bool bSystem,
                             LONGLONG llOffset, const TimedStreamKey* pKeys, std::size_t cKeys, const StreamKey* pOwn,
                             bool bOwnAudio, bool bWhole)
{
    SampleTimeMap map;
    // A program stream's parser times every packet from the first timestamped
    // packet it routes, with a fixed offset added, except that the base packet
    // itself gets time 0 unless it is delivered whole. A system stream's parser
    // times from the first audio packet; a video packet before any audio starts
    // its own base, so a video time of 0 is that packet's.
    std::vector<StreamKey> keys;
    for (int pass = 0; pass < 2 && keys.empty(); ++pass)
        for (std::size_t i = 0; i < cKeys; ++i)
            if (!bSystem || (pass == 0) == pKeys[i].bAudio)
                keys.push_back(pKeys[i].key);
    ULONGLONG llBase = 0;
    ULONGLONG llOwn = 0;
    const bool bFound = FirstPtsFrom(pReader, llLength, llOffset, keys.data(), keys.size(), &llBase);
    const bool bOwn = pOwn && FirstPtsFrom(pReader, llLength, llOffset, pOwn, 1, &llOwn);
    ULONGLONG cLead = 0;
    if (bSystem && bOwn && !bOwnAudio)
        cLead = CountLeadingPackets(pReader, llLength, llOffset, *pOwn, keys.data(), keys.size());
    if (!bFound)
        return map;
    map.bValid = true;
    map.llBaseTicks = TimestampDifference(llClockStart, llBase);
    map.dStartSeconds = static_cast<double>(llClockStart) / TICKS_PER_SECOND;
    map.rtOffset = bSystem ? 0 : CProgramStreamParser::TIME_OFFSET;
    map.bZeroSpecial = bSystem ? bOwn : !bWhole;
    map.llZeroTicks = bSystem && bOwn ? TimestampDifference(llClockStart, llOwn) : map.llBaseTicks;
    map.cOwnBase = cLead;
    return map;
}
