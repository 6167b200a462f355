// mpegsplit demux: runs the splitter over a whole file and writes one file per
// kept output pin, a manifest, and on request a per-sample index.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "winapi/Registry.h"
#include "tools/COutputFolder.h"
#include "tools/CProgressMeter.h"
#include "tools/CSplitterGraph.h"
#include "tools/CStreamFileSink.h"
#include "tools/Commands.h"
#include "tools/JsonText.h"
#include "tools/MediaTypeDescription.h"
#include "tools/StreamReport.h"

using json = nlohmann::ordered_json;

namespace {

// A run that moves no byte for this long has stalled and is ended with an error
// (a followed file may rest for its idle time on top of it).
constexpr double kStallSeconds = 30.0;
constexpr DWORD kPollMilliseconds = 100;

volatile std::sig_atomic_t g_signal = 0;

void OnSignal(int signo) { g_signal = signo; }

// Interrupts end the run in order (stop, clean up); a second one kills. A write
// beyond the file size limit fails with EFBIG and is reported like any write
// failure instead of killing the process.
void CatchInterrupts()
{
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool IsNumber(const std::string& s)
{
    return !s.empty() && s.size() < 10 &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string PinList(const std::vector<OutputPinInfo>& pins)
{
    std::string s;
    for (const OutputPinInfo& pin : pins)
        s += (s.empty() ? "" : ", ") + std::to_string(pin.index) + " " + pin.name;
    return s;
}

// The pins --pins names, in enumeration order; all when it names none. False
// with *pUnknown set when a name or index matches no pin.
bool SelectPins(const std::vector<OutputPinInfo>& pins, const std::vector<std::string>& wanted,
                std::vector<const OutputPinInfo*>* pSelected, std::string* pUnknown)
{
    std::vector<bool> keep(pins.size(), wanted.empty());
    for (const std::string& w : wanted) {
        bool bFound = false;
        for (std::size_t i = 0; i < pins.size(); ++i) {
            if (IsNumber(w) ? std::stoi(w) == pins[i].index : EqualNoCase(w, pins[i].name)) {
                keep[i] = true;
                bFound = true;
            }
        }
        if (!bFound) {
            *pUnknown = w;
            return false;
        }
    }
    for (std::size_t i = 0; i < pins.size(); ++i)
        if (keep[i])
            pSelected->push_back(&pins[i]);
    return true;
}

// The preferred type, or with bPes the whole-packet (MEDIATYPE_MPEG2_PES) type
// where the pin offers one.
const CMediaType* ChooseType(const OutputPinInfo& pin, bool bPes)
{
    if (pin.types.empty())
        return nullptr;
    if (bPes)
        for (const CMediaType& mt : pin.types)
            if (mt.majortype == MEDIATYPE_MPEG2_PES)
                return &mt;
    return &pin.types.front();
}

// "1-Video": the index keeps pins of the same name apart; the name is the
// splitter's, kept to characters safe in a file name.
std::string StreamBaseName(const OutputPinInfo& pin)
{
    std::string name;
    for (char c : pin.name)
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_');
    return std::to_string(pin.index) + "-" + name;
}

std::string HexCode(LONG_PTR v)
{
    char buf[20];
    std::snprintf(buf, sizeof(buf), "0x%X", static_cast<unsigned>(v));
    return buf;
}

json TimeOrNull(bool bValid, REFERENCE_TIME t) { return bValid ? json(t) : json(nullptr); }

// One kept pin and what writes it.
struct Output {
    const OutputPinInfo* pPin;
    CMediaType type;
    CStreamFileSink* pSink = nullptr;  // counted
    std::string streamFile;            // names within the output folder; empty with --null
    std::string indexFile;
};

class COutputs {
public:
    ~COutputs()
    {
        for (Output& o : m_list)
            SafeRelease(o.pSink);
    }
    std::vector<Output>& List() { return m_list; }
    ULONGLONG Samples()
    {
        ULONGLONG c = 0;
        for (Output& o : m_list)
            c += o.pSink ? o.pSink->Stats().cSamples : 0;
        return c;
    }

private:
    std::vector<Output> m_list;
};

// How the run ended.
struct RunEnd {
    HRESULT hr = S_OK;
    std::string reason;  // empty: success
};

// The meaning part of HResultMeaning ("out of memory"), or the code for one
// without a name.
std::string MeaningOf(HRESULT hr)
{
    const std::string line = HResultMeaning(hr);
    const std::size_t colon = line.find("): ");
    return colon == std::string::npos ? line : line.substr(colon + 3);
}

// What an event that ends a run means for the user. The reader's own events
// carry no result code, so they are named with their event code.
RunEnd JudgeEvents(const std::vector<GraphEvent>& events)
{
    for (const GraphEvent& e : events) {
        const HRESULT hr = static_cast<HRESULT>(e.lParam1);
        switch (e.lEventCode) {
        case EC_ERRORABORT:
            return {hr, "streaming stopped: " + MeaningOf(hr)};
        case EC_USERABORT:
            return {E_ABORT, "the run was aborted"};
        case EC_MPEGSPLIT_READ_FAILED:
        case EC_MPEGSPLIT_DELIVERY_FAILED:
            return {S_OK, std::string(EventCodeName(e.lEventCode)) + " (event " + HexCode(e.lEventCode) + ")"};
        default:
            break;
        }
    }
    return {};
}

RunEnd Interrupted()
{
    return {E_ABORT, std::string("interrupted by ") + (g_signal == SIGINT    ? "SIGINT"
                                                     : g_signal == SIGTERM ? "SIGTERM"
                                                                           : "a signal")};
}

// "--seek is beyond the end of the stream (about 12.3 s long)".
std::string BeyondTheEnd(LONGLONG llSize, LONGLONG llRate)
{
    char length[32];
    std::snprintf(length, sizeof(length), "%.1f", static_cast<double>(llSize) / static_cast<double>(llRate));
    return "--seek is beyond the end of the stream (about " + std::string(length) + " s long)";
}

// Seeks the splitter through its video pin (the pin that moves the reader when
// several are connected), or through the one kept pin when there is no video.
RunEnd Seek(CSplitterGraph& graph, const std::vector<Output>& outputs, double dSeconds, bool bFollow, bool bQuiet,
            const std::string& file)
{
    const OutputPinInfo* pSeekPin = nullptr;
    for (const OutputPinInfo& pin : graph.Pins())
        if (!pSeekPin && EqualNoCase(pin.name, "Video"))
            pSeekPin = &pin;
    if (!pSeekPin && outputs.size() == 1)
        pSeekPin = outputs.front().pPin;
    if (!pSeekPin)
        return {E_INVALIDARG, "--seek needs a video stream, or a single stream kept with --pins"};

    const LONGLONG llRate = static_cast<LONGLONG>(graph.Source()->ByteRate());
    const auto rtStart = static_cast<LONGLONG>(std::llround(dSeconds * static_cast<double>(UNITS)));
    if (llRate == 0 && rtStart != 0 && !bQuiet)
        ReportError(file, "warning: the stream states no byte rate, so --seek starts at the beginning");
    if (llRate > 0 && !bFollow && dSeconds * static_cast<double>(llRate) >= static_cast<double>(graph.FileSize()))
        return {E_INVALIDARG, BeyondTheEnd(graph.FileSize(), llRate)};

    IMediaSeeking* pSeeking = nullptr;
    HRESULT hr = pSeekPin->pPin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking));
    if (FAILED(hr))
        return {hr, "the splitter cannot seek"};
    LONGLONG pos = rtStart;
    hr = pSeeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    pSeeking->Release();
    if (FAILED(hr))
        return {hr, "the seek failed"};
    return {};
}

// Runs the graph until it completes, fails, stalls or is interrupted. With
// dSeekBytes > 0 (a seek into a followed file, as a byte position) a start
// beyond the end of a file that has stopped growing ends the run at once.
RunEnd Run(CSplitterGraph& graph, COutputs& outputs, CProgressMeter& meter, double dFollowIdle, double dSeekBytes)
{
    CFilterGraph* pGraph = graph.Graph();
    graph.Source()->StartRunCount();
    HRESULT hr = pGraph->Run();
    if (FAILED(hr))
        return {hr, "cannot start the splitter"};
    using Clock = std::chrono::steady_clock;
    const auto stallLimit = std::chrono::duration<double>(kStallSeconds + dFollowIdle);
    ULONGLONG lastProgress = 0;
    Clock::time_point lastMove = Clock::now();
    for (;;) {
        LONG code = 0;
        if (pGraph->WaitForCompletion(kPollMilliseconds, &code) == S_OK)
            break;
        if (g_signal)
            return Interrupted();
        CTrackedFileSource* pSource = graph.Source();
        const std::string problem = pSource->Problem();
        if (!problem.empty())
            return {HRESULT_FROM_WIN32(ERROR_FILE_INVALID), problem};
        if (dSeekBytes > 0 && pSource->GrowthEnded()) {
            LONGLONG llSize = 0, llAvailable = 0;
            if (SUCCEEDED(pSource->Length(&llSize, &llAvailable)) && dSeekBytes >= static_cast<double>(llSize))
                return {E_INVALIDARG, BeyondTheEnd(llSize, static_cast<LONGLONG>(pSource->ByteRate()))};
        }
        const ULONGLONG bytes = graph.Source()->BytesReadInRun();
        const ULONGLONG progress = bytes + outputs.Samples();
        if (progress != lastProgress) {
            lastProgress = progress;
            lastMove = Clock::now();
        } else if (Clock::now() - lastMove > stallLimit) {
            return {VFW_E_TIMEOUT, "no progress for " + std::to_string(static_cast<int>(stallLimit.count())) +
                                       " s; the run was stopped"};
        }
        meter.Update(static_cast<LONGLONG>(bytes));
    }
    // A file that changed under the reader is why its read failed.
    const std::string problem = graph.Source()->Problem();
    if (!problem.empty())
        return {HRESULT_FROM_WIN32(ERROR_FILE_INVALID), problem};
    return JudgeEvents(pGraph->GetEvents());
}

json Manifest(const DemuxOptions& options, CSplitterGraph& graph, std::vector<Output>& outputs, double seconds)
{
    json pins = json::array();
    for (Output& o : outputs) {
        const StreamStats s = o.pSink->Stats();
        json pin = {{"index", o.pPin->index}, {"name", o.pPin->name}};
        AddPinStream(graph, *o.pPin, &pin);
        pin.update(json{{"file", o.streamFile},
                    {"media_type", MediaTypeJson(o.type)},
                    {"samples", s.cSamples},
                    {"bytes", s.cbBytes},
                    {"first_time", TimeOrNull(s.bHasTime, s.rtFirst)},
                    {"last_time", TimeOrNull(s.bHasTime, s.rtLast)},
                    {"discontinuities", s.cDiscontinuities}});
        if (!o.indexFile.empty())
            pin["index_file"] = o.indexFile;
        pins.push_back(pin);
    }
    json events = json::array();
    for (const GraphEvent& e : graph.Graph()->GetEvents()) {
        const char* name = EventCodeName(e.lEventCode);
        events.push_back({{"code", HexCode(e.lEventCode)}, {"name", name ? name : HexCode(e.lEventCode)}});
    }
    json out = {{"file", JsonBytes(options.file)},
                {"input_subtype", ShortGuidName(graph.InputSubtype())},
                {"module", JsonBytes(graph.ModulePath())},
                {"bytes_read", graph.Source()->BytesReadInRun()},
                {"seek_seconds", options.seekSeconds ? json(*options.seekSeconds) : json(nullptr)},
                {"pes", options.bPes},
                {"seconds", std::round(seconds * 1000.0) / 1000.0}};
    AddTiming(graph, &out);
    out["events"] = events;
    out["pins"] = pins;
    out["unhandled_streams"] = UnhandledStreamsJson(graph);
    return out;
}

// Writes text into a new file; 0, or the errno of the first step that failed.
int WriteTextFile(const std::string& path, const std::string& text)
{
    std::FILE* pFile = std::fopen(path.c_str(), "we");
    if (!pFile)
        return errno;
    const bool bWritten = std::fwrite(text.data(), 1, text.size(), pFile) == text.size();
    int error = bWritten ? 0 : errno;
    if (std::fclose(pFile) != 0 && error == 0)
        error = errno;
    return error != 0 || bWritten ? error : EIO;
}

}  // namespace

