// mpegsplit demux: runs the splitter over a whole file and writes one file per
// kept output pin, a manifest, and on request a per-sample index.
//
// The run goes through the library (mpegsplit::Demuxer) like any other user's:
// the command opens it over its own file source (which counts what the run
// reads and can follow a growing file), chooses the streams, moves the start
// for --seek, and takes every sample through Demuxer::deliver, on the
// splitter's reader thread (or, with --queued, its output threads), into one
// CStreamFileSink per kept stream.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mpegsplit/Demuxer.h"
#include "mpegsplit/FilterSource.h"
#include "tools/COutputFolder.h"
#include "tools/CProgressMeter.h"
#include "tools/InputSource.h"
#include "tools/LibraryStreams.h"
#include "tools/SplitterModule.h"
#include "tools/CSpooledSource.h"
#include "tools/CStreamFileSink.h"
#include "tools/CUntimedEnd.h"
#include "tools/StreamFileFormats.h"
#include "tools/Commands.h"
#include "tools/JsonText.h"
#include "tools/MediaTypeDescription.h"
#include "tools/StreamReport.h"
#include "analysis/SeekLocator.h"
#include "filter/SplitterEvents.h"
#include "host/CFileRangeReader.h"
#include "output/UpstreamRate.h"
#include "parser/CProgramStreamParser.h"
#include "dvd/CDvdDisc.h"
#include "tools/dvd/DvdReport.h"
#include "winapi/HResultText.h"

using json = nlohmann::ordered_json;

