// mpegsplit probe: the splitter's output pins for each file and every media
// type each offers, with what each stream holds and every stream the splitter
// gives no pin, as text or as JSON. The file is opened as demux opens it: the
// command's own file source under the library's Demuxer, which probes it.
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mpegsplit/Demuxer.h"
#include "mpegsplit/FilterSource.h"
#include "tools/InputSource.h"
#include "tools/LibraryStreams.h"
#include "tools/SplitterModule.h"
#include "tools/Commands.h"
#include "tools/JsonText.h"
#include "tools/MediaTypeDescription.h"
#include "tools/StreamReport.h"
#include "tools/dvd/DvdReport.h"
#include "winapi/HResultText.h"

using json = nlohmann::ordered_json;

namespace {

// One file opened for the probe: the command's own file source under the
// library's Demuxer, which probes it, and the pins the command shows.
struct Probed {
    mpegsplit::ComPtr<CTrackedFileSource> pSource;
    std::optional<mpegsplit::Demuxer> demuxer;  // goes before the source
    LONGLONG llFileSize = 0;
    LibraryStreams streams;
};

// Opens the file and the splitter over it; false with *pFailure filled when the
// file cannot be used, the splitter cannot be made, refuses the stream or finds
// nothing in it. A file whose streams all lack a pin opens (the survey lists them).
bool Open(const std::string& file, Probed* pProbed, CommandError* pFailure)
{
    pProbed->pSource = OpenStreamFile(file, 0.0, nullptr, &pProbed->llFileSize, pFailure);
    if (!pProbed->pSource)
        return false;
    mpegsplit::OpenOptions open;
    open.filter_module.clear();  // beside the program, then through the registry
    open.keep_without_streams = true;
    open.sample_pts = false;     // nothing is delivered
    try {
        pProbed->demuxer.emplace(mpegsplit::open_filter_source(pProbed->pSource.get(), file, open));
    } catch (const mpegsplit::Error& e) {
        const std::string prefix = file + ": ";
        const std::string& m = e.message();
        *pFailure = {static_cast<HRESULT>(e.hr()), m.rfind(prefix, 0) == 0 ? m.substr(prefix.size()) : m};
        return false;
    }
    TakeStreams(*pProbed->demuxer, &pProbed->streams);
    if (pProbed->streams.pins.empty() && pProbed->streams.survey.streams.empty()) {
        *pFailure = {VFW_E_UNKNOWN_FILE_TYPE, "no elementary streams found"};
        return false;
    }
    return true;
}

// One file: its text block on stdout, or its JSON object in *pJson; false with
// one line on stderr when it fails (then *pJson, when given, holds its error).
bool ProbeOne(const std::string& file, json* pJson)
{
    // A disc is listed from its IFO files: its titles, not one stream.
    if (CDvdDisc::IsDvdPath(file))
        return ProbeDvd(file, pJson);
    Probed probed;
    CommandError failure;
    if (!Open(file, &probed, &failure)) {
        ReportError(file, failure);
        if (pJson)
            *pJson = {{"file", JsonBytes(file)},
                      {"error", ErrorJson(failure)}};
        return false;
    }
    const mpegsplit::Demuxer& d = *probed.demuxer;
    WarnOnceIfRegisteredModuleDiffers(d.filter_module().string());
    CTrackedFileSource& source = *probed.pSource;
    const LibraryStreams& streams = probed.streams;
    const StreamTiming timing = source.Timing();
    const std::string inputSubtype = ShortGuidName(source.OutputType().subtype);
    const bool bCdxa = source.Identity().kind == InputKind::Cdxa;
    // An input read once whose writer had not closed it when the probe was done.
    const bool bEnded = source.GrowthEnded();

    if (pJson) {
        json pins = json::array();
        for (const Pin& pin : streams.pins) {
            json types = json::array();
            for (const CMediaType& mt : *pin.pTypes)
                types.push_back(MediaTypeJson(mt));
            json j = {{"index", pin.index}, {"name", pin.name}};
            AddPinStream(pin.pSurveyed, &j);
            j["media_types"] = types;
            pins.push_back(j);
        }
        json out = {{"file", JsonBytes(file)},
                    {"size", probed.llFileSize},
                    {"input_subtype", inputSubtype},
                    {"probe_result", DescribeHResult(static_cast<HRESULT>(d.probe_result())).Label()}};
        if (bCdxa)
            out["container"] = "CDXA";
        if (!bEnded)
            out["size_complete"] = false;
        const std::optional<mpegsplit::Duration> splitterDuration = d.splitter_duration();
        AddTiming(timing, splitterDuration ? std::optional<REFERENCE_TIME>(splitterDuration->count()) : std::nullopt,
                  &out);
        out["pins"] = pins;
        out["unhandled_streams"] = UnhandledStreamsJson(streams.survey, streams.pinStreams);
        *pJson = std::move(out);
        return true;
    }

    // A Video CD track is named for the sectors its packs come in.
    const std::string subtype = inputSubtype + (bCdxa ? " in CDXA sectors" : "");
    // An input still open when the probe was done is told by what had arrived.
    std::printf("%s: %s, %lld bytes%s, %zu pin%s%s\n", file.c_str(), subtype.c_str(),
                static_cast<long long>(probed.llFileSize), bEnded ? "" : " so far (still arriving)",
                streams.pins.size(), streams.pins.size() == 1 ? "" : "s", TimingSummary(timing).c_str());
    for (const Pin& pin : streams.pins) {
        const SurveyedStream* pStream = pin.pSurveyed;
        const std::string facts = pStream ? StreamFactsSummary(pStream->facts)
                                          : (pin.pTypes->empty() ? std::string() : FormatSummary(pin.pTypes->front()));
        std::printf("  %d %-10s %-10s %s\n", pin.index, pin.name.c_str(), pStream ? StreamIdText(*pStream).c_str() : "",
                    facts.c_str());
        for (const CMediaType& mt : *pin.pTypes)
            std::printf("      %s\n", MediaTypeLabel(mt).c_str());
    }
    for (const std::string& line : UnhandledStreamLines(streams.survey, streams.pinStreams))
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
