#include "tools/StreamReport.h"

#include <cmath>
#include <cstdio>

using json = nlohmann::ordered_json;

namespace {

std::string Hex(BYTE b)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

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

double PtsSeconds(ULONGLONG llTicks)
{
    return Millis(static_cast<double>(llTicks) / static_cast<double>(TICKS_PER_SECOND));
}

const SurveyedStream* PinStream(const CSplitterGraph& graph, const OutputPinInfo& pin)
{
    const auto& streams = graph.Survey().streams;
    return pin.stream >= 0 && static_cast<std::size_t>(pin.stream) < streams.size() ? &streams[pin.stream] : nullptr;
}

void AddPinStream(const CSplitterGraph& graph, const OutputPinInfo& pin, json* pJson)
{
    const SurveyedStream* p = PinStream(graph, pin);
    (*pJson)["stream_id"] = p ? json(Hex(p->bStreamId)) : json(nullptr);
    (*pJson)["sub_stream_id"] = p && p->bHasSubStream ? json(Hex(p->bSubStreamId)) : json(nullptr);
    (*pJson)["stream"] = p ? StreamFactsJson(p->facts) : json(nullptr);
}

json UnhandledStreamsJson(const CSplitterGraph& graph)
{
    json list = json::array();
    for (const SurveyedStream* p : graph.StreamsWithoutPin()) {
        list.push_back({{"stream_id", Hex(p->bStreamId)},
                        {"sub_stream_id", p->bHasSubStream ? json(Hex(p->bSubStreamId)) : json(nullptr)},
                        {"codec", p->facts.codec},
                        {"kind", p->facts.kind},
                        {"packets", p->cPackets},
                        {"stream", StreamFactsJson(p->facts)}});
    }
    return list;
}

std::vector<std::string> UnhandledStreamLines(const CSplitterGraph& graph)
{
    std::vector<std::string> lines;
    for (const SurveyedStream* p : graph.StreamsWithoutPin())
        lines.push_back("not delivered: " + StreamIdText(*p) + " " + StreamFactsSummary(p->facts) + " (" +
                        std::to_string(p->cPackets) + " packet" + (p->cPackets == 1 ? "" : "s") + " in the first " +
                        std::to_string(graph.Survey().cbSurveyed) + " bytes)");
    return lines;
}

void AddTiming(const CSplitterGraph& graph, json* pJson)
{
    const StreamTiming& t = graph.Timing();
    (*pJson)["start_time"] = t.bHasPts ? json(PtsSeconds(t.llStartPts)) : json(nullptr);
    (*pJson)["duration"] =
        t.bHasPts && t.llPtsSpan > 0 ? json(PtsSeconds(static_cast<ULONGLONG>(t.llPtsSpan))) : json(nullptr);
    (*pJson)["byte_rate"] = t.dByteRate;
    (*pJson)["byte_rate_basis"] = BasisName(t.basis);
    (*pJson)["clock_restart"] = t.bClockRestart;
    REFERENCE_TIME rt = 0;
    (*pJson)["splitter_duration"] =
        graph.SplitterDuration(&rt) ? json(Millis(static_cast<double>(rt) / 1e7)) : json(nullptr);
}

std::string TimingSummary(const CSplitterGraph& graph)
{
    const StreamTiming& t = graph.Timing();
    if (!t.bHasPts || t.llPtsSpan <= 0)
        return std::string();
    char buf[64];
    std::snprintf(buf, sizeof buf, ", %.3f s from %.3f s", PtsSeconds(static_cast<ULONGLONG>(t.llPtsSpan)),
                  PtsSeconds(t.llStartPts));
    return buf;
}
