/*
 * Turns a stream survey and the file's timing into JSON members and lines of text. Pins are tied
 * to surveyed streams by index, and StreamsWithoutPin works out the rest for both the JSON list
 * and the text lines, so the two name the same streams in the same order. Times pass through
 * PtsSeconds or Millis, which gives JSON and text the same millisecond rounding. Unknown values
 * become JSON null, so the keys stay present.
 */
#include "tools/StreamReport.h"

#include <cmath>
#include <cstdio>

#include "tools/StreamFactsJson.h"

using json = nlohmann::ordered_json;

namespace {

std::string Hex(BYTE b)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

// These names go into the JSON as they are, so changing one changes the output that readers of it
// see.
const char* BasisName(RateBasis basis)
{
    switch (basis) {
    case RateBasis::Scr:
        return "scr";
    case RateBasis::Pts:
        return "pts";
    case RateBasis::MuxRate:
        return "mux_rate";
    default:
        return "none";
    }
}

double Millis(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

}  // namespace

// At 90 kHz, 47100 ticks are 0.52333 s and come out as 0.523.
double PtsSeconds(ULONGLONG llTicks)
{
    return Millis(static_cast<double>(llTicks) / static_cast<double>(TICKS_PER_SECOND));
}

// The pointer leads into the survey's vector and holds only while that vector lives unchanged.
const SurveyedStream* SurveyedAt(const StreamSurvey& survey, int index)
{
    return index >= 0 && static_cast<std::size_t>(index) < survey.streams.size()
               ? &survey.streams[static_cast<std::size_t>(index)]
               : nullptr;
}

// With three streams and pins {0, -1, 2} the result is stream 1 alone: -1 equals no index, so an
// unmatched pin hides nothing. The pointers lead into survey, which must outlive them.
std::vector<const SurveyedStream*> StreamsWithoutPin(const StreamSurvey& survey, const std::vector<int>& pinStreams)
{
    std::vector<const SurveyedStream*> out;
    for (std::size_t i = 0; i < survey.streams.size(); ++i) {
        bool bPinned = false;
        for (int stream : pinStreams)
            bPinned = bPinned || stream == static_cast<int>(i);
        if (!bPinned)
            out.push_back(&survey.streams[i]);
    }
    return out;
}

// A null p, for a pin without a match, still adds all three members, each as null.
void AddPinStream(const SurveyedStream* p, json* pJson)
{
    (*pJson)["stream_id"] = p ? json(Hex(p->bStreamId)) : json(nullptr);
    (*pJson)["sub_stream_id"] = p && p->bHasSubStream ? json(Hex(p->bSubStreamId)) : json(nullptr);
    (*pJson)["stream"] = p ? StreamFactsJson(p->facts) : json(nullptr);
}

json UnhandledStreamsJson(const StreamSurvey& survey, const std::vector<int>& pinStreams)
{
    json list = json::array();
    for (const SurveyedStream* p : StreamsWithoutPin(survey, pinStreams)) {
        list.push_back({{"stream_id", Hex(p->bStreamId)},
                        {"sub_stream_id", p->bHasSubStream ? json(Hex(p->bSubStreamId)) : json(nullptr)},
                        {"codec", p->facts.codec},
                        {"kind", p->facts.kind},
                        {"packets", p->cPackets},
                        {"stream", StreamFactsJson(p->facts)}});
    }
    return list;
}

std::vector<std::string> UnhandledStreamLines(const StreamSurvey& survey, const std::vector<int>& pinStreams)
{
    std::vector<std::string> lines;
    for (const SurveyedStream* p : StreamsWithoutPin(survey, pinStreams))
        lines.push_back("not delivered: " + StreamIdText(*p) + " " + StreamFactsSummary(p->facts) + " (" +
                        std::to_string(p->cPackets) + " packet" + (p->cPackets == 1 ? "" : "s") + " in the first " +
                        std::to_string(survey.cbSurveyed) + " bytes)");
    return lines;
}

// A stream with a PTS but no positive span has a start_time and a null duration. The splitter's
// duration counts 100 ns units, so 99530000 becomes 9.953.
void AddTiming(const StreamTiming& t, std::optional<REFERENCE_TIME> splitterDuration, json* pJson)
{
    (*pJson)["start_time"] = t.bHasPts ? json(PtsSeconds(t.llStartPts)) : json(nullptr);
    (*pJson)["duration"] =
        t.bHasPts && t.llPtsSpan > 0 ? json(PtsSeconds(static_cast<ULONGLONG>(t.llPtsSpan))) : json(nullptr);
    (*pJson)["byte_rate"] = t.dByteRate;
    (*pJson)["byte_rate_basis"] = BasisName(t.basis);
    (*pJson)["clock_restart"] = t.bClockRestart;
    // The clock's runs: where each begins in the file and in the playing time
    // --seek counts, its own start PTS and how long it plays.
    json runs = json::array();
    // One object for each run, even when the clock never restarts and there is just one.
    for (const ClockSegment& run : t.segments)
        runs.push_back({{"offset", run.llOffset},
                        {"playing_from", PtsSeconds(static_cast<ULONGLONG>(run.llBeforeTicks))},
                        {"start_time", PtsSeconds(run.llStartPts)},
                        {"duration", PtsSeconds(static_cast<ULONGLONG>(run.llPtsSpan))}});
    (*pJson)["clock_runs"] = runs;
    (*pJson)["splitter_duration"] =
        splitterDuration ? json(Millis(static_cast<double>(*splitterDuration) / 1e7)) : json(nullptr);
}

// Begins with a comma because it is meant to be appended to a line; the empty result then adds
// nothing.
std::string TimingSummary(const StreamTiming& t)
{
    if (!t.bHasPts || t.llPtsSpan <= 0)
        return std::string();
    char buf[64];
    std::snprintf(buf, sizeof buf, ", %.3f s from %.3f s", PtsSeconds(static_cast<ULONGLONG>(t.llPtsSpan)),
                  PtsSeconds(t.llStartPts));
    std::string summary = buf;
    // The count of runs is told only when there are several.
    if (t.segments.size() > 1)
        summary += " in " + std::to_string(t.segments.size()) + " runs of the clock";
    return summary;
}