namespace {

// A run that moves no byte for this long has stalled and is ended with an error
// (a followed file may rest for its idle time on top of it).
constexpr double kStallSeconds = 30.0;

// Set by the handler, read by the control thread and the file source's waits
// on any thread: lock-free atomics are safe in a handler and between threads.
// g_signal: the first interrupt. g_cancel: the same, when it aborts the run
// (the file source's waits end with E_ABORT). g_bKeepOnInterrupt: set while a
// followed run delivers, when SIGINT and SIGTERM end it as a normal end that
// keeps what was written (stopping to follow is how a recording is finished).
std::atomic<int> g_signal{0};
std::atomic<int> g_cancel{0};
std::atomic<bool> g_bKeepOnInterrupt{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void OnSignal(int signo)
{
    if (!g_bKeepOnInterrupt.load() || (signo != SIGINT && signo != SIGTERM))
        g_cancel.store(signo);
    g_signal.store(signo);
    // The next interrupt, of any of the kinds, kills (signal is safe in a handler).
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

// Interrupts end the run in order (stop, clean up); a second one kills. Calls
// they interrupt go on (SA_RESTART): the waits look at the flags themselves,
// and a write to an index file must not fail for an interrupt that ends a run
// which keeps its output. A write beyond the file size limit fails with EFBIG
// and is reported like any write failure instead of killing the process.
void CatchInterrupts()
{
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

// With the stream on standard output and a user at a terminal: a reader of the
// pipe that went away ends the run by SIGPIPE still (status 141, as for any
// program in a pipeline), after one line that says so (write, signal and raise
// are safe in a handler).
void OnBrokenPipe(int)
{
    static const char kLine[] = "mpegsplit: standard output: output closed (the program reading it has ended)\n";
    const ssize_t cbWritten = write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
    static_cast<void>(cbWritten);
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
}

const char* SignalName(int signo)
{
    return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : signo == SIGHUP ? "SIGHUP" : "a signal";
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

// The opened input: the command's own file source under the library's Demuxer.
// Its members go in the reverse of their order: the Demuxer (its graph, and so
// every splitter thread) first, then the source, then what the source reads.
struct Input {
    // A DVD title or joined files: the bytes the source reads.
    std::unique_ptr<CDvdDisc> pDisc;
    std::unique_ptr<CExtentReader> pReader;
    const DvdTitle* pTitle = nullptr;       // the DVD title read
    DvdTitlePlan plan;                      // its chapters and sectors
    int angle = 1;
    mpegsplit::ComPtr<CTrackedFileSource> pSource;
    std::optional<mpegsplit::Demuxer> demuxer;
    LONGLONG llFileSize = 0;
    GUID inputSubtype = GUID_NULL;
    StreamTiming timing;                    // measured at open
    LibraryStreams streams;                 // the pins and the survey behind them
    const StreamSurvey* pSurvey = &streams.survey;
    std::vector<Pin>& pins = streams.pins;
    std::vector<int>& pinStreams = streams.pinStreams;

    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
};

// The stream's bytes for the command's own reads (seek search, time base): the
// title's or the joined files' reader, else the file itself.
class CStreamBytes {
public:
    CStreamBytes(const Input& input, const std::string& file) : m_llSize(input.llFileSize)
    {
        if (input.pReader) {
            m_pReader = input.pReader.get();
            return;
        }
        // An input read once is looked at in what has arrived of it.
        if (auto* pSpooled = dynamic_cast<CSpooledSource*>(input.pSource.get())) {
            m_pReader = pSpooled->ArrivedBytes();
            m_llSize = pSpooled->Spool().Arrived();
            return;
        }
        m_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0) {
            m_file.emplace(m_fd);
            m_pReader = &*m_file;
        }
    }
    ~CStreamBytes()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CStreamBytes(const CStreamBytes&) = delete;
    CStreamBytes& operator=(const CStreamBytes&) = delete;
    // Null when the file cannot be opened (errno tells why).
    IPositionedReader* Reader() const { return m_pReader; }
    // The bytes the reader holds: the file's at open, or what has arrived.
    LONGLONG Size() const { return m_llSize; }

private:
    LONGLONG m_llSize = 0;
    int m_fd = -1;
    std::optional<CFileRangeReader> m_file;
    IPositionedReader* m_pReader = nullptr;
};

// The IFO's stream that a pin carries, by its stream and sub-stream id; null
// when the input is no DVD title or the IFO lists no such stream.
const DvdStream* DvdStreamOf(const Input& input, const Pin& pin)
{
    if (!input.pTitle || !pin.pSurveyed)
        return nullptr;
    const SurveyedStream& s = *pin.pSurveyed;
    for (const std::vector<DvdStream>* list : {&input.pTitle->audio, &input.pTitle->subpictures})
        for (const DvdStream& d : *list)
            if (d.streamId == s.bStreamId && (d.subStreamId < 0 ? !s.bHasSubStream
                                                                : s.bHasSubStream && d.subStreamId == s.bSubStreamId))
                return &d;
    return nullptr;
}


std::string PinList(const std::vector<Pin>& pins)
{
    std::string s;
    for (const Pin& pin : pins)
        s += (s.empty() ? "" : ", ") + std::to_string(pin.index) + " " + pin.name;
    return s;
}

// "0xE0", "0xBD/0x80" (a private stream 1 sub-stream) or "0x80" (the same).
bool IsStreamId(const std::string& s) { return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// Whether the --pins word w, a stream id, names the surveyed stream.
bool NamesStream(const std::string& w, const SurveyedStream& stream)
{
    if (EqualNoCase(w, StreamIdText(stream)))
        return true;
    char* end = nullptr;
    const unsigned long id = std::strtoul(w.c_str() + 2, &end, 16);
    if (*end != '\0' || id > 0xFF)
        return false;
    return id == stream.bStreamId || (stream.bHasSubStream && id == stream.bSubStreamId);
}

// The kind of stream a pin carries, as --pins names it: told by its preferred
// type, and for a type that tells none (a private stream 2 pin) by the survey.
std::string PinKind(const Pin& pin)
{
    if (!pin.pTypes->empty()) {
        const CMediaType& mt = pin.pTypes->front();
        if (mt.majortype == MEDIATYPE_Video)
            return "video";
        if (mt.majortype == MEDIATYPE_Audio)
            return "audio";
        if (mt.subtype == MEDIASUBTYPE_DVD_SUBPICTURE)
            return "subtitle";
    }
    return pin.pSurveyed ? pin.pSurveyed->facts.kind : "data";
}

bool IsKind(const std::string& w)
{
    for (const char* kind : {"video", "audio", "subtitle", "data"})
        if (EqualNoCase(w, kind))
            return true;
    return false;
}

// Whether the --pins word w names the pin. In turn: a stream id, a 1-based
// index, the pin's name as the splitter spells it ("Audio" is the MPEG audio
// pin alone), a kind (every pin of it: "audio" keeps AC-3 and LPCM too), the
// name in any case.
bool NamesPin(const std::string& w, const Pin& pin, const std::vector<Pin>& pins)
{
    if (IsStreamId(w))
        return pin.pSurveyed && NamesStream(w, *pin.pSurveyed);
    if (IsNumber(w))
        return std::stoi(w) == pin.index;
    const bool bExactName = std::any_of(pins.begin(), pins.end(), [&w](const Pin& p) { return p.name == w; });
    if (bExactName)
        return pin.name == w;
    if (IsKind(w))
        return EqualNoCase(w, PinKind(pin));
    return EqualNoCase(w, pin.name);
}

// The pins --pins names, in enumeration order; all when it names none. False
// with *pUnknown set when a name, index, kind or stream id matches no pin.
bool SelectPins(const std::vector<Pin>& pins, const std::vector<std::string>& wanted,
                std::vector<const Pin*>* pSelected, std::string* pUnknown)
{
    std::vector<bool> keep(pins.size(), wanted.empty());
    for (const std::string& w : wanted) {
        bool bFound = false;
        for (std::size_t i = 0; i < pins.size(); ++i) {
            if (NamesPin(w, pins[i], pins)) {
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
const CMediaType* ChooseType(const Pin& pin, bool bPes)
{
    const std::vector<CMediaType>& types = *pin.pTypes;
    if (types.empty())
        return nullptr;
    if (bPes)
        for (const CMediaType& mt : types)
            if (mt.majortype == MEDIATYPE_MPEG2_PES)
                return &mt;
    return &types.front();
}

// The IFO's language of a pin's stream; empty when it names none.
std::string PinLanguage(const Input& input, const Pin& pin)
{
    const DvdStream* pDvd = DvdStreamOf(input, pin);
    return pDvd ? pDvd->language : std::string();
}

// "1-Video", "3-AC3-en": the index keeps pins of the same name apart; the name
// is the splitter's, kept to characters safe in a file name, then the IFO's
// language. When another pin has the same name and language, the stream id
// follows the name as --pins spells it, '/' made '-' ("3-Subpicture-0xBD-0x20"),
// so that each file says which stream it holds.
std::string StreamBaseName(const Input& input, const Pin& pin)
{
    std::string name;
    for (char c : pin.name)
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_');
    std::string base = std::to_string(pin.index) + "-" + name;
    const std::string language = PinLanguage(input, pin);
    const bool bShared = std::any_of(input.pins.begin(), input.pins.end(), [&](const Pin& other) {
        return &other != &pin && other.name == pin.name && PinLanguage(input, other) == language;
    });
    if (bShared && pin.pSurveyed) {
        std::string id = StreamIdText(*pin.pSurveyed);
        std::replace(id.begin(), id.end(), '/', '-');
        base += "-" + id;
    }
    return language.empty() ? base : base + "-" + language;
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
    const Pin* pPin;
    CMediaType type;
    std::unique_ptr<CStreamFileSink> pSink;
    std::string streamFile;            // names within the output folder; empty with --null
    std::string indexFile;
    std::string sideFile;              // the VobSub index beside a .sub; empty when none
    // Beside a WAV or a VobSub pair, the payload as the pin delivers it (.lpcm,
    // .sup), the bytes other tools extract; null and empty with --raw, when the
    // stream file is that payload already.
    std::unique_ptr<CStreamFileSink> pPayloadSink;
    std::string payloadFile;
};

// A sample time of the output in the stream's own seconds (ms), null when unknown.
json StreamSeconds(Output& o, bool bLast)
{
    const CSampleWindow& window = o.pSink->Window();
    double dFirst = 0.0, dLast = 0.0;
    if (!window.Map().bValid || !window.KeptSeconds(&dFirst, &dLast))
        return json(nullptr);
    return std::round((bLast ? dLast : dFirst) * 1000.0) / 1000.0;
}

class COutputs {
public:
    std::vector<Output>& List() { return m_list; }
    bool AllEnded()
    {
        for (Output& o : m_list)
            if (!o.pSink->WindowEnded())
                return false;
        return !m_list.empty();
    }
    ULONGLONG Samples()
    {
        ULONGLONG c = 0;
        for (Output& o : m_list)
            c += o.pSink->Samples();
        return c;
    }

private:
    std::vector<Output> m_list;
};

// How a run that succeeded ended, as the manifest's "end" names it.
enum class EndKind {
    Complete,     // "complete": every kept stream reached the end of the file
    EndTime,      // "end_time": every kept stream was past --to or --duration
    Interrupted,  // "interrupted": SIGINT or SIGTERM ended a followed run
};

const char* EndKindName(EndKind kind)
{
    switch (kind) {
    case EndKind::EndTime:
        return "end_time";
    case EndKind::Interrupted:
        return "interrupted";
    default:
        return "complete";
    }
}

// What an event that ends a run means for the user. The reader's own events
// carry no result code, so they are named with their event code.
CommandError JudgeEvents(const std::vector<mpegsplit::Event>& events)
{
    for (const mpegsplit::Event& e : events) {
        const HRESULT hr = static_cast<HRESULT>(e.param1);
        switch (e.code) {
        case EC_ERRORABORT:
            return {hr, "streaming stopped: " + DescribeHResult(hr).MeaningOrCode()};
        case EC_USERABORT:
            return {E_ABORT, "the run was aborted"};
        case EC_MPEGSPLIT_READ_FAILED:
        case EC_MPEGSPLIT_DELIVERY_FAILED:
            return {S_OK, std::string(SplitterEventName(e.code)) + " (event " + HexCode(e.code) + ")"};
        default:
            break;
        }
    }
    return {};
}

// A failure the library reports, for one line about the file: its message
// names the file first, which the line does already.
CommandError LibraryFailure(const mpegsplit::Error& e, const std::string& subject)
{
    const std::string prefix = subject + ": ";
    const std::string& m = e.message();
    return {static_cast<HRESULT>(e.hr()), m.rfind(prefix, 0) == 0 ? m.substr(prefix.size()) : m};
}

CommandError Interrupted() { return {E_ABORT, std::string("interrupted by ") + SignalName(g_signal)}; }

// "--seek is beyond the end of the stream (about 12.3 s long)".
std::string BeyondTheEnd(LONGLONG llSize, LONGLONG llRate)
{
    char length[32];
    std::snprintf(length, sizeof(length), "%.1f", static_cast<double>(llSize) / static_cast<double>(llRate));
    return "--seek is beyond the end of the stream (about " + std::string(length) + " s long)";
}

// "2" or "2-3" of --chapters; false when it is neither.
bool ParseChapters(const std::string& text, int* pFirst, int* pLast)
{
    const std::size_t dash = text.find('-');
    const std::string a = text.substr(0, dash), b = dash == std::string::npos ? a : text.substr(dash + 1);
    auto number = [](const std::string& t, int* p) {
        if (t.empty() || t.size() > 3 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        *p = std::stoi(t);
        return true;
    };
    return number(a, pFirst) && number(b, pLast);
}

// Opens the DVD's title (--title, else the longest) at --chapters and --angle
// as a reader of its sectors; refuses a title whose packs are scrambled.
bool OpenDvdTitle(const DemuxOptions& options, Input* pInput, CommandError* pFailure)
{
    std::string problem;
    pInput->pDisc = CDvdDisc::Open(options.file, &problem);
    if (!pInput->pDisc) {
        *pFailure = {E_FAIL, problem};
        return false;
    }
    const int number = options.title.value_or(pInput->pDisc->LongestTitle());
    for (const DvdTitle& t : pInput->pDisc->Titles())
        if (t.number == number)
            pInput->pTitle = &t;
    if (!pInput->pTitle) {
        *pFailure = {E_INVALIDARG, "the disc has no title " + std::to_string(number) + " (it has " +
                                       std::to_string(pInput->pDisc->Titles().size()) + ")"};
        return false;
    }
    int first = 1;
    int last = static_cast<int>(pInput->pTitle->chapterCells.size());
    if (!options.chapters.empty() && !ParseChapters(options.chapters, &first, &last)) {
        *pFailure = {E_INVALIDARG, "--chapters takes A or A-B (chapter numbers), not " + options.chapters};
        return false;
    }
    pInput->angle = options.angle.value_or(1);
    pInput->pReader = pInput->pDisc->OpenTitle(*pInput->pTitle, first, last, pInput->angle, &pInput->plan, &problem);
    if (!pInput->pReader) {
        *pFailure = {E_INVALIDARG, "title " + std::to_string(number) + ": " + problem};
        return false;
    }
    if (IsScrambled(pInput->pReader.get(), pInput->plan)) {
        *pFailure = {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
                     "title " + std::to_string(number) +
                         " is scrambled (its packs have the PES scrambling bits set, as CSS leaves them); mpegsplit "
                         "does not decrypt"};
        return false;
    }
    return true;
}

// Opens the file through the command's file source and the library over it.
// False with *pFailure filled; a file in which the splitter finds no stream to
// deliver opens, with no pin, so that what it holds can be named.
bool OpenInput(const DemuxOptions& options, Input* pInput, CommandError* pFailure)
{
    CommandError failure;
    const bool bDvd = CDvdDisc::IsDvdPath(options.file);
    const bool bJoined = !bDvd && (options.files.size() > 1 || options.bJoin);
    if (!bDvd && (options.title || !options.chapters.empty() || options.angle)) {
        *pFailure = {E_INVALIDARG, "--title, --chapters and --angle need a DVD (a VIDEO_TS folder, its parent or an "
                                   "image)"};
        return false;
    }
    if ((bDvd || bJoined) && options.bFollow) {
        *pFailure = {E_INVALIDARG, "--follow reads one growing file, not a DVD or joined files"};
        return false;
    }
    if (bDvd && options.files.size() > 1) {
        *pFailure = {E_INVALIDARG, "a DVD is demultiplexed alone, one title at a time"};
        return false;
    }
    if (bDvd && !OpenDvdTitle(options, pInput, pFailure))
        return false;
    if (bJoined) {
        std::string problem;
        pInput->pReader.reset(CExtentReader::OpenJoined(options.files, &problem));
        if (!pInput->pReader) {
            *pFailure = {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), problem};
            return false;
        }
    }
    if (pInput->pReader) {
        pInput->llFileSize = pInput->pReader->Size();
        pInput->pSource = OpenReaderSource(pInput->pReader.get(), pInput->llFileSize, options.file, &failure);
    } else {
        InputSpooling spooling;
        spooling.limits.cbMemory = options.spoolMemory;
        pInput->pSource = OpenStreamFile(options.file, options.bFollow ? options.idleSeconds : 0.0, &g_cancel,
                                         &pInput->llFileSize, &failure, &spooling);
    }
    if (!pInput->pSource) {
        *pFailure = failure;
        return false;
    }
    pInput->inputSubtype = pInput->pSource->OutputType().subtype;
    mpegsplit::OpenOptions open;
    open.filter_module.clear();  // beside the program, then through the registry
    open.stall_timeout = std::chrono::milliseconds(0);  // the command watches for stalls itself
    open.stream_threads = options.bQueued;
    // A file of streams the splitter does not deliver opens, so that they can be named.
    open.keep_without_streams = true;
    // The command times the samples itself (CSampleWindow), from its own reads.
    open.sample_pts = false;
    open.key_frames = false;  // no output of the command shows them
    try {
        pInput->demuxer.emplace(mpegsplit::open_filter_source(pInput->pSource.get(), options.file, open));
    } catch (const mpegsplit::Error& e) {
        *pFailure = LibraryFailure(e, options.file);
        return false;
    }
    WarnOnceOfRegisteredModule(pInput->demuxer->module_note());
    pInput->timing = pInput->pSource->Timing();
    TakeStreams(*pInput->demuxer, &pInput->streams);
    if (pInput->pins.empty() && pInput->pSurvey->streams.empty()) {
        *pFailure = {VFW_E_UNKNOWN_FILE_TYPE, "no elementary streams found"};
        return false;
    }
    return true;
}

// Where the run starts and ends in the file and in the stream's own clock.
struct RunPlan {
    bool bSeek = false;
    LONGLONG llStartOffset = 0;  // the byte the splitter was positioned at
    bool bEntry = false;         // a seek found an entry point
    LONGLONG llEntryTicks = 0;   // its time, 90 kHz ticks after the stream's start
    bool bHasEnd = false;
    LONGLONG llEndTicks = 0;     // --to or --seek + --duration
    // The run of the clock the start lies in (the file's first without a seek):
    // its start PTS, and the playing time of the runs before it. Times of the
    // run's samples count from there.
    bool bInLaterRun = false;
    ULONGLONG llRunStartPts = 0;
    LONGLONG llRunBeforeTicks = 0;
};

bool IsVideoCodec(const std::string& codec) { return codec == "mpeg1video" || codec == "mpeg2video"; }

// What a seek in the stream lands on.
SeekEntry SeekEntryOf(const std::string& codec)
{
    return IsVideoCodec(codec) ? SeekEntry::SequenceHeader
           : codec == "h264"   ? SeekEntry::H264
           : codec == "hevc"   ? SeekEntry::Hevc
                               : SeekEntry::FirstPts;
}

// The pin's codec as its surveyed stream names it, else as its preferred media
// type does: the survey may not match a video pin to its stream in a file that
// starts inside a GOP.
std::string PinCodec(const Pin& pin)
{
    if (pin.pSurveyed)
        return pin.pSurveyed->facts.codec;
    if (pin.pTypes && !pin.pTypes->empty()) {
        const GUID& subtype = pin.pTypes->front().subtype;
        if (subtype == MEDIASUBTYPE_MPEG2_VIDEO)
            return "mpeg2video";
        if (subtype == MEDIASUBTYPE_MPEG1Payload || subtype == MEDIASUBTYPE_MPEG1Packet)
            return "mpeg1video";
    }
    return std::string();
}

// The surveyed stream a video pin without one delivers: the one video stream id
// of the survey.
const SurveyedStream* VideoStreamOf(const Input& input, const Pin& pin)
{
    if (pin.pSurveyed || !IsVideoCodec(PinCodec(pin)))
        return pin.pSurveyed;
    const SurveyedStream* pFound = nullptr;
    for (const SurveyedStream& s : input.pSurvey->streams) {
        if (s.bStreamId < 0xE0 || s.bStreamId > 0xEF)
            continue;
        if (pFound)
            return nullptr;
        pFound = &s;
    }
    return pFound;
}

std::string ClockRestartRefusal(double dSeconds)
{
    char line[200];
    std::snprintf(line, sizeof(line),
                  "--seek %.3f is ambiguous: the stream's clock restarts within the file, so a time can occur on both "
                  "sides of the restart",
                  dSeconds);
    return line;
}

// The entry points a seek in the video needs, as the user knows them.
const char* EntryName(SeekEntry entry)
{
    switch (entry) {
    case SeekEntry::SequenceHeader:
        return "a sequence header";
    case SeekEntry::H264:
        return "an IDR picture or a recovery point with its SPS and PPS";
    case SeekEntry::Hevc:
        return "an IRAP picture with its VPS, SPS and PPS";
    default:
        return "a timestamped packet";
    }
}

// The pin that moves the splitter's reader: the video pin (the one that moves it
// when several are connected), or the one kept pin when there is no video.
const Pin* SeekPin(const Input& input, const std::vector<Output>& outputs)
{
    for (const Pin& pin : input.pins)
        if (EqualNoCase(pin.name, "Video"))
            return &pin;
    return outputs.size() == 1 ? outputs.front().pPin : nullptr;
}

// Finds where the run must start for a decoder to begin at or before the
// requested time (bisection on the stream's times, then the last sequence
// header at or before it) and positions the splitter there through the
// library's seek: the splitter turns a time into a byte with its byte rate, so
// the time given is the byte over that rate.
CommandError Seek(Input& input, const std::vector<Output>& outputs, const DemuxOptions& options, RunPlan* pPlan)
{
    const Pin* pSeekPin = SeekPin(input, outputs);
    if (!pSeekPin)
        return {E_INVALIDARG, "--seek needs a video stream, or a single stream kept with --pins"};
    const double dSeconds = *options.seekSeconds;
    const StreamTiming& timing = input.timing;
    const LONGLONG llRate = ByteRateToInteger(timing.dByteRate);
    if (llRate == 0 && dSeconds > 0 && !options.bQuiet)
        ReportError(options.file, "warning: the stream's byte rate is unknown, so --seek starts at the beginning");
    const bool bGrowing = options.bFollow || dynamic_cast<CSpooledSource*>(input.pSource.get()) != nullptr;
    if (!bGrowing && timing.bHasPts && timing.llPtsSpan > 0 &&
        dSeconds * TICKS_PER_SECOND >= static_cast<double>(timing.llPtsSpan)) {
        char length[32];
        std::snprintf(length, sizeof(length), "%.3f", static_cast<double>(timing.llPtsSpan) / TICKS_PER_SECOND);
        return {E_INVALIDARG, "--seek is beyond the end of the stream (" + std::string(length) + " s long)"};
    }
    if (llRate > 0 && !timing.bHasPts && !bGrowing &&
        dSeconds * static_cast<double>(llRate) >= static_cast<double>(input.llFileSize)) {
        return {E_INVALIDARG, BeyondTheEnd(input.llFileSize, llRate)};
    }

    const SurveyedStream* pStream = VideoStreamOf(input, *pSeekPin);
    // Across a restart of the clock that could not be placed a time may occur
    // twice in the file. Placed restarts join the runs: a time counts on from
    // the runs before its own.
    if (timing.bClockRestart && timing.segments.empty() && dSeconds > 0)
        return {E_INVALIDARG, ClockRestartRefusal(dSeconds)};
    const LONGLONG llSeekTicks = std::llround(dSeconds * TICKS_PER_SECOND);
    const ClockSegment* pRun = SegmentAtTime(timing, llSeekTicks);

    pPlan->bSeek = true;
    LONGLONG llTarget = 0;
    // A followed file may not hold the time yet: the splitter is positioned by
    // its rate and waits for the bytes.
    // An input read once is not searched ahead either: the splitter reads on to the byte.
    const bool bSpooled = dynamic_cast<CSpooledSource*>(input.pSource.get()) != nullptr;
    const bool bNotYet = bSpooled || (options.bFollow && (!timing.bHasPts || dSeconds * TICKS_PER_SECOND >= timing.llPtsSpan));
    if (timing.bHasPts && pStream && llRate > 0 && dSeconds > 0 && !bNotYet) {
        const CStreamBytes bytes(input, options.file);
        if (!bytes.Reader())
            return {HResultFromErrno(errno), "cannot read the file to find the seek position"};
        SeekPoint point;
        SeekSearch search;
        search.entry = SeekEntryOf(PinCodec(*pSeekPin));
        search.bTimedByOtherStreams = !pStream->bHasPts;
        ULONGLONG llRunStart = timing.llStartPts;
        LONGLONG llRunTicks = llSeekTicks;
        if (pRun) {
            search.llFrom = pRun->llOffset;
            if (pRun + 1 < timing.segments.data() + timing.segments.size())
                search.llTo = pRun[1].llOffset;
            llRunStart = pRun->llStartPts;
            llRunTicks -= pRun->llBeforeTicks;
            search.llSpanTicks = pRun->llPtsSpan;
            pPlan->bInLaterRun = pRun != timing.segments.data();
            pPlan->llRunStartPts = pRun->llStartPts;
            pPlan->llRunBeforeTicks = pRun->llBeforeTicks;
        }
        const HRESULT hr = LocateSeekPoint(bytes.Reader(), input.llFileSize, llRunStart, llRunTicks, pStream->bStreamId,
                                           search, &point);
        if (FAILED(hr))
            return {hr, "cannot read the file to find the seek position"};
        if (point.bClockRestart)
            return {E_INVALIDARG, ClockRestartRefusal(dSeconds)};
        if (!point.bFound && search.entry != SeekEntry::FirstPts)
            return {E_FAIL, "--seek found no point in the " + pStream->facts.codec + " video to start decoding at (" +
                                EntryName(search.entry) + ")"};
        if (point.bFallback && !options.bQuiet) {
            char line[160];
            std::snprintf(line, sizeof(line),
                          "warning: no entry point within %lld MiB before %.3f s; starting at an earlier one, %.3f s",
                          static_cast<long long>(search.llMaxLookBack >> 20), dSeconds,
                          static_cast<double>(point.llEntryTicks + pPlan->llRunBeforeTicks) / TICKS_PER_SECOND);
            ReportError(options.file, line);
        }
        if (point.bFound) {
            llTarget = point.llOffset;
            pPlan->bEntry = true;
            pPlan->llEntryTicks = point.llEntryTicks;
        }
    } else if (llRate > 0) {
        llTarget = static_cast<LONGLONG>(dSeconds * static_cast<double>(llRate));
    }

    // The reader moves to the last byte the splitter can start at that is not
    // past the target.
    try {
        pPlan->llStartOffset = static_cast<LONGLONG>(input.demuxer->seek_to_offset(static_cast<std::uint64_t>(llTarget)));
    } catch (const mpegsplit::Error& e) {
        return LibraryFailure(e, options.file);
    }
    return {};
}

// The splitter's time base for a pin in a run from llOffset (MapSampleTimes
// says how each parser sets it).
SampleTimeMap TimeMapFrom(const Input& input, const DemuxOptions& options, const RunPlan& plan, LONGLONG llOffset,
                          const Pin& pin, bool bWhole)
{
    const StreamTiming& timing = input.timing;
    if (!timing.bHasPts)
        return SampleTimeMap{};
    const ULONGLONG llClockStart = plan.bInLaterRun ? plan.llRunStartPts : timing.llStartPts;
    const bool bSystem = input.inputSubtype == MEDIASUBTYPE_MPEG1System;
    std::vector<TimedStreamKey> keys;
    for (const Pin& other : input.pins)
        if (const SurveyedStream* p = VideoStreamOf(input, other))
            keys.push_back({{p->bStreamId, p->bHasSubStream, p->bSubStreamId}, p->facts.kind == "audio"});
    const SurveyedStream* pOwn = VideoStreamOf(input, pin);
    const StreamKey own = pOwn ? StreamKey{pOwn->bStreamId, pOwn->bHasSubStream, pOwn->bSubStreamId} : StreamKey{};
    const CStreamBytes bytes(input, options.file);
    if (!bytes.Reader())
        return SampleTimeMap{};
    return MapSampleTimes(bytes.Reader(), bytes.Size(), llClockStart, bSystem, llOffset, keys.data(), keys.size(),
                          pOwn ? &own : nullptr, pOwn && pOwn->facts.kind == "audio", bWhole);
}

// Where the samples without a time end, for a run with an end time: the
// locator's point for the end time is looked for on the packets of a kept
// stream that carries no times (any kept stream when all do).
std::shared_ptr<CUntimedEnd> PlanUntimedEnd(const Input& input, const std::vector<Output>& outputs,
                                            const DemuxOptions& options, const RunPlan& plan)
{
    // An input read once has no end to look for ahead of the run: its untimed
    // samples are kept to the end, as when the file cannot be read.
    if (dynamic_cast<CSpooledSource*>(input.pSource.get()))
        return nullptr;
    const int fd = ::open(options.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;  // untimed samples are then kept to the end
    const SurveyedStream* pChosen = nullptr;
    for (const Output& o : outputs) {
        const SurveyedStream* p = o.pPin->pSurveyed;
        if (p && (!pChosen || !p->bHasPts))
            pChosen = p;
        if (pChosen && !pChosen->bHasPts)
            break;
    }
    const BYTE bStreamId = pChosen ? pChosen->bStreamId : 0xE0;
    auto pEnd = std::make_shared<CUntimedEnd>(fd, input.pSource.get(), input.timing.llStartPts, plan.llEndTicks);
    pEnd->Locate(input.llFileSize, plan.llStartOffset, bStreamId);
    return pEnd;
}

// Each kept pin's window: after a seek video starts at its sequence header and
// the other timed streams at the entry's time; every pin ends before the end
// time, its samples without a time at the end position.
void PlanWindows(const Input& input, std::vector<Output>& outputs, const DemuxOptions& options, const RunPlan& plan)
{
    const std::shared_ptr<CUntimedEnd> pUntimedEnd =
        plan.bHasEnd ? PlanUntimedEnd(input, outputs, options, plan) : nullptr;
    for (Output& o : outputs) {
        const bool bWhole = o.type.majortype == MEDIATYPE_MPEG2_PES;
        CSampleWindow window;
        window.SetMap(TimeMapFrom(input, options, plan, plan.llStartOffset, *o.pPin, bWhole));
        const SurveyedStream* p = o.pPin->pSurveyed;
        const std::string codec = PinCodec(*o.pPin);
        if (plan.bEntry && IsVideoCodec(codec)) {
            window.SetStart(WindowStart::SequenceHeader, 0, FrameSync::None, bWhole);
        } else if (plan.bEntry && p) {
            if (codec == "h264" || codec == "hevc")
                window.SetStart(codec == "h264" ? WindowStart::H264Entry : WindowStart::HevcEntry, plan.llEntryTicks,
                                FrameSync::None, bWhole);
            else if (p->bHasPts)
                window.SetStart(WindowStart::AtTime, plan.llEntryTicks,
                                codec == "ac3"                                      ? FrameSync::Ac3
                                : codec == "mp1" || codec == "mp2" || codec == "mp3" ? FrameSync::MpegAudio
                                                                                     : FrameSync::None,
                                bWhole);
        }
        if (plan.bHasEnd) {
            window.SetEnd(plan.llEndTicks - plan.llRunBeforeTicks);
            window.SetUntimedEnd(pUntimedEnd);
        }
        o.pSink->SetWindow(window);
        if (o.pPayloadSink)
            o.pPayloadSink->SetWindow(window);
    }
}

// Runs the splitter through the library until it completes, fails, stalls or is
// interrupted, or every pin is past its end time. Each sample goes to its
// stream's sink on the delivering thread. With dSeekBytes > 0 (a seek into a
// followed file, as a byte position) a start beyond the end of a file that has
// stopped growing ends the run at once.
CommandError Run(Input& input, COutputs& outputs, CProgressMeter& meter, const DemuxOptions& options,
                 double dFollowIdle, double dSeekBytes, EndKind* pKind)
{
    // By stream index: the sinks that write it (null for a stream not kept).
    struct StreamSinks {
        CStreamFileSink* pFile = nullptr;
        CStreamFileSink* pPayload = nullptr;
    };
    std::vector<StreamSinks> sinks(input.pins.size());
    for (Output& o : outputs.List())
        sinks[static_cast<std::size_t>(o.pPin->stream)] = {o.pSink.get(), o.pPayloadSink.get()};
    // A write failure ends the run; the sink keeps it for Close to tell.
    auto onSample = [pSinks = sinks.data()](const mpegsplit::Sample& sample) {
        const StreamSinks& to = pSinks[sample.stream];
        if (!to.pFile)
            return true;
        return SUCCEEDED(to.pFile->Write(sample)) && (!to.pPayload || SUCCEEDED(to.pPayload->Write(sample)));
    };

    CTrackedFileSource* pSource = input.pSource.get();
    auto* const pSpooled = dynamic_cast<CSpooledSource*>(pSource);
    using Clock = std::chrono::steady_clock;
    const auto stallLimit = std::chrono::duration<double>(kStallSeconds + dFollowIdle);
    ULONGLONG lastProgress = 0;
    Clock::time_point lastMove = Clock::now();
    CommandError stopped;  // why on_tick ended the run, when it did for a failure
    std::optional<EndKind> ended;  // why on_tick ended a run that succeeded
    auto onTick = [&]() {
        // Every pin is past its end time: the rest of the file is not needed.
        if (outputs.AllEnded()) {
            ended = EndKind::EndTime;
            return false;
        }
        if (g_signal) {
            if (g_cancel)
                stopped = Interrupted();
            else
                ended = EndKind::Interrupted;
            return false;
        }
        const std::string problem = pSource->Problem();
        if (!problem.empty()) {
            stopped = {HRESULT_FROM_WIN32(ERROR_FILE_INVALID), problem};
            return false;
        }
        if (dSeekBytes > 0 && pSource->GrowthEnded()) {
            LONGLONG llSize = 0, llAvailable = 0;
            if (SUCCEEDED(pSource->Length(&llSize, &llAvailable)) && dSeekBytes >= static_cast<double>(llSize)) {
                stopped = {E_INVALIDARG, BeyondTheEnd(llSize, static_cast<LONGLONG>(pSource->ByteRate()))};
                return false;
            }
        }
        const ULONGLONG bytes = pSource->BytesReadInRun();
        const ULONGLONG progress = bytes + outputs.Samples();
        // A reader that waits for an open pipe's writer is not stalled: a live
        // stream comes at its own pace, and the writer's close ends it.
        if (progress != lastProgress || (pSpooled && pSpooled->Spool().ReaderWaiting())) {
            lastProgress = progress;
            lastMove = Clock::now();
        } else if (Clock::now() - lastMove > stallLimit) {
            stopped = {VFW_E_TIMEOUT, "no progress for " + std::to_string(static_cast<int>(stallLimit.count())) +
                                          " s; the run was stopped"};
            return false;
        }
        meter.Update(static_cast<LONGLONG>(bytes));
        return true;
    };

    pSource->StartRunCount();
    if (pSpooled)
        pSpooled->StartReleasing();
    // An interrupted pipe, like an interrupted follow, ends a recording.
    g_bKeepOnInterrupt.store(options.bFollow || pSpooled);
    std::optional<CommandError> thrown;
    try {
        input.demuxer->deliver(onSample, onTick);
    } catch (const mpegsplit::Error& e) {
        thrown = LibraryFailure(e, options.file);
    }
    if (stopped.Failed())
        return stopped;
    // Following ended by the user: what was delivered is the output.
    if (ended == EndKind::Interrupted) {
        *pKind = EndKind::Interrupted;
        return {};
    }
    // A file that changed under the reader is why its read failed.
    const std::string problem = pSource->Problem();
    if (!problem.empty())
        return {HRESULT_FROM_WIN32(ERROR_FILE_INVALID), problem};
    // A start beyond all there is to read: the reader ends the stream at once.
    if (dSeekBytes > 0) {
        LONGLONG llSize = 0, llAvailable = 0;
        if (SUCCEEDED(pSource->Length(&llSize, &llAvailable)) && dSeekBytes >= static_cast<double>(llSize))
            return {E_INVALIDARG, BeyondTheEnd(input.llFileSize, static_cast<LONGLONG>(pSource->ByteRate()))};
    }
    // The splitter's own events say more than the library's line about them.
    const CommandError judged = JudgeEvents(input.demuxer->events());
    if (judged.Failed() || !thrown) {
        // Every pin past its end time is why the run ended, even when the
        // reader met the end of the file before a tick could stop it.
        if (!judged.Failed() && (ended || outputs.AllEnded()))
            *pKind = EndKind::EndTime;
        return judged;
    }
    return *thrown;
}

json Manifest(const DemuxOptions& options, Input& input, std::vector<Output>& outputs, const RunPlan& plan,
              EndKind end, double seconds, const std::string& chaptersFile)
{
    json pins = json::array();
    for (Output& o : outputs) {
        const StreamStats s = o.pSink->Stats();
        json pin = {{"index", o.pPin->index}, {"name", o.pPin->name}};
        AddPinStream(o.pPin->pSurveyed, &pin);
        if (input.pTitle) {
            const DvdStream* pDvd = DvdStreamOf(input, *o.pPin);
            pin["language"] = pDvd && !pDvd->language.empty() ? json(pDvd->language) : json(nullptr);
        }
        pin.update(json{{"file", o.streamFile},
                    {"media_type", MediaTypeJson(o.type)},
                    {"samples", s.cSamples},
                    {"bytes", s.cbBytes},
                    {"first_time", TimeOrNull(s.bHasTime, s.rtFirst)},
                    {"last_time", TimeOrNull(s.bHasTime, s.rtLast)},
                    {"start_time", StreamSeconds(o, false)},
                    {"end_time", StreamSeconds(o, true)},
                    {"discontinuity_flags", s.cDiscontinuities},
                    {"pts_jumps", s.cPtsJumps}});
        if (!o.indexFile.empty())
            pin["index_file"] = o.indexFile;
        if (!o.sideFile.empty())
            pin["idx_file"] = o.sideFile;
        if (!o.payloadFile.empty())
            pin["payload_file"] = o.payloadFile;
        pins.push_back(pin);
    }
    json events = json::array();
    for (const mpegsplit::Event& e : input.demuxer->events())
        events.push_back({{"code", HexCode(e.code)}, {"name", e.name.empty() ? HexCode(e.code) : e.name}});
    json out = {{"file", JsonBytes(options.file)},
                {"input_subtype", ShortGuidName(input.inputSubtype)},
                {"module", JsonBytes(input.demuxer->filter_module().string())},
                {"bytes_read", input.pSource->BytesReadInRun()},
                {"seek_seconds", options.seekSeconds ? json(*options.seekSeconds) : json(nullptr)},
                {"to_seconds", plan.bHasEnd ? json(static_cast<double>(plan.llEndTicks) / TICKS_PER_SECOND)
                                            : json(nullptr)},
                {"start_offset", plan.llStartOffset},
                {"pes", options.bPes},
                {"seconds", std::round(seconds * 1000.0) / 1000.0},
                {"end", EndKindName(end)},
                {"signal", end == EndKind::Interrupted ? json(SignalName(g_signal)) : json(nullptr)}};
    const std::optional<mpegsplit::Duration> duration = input.demuxer->duration();
    AddTiming(input.timing, duration ? std::optional<REFERENCE_TIME>(duration->count()) : std::nullopt, &out);
    if (options.files.size() > 1) {
        json files = json::array();
        for (const std::string& f : options.files)
            files.push_back(JsonBytes(f));
        out["joined_files"] = files;
    }
    if (input.pTitle) {
        const DvdTitlePlan& plan = input.plan;
        out["title"] = {{"number", input.pTitle->number},
                        {"title_set", input.pTitle->titleSet},
                        {"angle", input.angle},
                        {"first_chapter", plan.chapters.front().number},
                        {"last_chapter", plan.chapters.back().number},
                        {"duration", std::round(plan.seconds * 1000.0) / 1000.0},
                        {"bytes", plan.llBytes}};
        out["chapters"] = DvdChaptersJson(plan);
        if (!chaptersFile.empty())
            out["chapters_file"] = chaptersFile;
    }
    out["events"] = events;
    out["pins"] = pins;
    out["unhandled_streams"] = UnhandledStreamsJson(*input.pSurvey, input.pinStreams);
    return out;
}

// One kept stream's line of the summary.
struct SummaryRow {
    std::string where;  // its file, or its pin with --null and -o -
    ULONGLONG cbBytes = 0;
    ULONGLONG cSamples = 0;
    std::string type;
};

// The characters a terminal shows for a name: its bytes less the UTF-8
// continuation bytes (a byte that is no UTF-8 shows as one).
std::size_t ShownWidth(const std::string& s)
{
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The summary's lines in columns as wide as their widest entry (32 characters
// for the file, 10 and 7 digits for the counts at least), so that a long path
// or a large count moves the whole column instead of its own line.
std::vector<std::string> SummaryLines(const std::vector<SummaryRow>& rows)
{
    std::size_t whereWidth = 32, bytesWidth = 10, samplesWidth = 7;
    for (const SummaryRow& row : rows) {
        whereWidth = std::max(whereWidth, ShownWidth(row.where));
        bytesWidth = std::max(bytesWidth, std::to_string(row.cbBytes).size());
        samplesWidth = std::max(samplesWidth, std::to_string(row.cSamples).size());
    }
    std::vector<std::string> lines;
    for (const SummaryRow& row : rows) {
        const std::string bytes = std::to_string(row.cbBytes);
        const std::string samples = std::to_string(row.cSamples);
        lines.push_back(row.where + std::string(whereWidth - ShownWidth(row.where) + 1, ' ') +
                        std::string(bytesWidth - bytes.size(), ' ') + bytes + " bytes " +
                        std::string(samplesWidth - samples.size(), ' ') + samples + " samples  " + row.type);
    }
    return lines;
}

// One run of demux: what each step sets up for the next. A step that ends the
// run returns its exit status, after one line that says why.
struct DemuxRun {
    explicit DemuxRun(const DemuxOptions& o) : options(o), bStdout(o.outputFolder == "-") {}
    DemuxRun(const DemuxRun&) = delete;
    DemuxRun& operator=(const DemuxRun&) = delete;

    // A file in the output is named where it is while the run writes it: in
    // the temporary folder (the final one does not exist until the commit).
    std::string Shown(const std::string& name) const
    {
        return folder && name != "standard output" ? folder->WorkPath() + "/" + name : name;
    }

    const DemuxOptions& options;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // "-o -": the one kept stream goes to standard output, nothing else is written.
    const bool bStdout;
    std::optional<VobSubPalette> palette;
    std::unique_ptr<COutputFolder> folder;  // none with --null and -o -
    Input input;
    std::vector<const Pin*> selected;
    COutputs outputs;
    RunPlan plan;
    EndKind endKind = EndKind::Complete;
    double seconds = 0.0;                   // the whole command's time, the probe included
    std::string chaptersFile;               // a DVD title's chapters, in the folder
};

using Status = std::optional<int>;

// The choices about the output that need no file: standard output and the palette.
Status CheckOutputChoice(DemuxRun& run)
{
    const DemuxOptions& options = run.options;
    if (run.bStdout && options.bIndex)
        return ReportUsage("-o - writes only the stream; --index needs an output folder");
    if (run.bStdout && isatty(STDOUT_FILENO))
        return ReportUsage("-o -: standard output is a terminal; redirect it to a file or a pipe");
    if (run.bStdout && isatty(STDERR_FILENO))
        signal(SIGPIPE, OnBrokenPipe);
    if (!options.palette.empty()) {
        run.palette.emplace();
        std::string why;
        if (!ParseVobSubPalette(options.palette, &*run.palette, &why))
            return ReportUsage("--palette: " + why);
    }
    return std::nullopt;
}

// The output folder is checked before the file is probed, so a refusal is quick.
Status CreateFolder(DemuxRun& run)
{
    const DemuxOptions& options = run.options;
    if (options.bNull || run.bStdout)
        return std::nullopt;
    const std::string path = !options.outputFolder.empty()        ? options.outputFolder
                             : CDvdDisc::IsDvdPath(options.file) ? DefaultOutputFolder(DvdOutputBase(options.file))
                                                                 : DefaultOutputFolder(options.file);
    run.folder = std::make_unique<COutputFolder>(path, options.bForce, options.file);
    const FolderProblem problem = run.folder->Create();
    for (const std::string& note : run.folder->Notes())
        ReportError(std::string(), "warning: " + note);
    if (problem) {
        ReportError(path, problem.reason, problem.hr);
        return kExitFailure;
    }
    return std::nullopt;
}

// Opens the input and chooses the pins --pins names.
Status OpenAndChoosePins(DemuxRun& run)
{
    const DemuxOptions& options = run.options;
    Input& input = run.input;
    CommandError failure;
    if (!OpenInput(options, &input, &failure)) {
        if (g_cancel) {
            ReportError(options.file, Interrupted().reason, E_ABORT);
            return 128 + g_cancel;
        }
        ReportError(options.file, failure.reason, failure.hr);
        return kExitFailure;
    }

    if (input.pins.empty()) {
        std::string held;
        for (const SurveyedStream* p : StreamsWithoutPin(*input.pSurvey, input.pinStreams))
            held += (held.empty() ? "" : ", ") + p->facts.codec + " on " + StreamIdText(*p);
        ReportError(options.file, "the splitter delivers none of the streams in it (" + held + ")",
                    VFW_E_UNKNOWN_FILE_TYPE);
        return kExitFailure;
    }

    // The IFO's list is the title's: a stream it lists that no pin carries is told.
    if (input.pTitle && !options.bQuiet) {
        for (const std::vector<DvdStream>* list : {&input.pTitle->audio, &input.pTitle->subpictures})
            for (const DvdStream& d : *list)
                if (std::none_of(input.pins.begin(), input.pins.end(),
                                 [&](const Pin& pin) { return DvdStreamOf(input, pin) == &d; }))
                    ReportError(options.file, "warning: the IFO lists " + d.format + " stream " +
                                                  DvdStreamIdText(d) + " (" +
                                                  (d.language.empty() ? "--" : d.language) +
                                                  "), but the splitter gives it no pin: it looks for streams that start late "
                                                  "only in the first ProbeScanBytes bytes (see mpegsplit settings)");
    }

    std::string unknown;
    if (!SelectPins(input.pins, options.pins, &run.selected, &unknown)) {
        const std::string what = IsKind(unknown) ? "no " + unknown + " pin" : "no pin " + unknown;
        ReportError(options.file, what + " (the pins are " + PinList(input.pins) + ")", E_INVALIDARG);
        return kExitFailure;
    }
    if (run.bStdout && run.selected.size() != 1)
        return ReportUsage("-o - writes one stream to standard output, not " + std::to_string(run.selected.size()) +
                           "; choose it with --pins (the pins are " + PinList(input.pins) + ")");
    return std::nullopt;
}

// The writers' context every stream file shares.
StreamFileContext FileContext(const DemuxRun& run)
{
    StreamFileContext context;
    context.bRaw = run.options.bRaw;
    context.palette = run.palette;
    // The VobSub index's frame size: the first video stream's.
    for (const Pin& pin : run.input.pins) {
        if (pin.pSurveyed && pin.pSurveyed->facts.kind == "video" && pin.pSurveyed->facts.dwWidth > 0) {
            const StreamFacts& f = pin.pSurveyed->facts;
            context.dwVideoWidth = f.dwWidth;
            context.dwVideoHeight = f.dwHeight;
            context.dVideoFrameRate = f.dwFrameRateDen ? double(f.dwFrameRateNum) / f.dwFrameRateDen : 0.0;
            break;
        }
    }
    return context;
}

// The files of one kept pin in the output folder: named, claimed and opened.
Status OpenStreamFiles(DemuxRun& run, const Pin& pin, const StreamFileContext& fileContext, Output* pOutput)
{
    COutputFolder& folder = *run.folder;
    const DvdStream* pDvd = DvdStreamOf(run.input, pin);
    const std::string base = StreamBaseName(run.input, pin);
    StreamFileContext context = fileContext;
    if (pin.pSurveyed && pin.pSurveyed->bHasSubStream)
        context.bSubStreamId = pin.pSurveyed->bSubStreamId;
    if (pDvd && !pDvd->language.empty())
        context.language = pDvd->language;
    pOutput->streamFile = base + StreamFileExtensionFor(pOutput->type, context);
    pOutput->sideFile = StreamSideFile(pOutput->type, context, base);
    StreamFileContext payloadContext = context;
    payloadContext.bRaw = true;
    const std::string payloadFile = base + StreamFileExtensionFor(pOutput->type, payloadContext);
    if (payloadFile != pOutput->streamFile) {
        pOutput->payloadFile = payloadFile;
        pOutput->pPayloadSink.reset(new (std::nothrow) CStreamFileSink());
        if (!pOutput->pPayloadSink) {
            ReportError(run.options.file, "cannot create a sink", E_OUTOFMEMORY);
            return kExitFailure;
        }
    }
    if (run.options.bIndex)
        pOutput->indexFile = base + ".csv";
    pOutput->pSink->SetFormat(MakeStreamFileFormat(
        pOutput->type, context, run.Shown(folder.WorkPath() + "/" + pOutput->streamFile),
        pOutput->sideFile.empty() ? std::string() : folder.WorkPath() + "/" + pOutput->sideFile));
    std::string failedPath = pOutput->streamFile;
    int claimError = folder.Claim(pOutput->streamFile);
    for (const std::string* pName : {&pOutput->sideFile, &pOutput->indexFile, &pOutput->payloadFile}) {
        if (claimError == 0 && !pName->empty()) {
            failedPath = *pName;
            claimError = folder.Claim(*pName);
        }
    }
    HRESULT hr = claimError != 0 ? HResultFromErrno(claimError)
                                 : pOutput->pSink->Open(pOutput->streamFile, pOutput->indexFile, &failedPath,
                                                        folder.WorkFd());
    if (SUCCEEDED(hr) && pOutput->pPayloadSink)
        hr = pOutput->pPayloadSink->Open(pOutput->payloadFile, std::string(), &failedPath, folder.WorkFd());
    if (FAILED(hr)) {
        ReportError(run.Shown(failedPath),
                    hr == E_OUTOFMEMORY ? "not enough memory for the file's write buffer" : "cannot create the file",
                    hr);
        return kExitFailure;
    }
    return std::nullopt;
}

// A sink for each kept pin, writing to its files or to standard output (none
// with --null), and the pin chosen in the library with its delivery.
Status OpenOutputs(DemuxRun& run)
{
    const DemuxOptions& options = run.options;
    const StreamFileContext fileContext = FileContext(run);
    for (const Pin* pPin : run.selected) {
        const CMediaType* pType = ChooseType(*pPin, options.bPes);
        if (!pType)
            continue;
        Output o{pPin, *pType, nullptr, {}, {}, {}, nullptr, {}};
        o.pSink.reset(new (std::nothrow) CStreamFileSink());
        if (!o.pSink) {
            ReportError(options.file, "cannot create a sink", E_OUTOFMEMORY);
            return kExitFailure;
        }
        run.outputs.List().push_back(std::move(o));
        Output& added = run.outputs.List().back();
        if (run.bStdout) {
            // LPCM goes out as a WAV whose sizes say "to the end"; a subpicture
            // stream, whose index needs a file of its own, as its payload.
            if (StreamSideFile(added.type, fileContext, "-").empty())
                added.pSink->SetFormat(MakeStreamFileFormat(added.type, fileContext, "standard output", {}));
            const HRESULT hr = added.pSink->OpenStandardOutput();
            if (FAILED(hr)) {
                ReportError("standard output", "cannot write to it", hr);
                return kExitFailure;
            }
        } else if (run.folder) {
            if (const Status status = OpenStreamFiles(run, *pPin, fileContext, &added))
                return status;
        }
        // The whole-packet type is the library's WholePacket delivery; any
        // other is the pin's preferred type, its Payload.
        try {
            run.input.demuxer->select(pPin->stream, pType == &pPin->pTypes->front() ? mpegsplit::Delivery::Payload
                                                                                   : mpegsplit::Delivery::WholePacket);
        } catch (const mpegsplit::Error& e) {
            const CommandError why = LibraryFailure(e, options.file);
            ReportError(options.file, "cannot connect the pin " + pPin->name + ": " + why.reason, why.hr);
            return kExitFailure;
        }
    }
    if (run.outputs.List().empty()) {
        ReportError(options.file, "none of the kept pins offers a media type", VFW_E_NO_TYPES);
        return kExitFailure;
    }
    return std::nullopt;
}

// Where the run starts (--seek) and ends (--to, --duration), and each pin's window.
Status PlanRun(DemuxRun& run)
{
    const DemuxOptions& options = run.options;
    if (options.seekSeconds) {
        const CommandError seek = Seek(run.input, run.outputs.List(), options, &run.plan);
        if (!seek.reason.empty()) {
            ReportError(options.file, seek.reason, seek.hr);
            return kExitFailure;
        }
    }
    const double dFrom = options.seekSeconds.value_or(0.0);
    if (options.toSeconds || options.durationSeconds) {
        const double dEnd = options.toSeconds ? *options.toSeconds : dFrom + *options.durationSeconds;
        if (dEnd <= dFrom) {
            ReportError(options.file, "--to must lie after the start of the run", E_INVALIDARG);
            return kExitFailure;
        }
        if (!run.input.timing.bHasPts) {
            ReportError(options.file, "the stream carries no timestamps, so --to and --duration cannot be met",
                        E_INVALIDARG);
            return kExitFailure;
        }
        run.plan.bHasEnd = true;
        run.plan.llEndTicks = std::llround(dEnd * TICKS_PER_SECOND);
    }
    PlanWindows(run.input, run.outputs.List(), options, run.plan);
    return std::nullopt;
}

// Runs the splitter to the end and closes the stream files.
Status RunSplitter(DemuxRun& run)
{
    const DemuxOptions& options = run.options;
    Input& input = run.input;
    // A followed file has no known end to measure against.
    CProgressMeter meter(!options.bQuiet && isatty(STDERR_FILENO), options.bFollow ? 0 : input.llFileSize);
    const double dSeekBytes = options.bFollow && options.seekSeconds
                                  ? *options.seekSeconds * input.pSource->ByteRate()
                                  : 0.0;
    const CommandError end = Run(input, run.outputs, meter, options, options.bFollow ? options.idleSeconds : 0.0,
                                 dSeekBytes, &run.endKind);
    meter.Finish();
    // A file that could not be written is the most precise account of a failed
    // run, so it is told first.
    for (Output& o : run.outputs.List()) {
        for (CStreamFileSink* pSink : {o.pSink.get(), o.pPayloadSink.get()}) {
            std::string failedPath, why;
            const HRESULT hr = pSink ? pSink->Close(&failedPath, &why) : S_OK;
            if (FAILED(hr)) {
                ReportError(run.Shown(failedPath), "cannot write the file: " + why, hr);
                return g_cancel ? 128 + g_cancel : kExitFailure;
            }
        }
    }
    if (!end.reason.empty()) {
        ReportError(options.file, end.reason, end.hr);
        return g_cancel ? 128 + g_cancel : kExitFailure;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count();
    return std::nullopt;
}

// The folder's last files (a title's chapters, the manifest), then its commit.
Status WriteFolder(DemuxRun& run)
{
    if (!run.folder)
        return std::nullopt;
    COutputFolder& folder = *run.folder;
    // A title's chapters, for muxers (mkvmerge --chapters reads this form).
    if (run.input.pTitle) {
        run.chaptersFile = "chapters.txt";
        const std::string path = folder.WorkPath() + "/" + run.chaptersFile;
        const int error = folder.WriteFile(run.chaptersFile, OgmChapters(run.input.plan));
        if (error != 0) {
            ReportError(run.Shown(path), std::string("cannot write the chapters: ") + std::strerror(error),
                        HResultFromErrno(error));
            return kExitFailure;
        }
    }
    // Which program and run wrote the folder, and every file's size, so
    // that --force can tell the folder is one a run wrote, as it was.
    json manifest = {{"program", "mpegsplit"}, {"run_id", folder.RunId()}};
    manifest.update(Manifest(run.options, run.input, run.outputs.List(), run.plan, run.endKind, run.seconds,
                             run.chaptersFile));
    if (!run.chaptersFile.empty())
        manifest["chapters_bytes"] = folder.FileSize(run.chaptersFile);
    for (std::size_t i = 0; i < run.outputs.List().size(); ++i) {
        const Output& o = run.outputs.List()[i];
        manifest["pins"][i]["file_bytes"] = folder.FileSize(o.streamFile);
        if (!o.indexFile.empty())
            manifest["pins"][i]["index_bytes"] = folder.FileSize(o.indexFile);
        if (!o.sideFile.empty())
            manifest["pins"][i]["idx_bytes"] = folder.FileSize(o.sideFile);
        if (!o.payloadFile.empty())
            manifest["pins"][i]["payload_file_bytes"] = folder.FileSize(o.payloadFile);
    }
    const int error = folder.WriteFile("manifest.json", JsonDump(manifest) + "\n");
    if (error != 0) {
        ReportError(run.Shown("manifest.json"), std::string("cannot write the manifest: ") + std::strerror(error),
                    HResultFromErrno(error));
        return kExitFailure;
    }
    std::string kept;
    const FolderProblem problem = folder.Commit(&kept);
    if (problem) {
        ReportError(folder.FinalPath(), problem.reason, problem.hr);
        return kExitFailure;
    }
    if (!kept.empty())
        ReportError(kept, "warning: the replaced folder gained files no run wrote; they are kept here");
    return std::nullopt;
}

// One line per kept stream, the streams no pin delivers, and the total.
void PrintSummary(DemuxRun& run)
{
    if (run.options.bQuiet)
        return;
    // With the stream on standard output, the summary goes to standard error.
    FILE* pSummary = run.bStdout ? stderr : stdout;
    ULONGLONG total = 0;
    std::vector<SummaryRow> rows;
    for (Output& o : run.outputs.List()) {
        const StreamStats s = o.pSink->Stats();
        total += s.cbBytes;
        rows.push_back({run.folder ? run.folder->FinalPath() + "/" + o.streamFile
                                   : std::to_string(o.pPin->index) + " " + o.pPin->name,
                        s.cbBytes, s.cSamples, MediaTypeLabel(o.type)});
    }
    for (const std::string& line : SummaryLines(rows))
        std::fprintf(pSummary, "%s\n", line.c_str());
    for (const std::string& line : UnhandledStreamLines(*run.input.pSurvey, run.input.pinStreams))
        std::fprintf(pSummary, "%s\n", line.c_str());
    const std::size_t cStreams = run.outputs.List().size();
    std::fprintf(pSummary, "%zu stream%s, %llu bytes from %s in %.3f s\n", cStreams, cStreams == 1 ? "" : "s",
                 static_cast<unsigned long long>(total), run.options.file.c_str(), run.seconds);
}

}  // namespace

int RunDemux(const DemuxOptions& options)
{
    DemuxRun run(options);
    CatchInterrupts();
    for (Status (*step)(DemuxRun&) :
         {CheckOutputChoice, CreateFolder, OpenAndChoosePins, OpenOutputs, PlanRun, RunSplitter, WriteFolder}) {
        if (const Status status = step(run))
            return *status;
    }
    PrintSummary(run);
    return kExitSuccess;
}