int RunDemux(const DemuxOptions& options)
{
    const auto started = std::chrono::steady_clock::now();
    CatchInterrupts();

    // "-o -": the one kept stream goes to standard output, nothing else is written.
    const bool bStdout = options.outputFolder == "-";
    if (bStdout && options.bIndex)
        return ReportUsage("-o - writes only the stream; --index needs an output folder");
    if (bStdout && isatty(STDOUT_FILENO))
        return ReportUsage("-o -: standard output is a terminal; redirect it to a file or a pipe");

    // The output folder is checked before the file is probed, so a refusal is quick.
    std::unique_ptr<COutputFolder> folder;
    if (!options.bNull && !bStdout) {
        const std::string path = options.outputFolder.empty() ? DefaultOutputFolder(options.file)
                                                              : options.outputFolder;
        folder = std::make_unique<COutputFolder>(path, options.bForce, options.file);
        const std::string problem = folder->Create();
        if (!problem.empty()) {
            ReportError(path, problem);
            return kExitFailure;
        }
    }

    CSplitterGraph graph;
    GraphFailure failure;
    if (!graph.Build(options.file, options.bFollow ? options.idleSeconds : 0.0, &failure, &g_signal)) {
        if (g_signal) {
            ReportError(options.file, Interrupted().reason, E_ABORT);
            return 128 + g_signal;
        }
        ReportError(options.file, failure.reason, failure.hr);
        return kExitFailure;
    }

    if (graph.Pins().empty()) {
        std::string held;
        for (const SurveyedStream* p : graph.StreamsWithoutPin())
            held += (held.empty() ? "" : ", ") + p->facts.codec + " on " + StreamIdText(*p);
        ReportError(options.file, "the splitter delivers none of the streams in it (" + held + ")",
                    VFW_E_UNKNOWN_FILE_TYPE);
        return kExitFailure;
    }

    std::vector<const OutputPinInfo*> selected;
    std::string unknown;
    if (!SelectPins(graph.Pins(), options.pins, &selected, &unknown)) {
        ReportError(options.file, "no pin " + unknown + " (the pins are " + PinList(graph.Pins()) + ")");
        return kExitFailure;
    }
    if (bStdout && selected.size() != 1)
        return ReportUsage("-o - writes one stream to standard output, not " + std::to_string(selected.size()) +
                           "; choose it with --pins (the pins are " + PinList(graph.Pins()) + ")");

    // Files are named to the user where they will be, not in the work folder.
    auto shown = [&folder](const std::string& path) {
        const std::string& work = folder ? folder->WorkPath() : std::string();
        return !work.empty() && path.rfind(work, 0) == 0 ? folder->FinalPath() + path.substr(work.size()) : path;
    };

    COutputs outputs;
    for (const OutputPinInfo* pPin : selected) {
        const CMediaType* pType = ChooseType(*pPin, options.bPes);
        if (!pType)
            continue;
        Output o{pPin, *pType, nullptr, {}, {}};
        HRESULT hr = S_OK;
        o.pSink = new (std::nothrow) CStreamFileSink(o.type, &hr);
        if (!o.pSink || FAILED(hr)) {
            ReportError(options.file, "cannot create a sink", o.pSink ? hr : E_OUTOFMEMORY);
            SafeRelease(o.pSink);
            return kExitFailure;
        }
        outputs.List().push_back(o);
        Output& added = outputs.List().back();
        if (bStdout) {
            hr = added.pSink->OpenStandardOutput();
            if (FAILED(hr)) {
                ReportError("standard output", "cannot write to it", hr);
                return kExitFailure;
            }
        } else if (folder) {
            const std::string base = StreamBaseName(*pPin);
            added.streamFile = base + StreamFileExtension(added.type);
            if (options.bIndex)
                added.indexFile = base + ".csv";
            std::string failedPath;
            hr = added.pSink->Open(folder->WorkPath() + "/" + added.streamFile,
                                   added.indexFile.empty() ? std::string() : folder->WorkPath() + "/" + added.indexFile,
                                   &failedPath);
            if (FAILED(hr)) {
                ReportError(shown(failedPath),
                            hr == E_OUTOFMEMORY ? "not enough memory for the file's write buffer" : "cannot create the file",
                            hr);
                return kExitFailure;
            }
        }
        hr = graph.Graph()->AddFilter(added.pSink, RegUtf8ToWide(StreamBaseName(*pPin)).c_str());
        if (SUCCEEDED(hr))
            hr = graph.Graph()->ConnectDirect(pPin->pPin, added.pSink->GetPin(0), &added.type);
        if (FAILED(hr)) {
            ReportError(options.file, "cannot connect the pin " + pPin->name, hr);
            return kExitFailure;
        }
    }
    if (outputs.List().empty()) {
        ReportError(options.file, "none of the kept pins offers a media type", VFW_E_NO_TYPES);
        return kExitFailure;
    }

    if (options.seekSeconds) {
        const RunEnd seek = Seek(graph, outputs.List(), *options.seekSeconds, options.bFollow, options.bQuiet,
                                 options.file);
        if (!seek.reason.empty()) {
            ReportError(options.file, seek.reason, seek.hr);
            return kExitFailure;
        }
    }

    // A followed file has no known end to measure against.
    CProgressMeter meter(!options.bQuiet && isatty(STDERR_FILENO), options.bFollow ? 0 : graph.FileSize());
    const double dSeekBytes = options.bFollow && options.seekSeconds
                                  ? *options.seekSeconds * graph.Source()->ByteRate()
                                  : 0.0;
    const RunEnd end = Run(graph, outputs, meter, options.bFollow ? options.idleSeconds : 0.0, dSeekBytes);
    meter.Finish();
    graph.Graph()->Stop();
    // A file that could not be written is the most precise account of a failed
    // run, so it is told first.
    for (Output& o : outputs.List()) {
        std::string failedPath, why;
        const HRESULT hr = o.pSink->Close(&failedPath, &why);
        if (FAILED(hr)) {
            ReportError(shown(failedPath), "cannot write the file: " + why, hr);
            return g_signal ? 128 + g_signal : kExitFailure;
        }
    }
    if (!end.reason.empty()) {
        ReportError(options.file, end.reason, end.hr);
        return g_signal ? 128 + g_signal : kExitFailure;
    }
    // The whole command's time, the probe included.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (folder) {
        const std::string manifestPath = folder->WorkPath() + "/manifest.json";
        const int error = WriteTextFile(manifestPath, JsonDump(Manifest(options, graph, outputs.List(), seconds)) + "\n");
        if (error != 0) {
            ReportError(shown(manifestPath), std::string("cannot write the manifest: ") + std::strerror(error),
                        HResultFromErrno(error));
            return kExitFailure;
        }
        std::string kept;
        const std::string problem = folder->Commit(&kept);
        if (!problem.empty()) {
            ReportError(folder->FinalPath(), problem);
            return kExitFailure;
        }
        if (!kept.empty())
            ReportError(kept, "warning: the replaced folder gained files no run wrote; they are kept here");
    }

    if (!options.bQuiet) {
        // With the stream on standard output, the summary goes to standard error.
        FILE* pSummary = bStdout ? stderr : stdout;
        ULONGLONG total = 0;
        for (Output& o : outputs.List()) {
            const StreamStats s = o.pSink->Stats();
            total += s.cbBytes;
            const std::string where = folder ? folder->FinalPath() + "/" + o.streamFile
                                             : std::to_string(o.pPin->index) + " " + o.pPin->name;
            std::fprintf(pSummary, "%-32s %10llu bytes %7llu samples  %s\n", where.c_str(),
                        static_cast<unsigned long long>(s.cbBytes), static_cast<unsigned long long>(s.cSamples),
                        MediaTypeLabel(o.type).c_str());
        }
        for (const std::string& line : UnhandledStreamLines(graph))
            std::fprintf(pSummary, "%s\n", line.c_str());
        std::fprintf(pSummary, "%zu stream%s, %llu bytes from %s in %.3f s\n", outputs.List().size(),
                    outputs.List().size() == 1 ? "" : "s", static_cast<unsigned long long>(total), options.file.c_str(),
                    seconds);
    }
    return kExitSuccess;
}
