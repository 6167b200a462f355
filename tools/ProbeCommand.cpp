// mpegsplit probe: the splitter's output pins for each file and every media
// type each offers, with what each stream holds and every stream the splitter
// gives no pin, as text or as JSON.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/CSplitterGraph.h"
#include "tools/SplitterModule.h"
#include "tools/Commands.h"
#include "tools/JsonText.h"
#include "tools/MediaTypeDescription.h"
#include "tools/StreamReport.h"
#include "tools/dvd/DvdReport.h"
#include "winapi/HResultText.h"

using json = nlohmann::ordered_json;

namespace {

// One file: its text block on stdout, or its JSON object in *pJson; false with
// one line on stderr when it fails (then *pJson, when given, holds its error).
bool ProbeOne(const std::string& file, json* pJson)
{
    // A disc is listed from its IFO files: its titles, not one stream.
    if (CDvdDisc::IsDvdPath(file))
        return ProbeDvd(file, pJson);
    CSplitterGraph graph;
    CommandError failure;
    if (!graph.Build(file, &failure)) {
        ReportError(file, failure);
        if (pJson)
            *pJson = {{"file", JsonBytes(file)},
                      {"error", ErrorJson(failure)}};
        return false;
    }
    WarnOnceIfRegisteredModuleDiffers(graph.ModulePath());

    if (pJson) {
        json pins = json::array();
        for (const OutputPinInfo& pin : graph.Pins()) {
            json types = json::array();
            for (const CMediaType& mt : pin.types)
                types.push_back(MediaTypeJson(mt));
            json j = {{"index", pin.index}, {"name", pin.name}};
            AddPinStream(graph, pin, &j);
            j["media_types"] = types;
            pins.push_back(j);
        }
        json out = {{"file", JsonBytes(file)},
                    {"size", graph.FileSize()},
                    {"input_subtype", ShortGuidName(graph.InputSubtype())},
                    {"probe_result", DescribeHResult(graph.ProbeResult()).Label()}};
        if (graph.SourceKind() == InputKind::Cdxa)
            out["container"] = "CDXA";
        if (!graph.InputEnded())
            out["size_complete"] = false;
        AddTiming(graph, &out);
        out["pins"] = pins;
        out["unhandled_streams"] = UnhandledStreamsJson(graph);
        *pJson = std::move(out);
        return true;
    }

    // A Video CD track is named for the sectors its packs come in.
    const std::string subtype =
        ShortGuidName(graph.InputSubtype()) + (graph.SourceKind() == InputKind::Cdxa ? " in CDXA sectors" : "");
    // An input still open when the probe was done is told by what had arrived.
    std::printf("%s: %s, %lld bytes%s, %zu pin%s%s\n", file.c_str(), subtype.c_str(),
                static_cast<long long>(graph.FileSize()), graph.InputEnded() ? "" : " so far (still arriving)",
                graph.Pins().size(), graph.Pins().size() == 1 ? "" : "s",
                TimingSummary(graph).c_str());
    for (const OutputPinInfo& pin : graph.Pins()) {
        const SurveyedStream* pStream = PinStream(graph, pin);
        const std::string facts = pStream ? StreamFactsSummary(pStream->facts)
                                          : (pin.types.empty() ? std::string() : FormatSummary(pin.types.front()));
        std::printf("  %d %-10s %-10s %s\n", pin.index, pin.name.c_str(), pStream ? StreamIdText(*pStream).c_str() : "",
                    facts.c_str());
        for (const CMediaType& mt : pin.types)
            std::printf("      %s\n", MediaTypeLabel(mt).c_str());
    }
    for (const std::string& line : UnhandledStreamLines(graph))
        std::printf("  %s\n", line.c_str());
    return true;
}

}  // namespace

// Every file in turn; a bad one is one line on stderr and the others go on.
// With --json one object per file on a line of its own (JSON Lines), in the
// order given, a failed file with its "error": a script reads one file's
// output as it reads many.
int RunProbe(const ProbeOptions& options)
{
    bool bAllGood = true;
    for (const std::string& file : options.files) {
        json one;
        bAllGood = ProbeOne(file, options.bJson ? &one : nullptr) && bAllGood;
        if (options.bJson)
            std::printf("%s\n", JsonDump(one, -1).c_str());
        std::fflush(stdout);
    }
    return bAllGood ? kExitSuccess : kExitFailure;
}
