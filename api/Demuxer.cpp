// The library's Demuxer: a filter graph of the file source, the splitter (from
// its module) and one CQueueSink per chosen stream, all feeding one
// CSampleQueue that next() takes from, or one CSampleCallback that deliver()
// calls the caller's function through.
//
// Lock and thread ownership: the Demuxer's caller is the graph's control
// thread (open, start, seek, stop); the splitter's threads only push into the
// target and post events to the graph, which wakes the queue. The graph is
// stopped (every splitter thread ended) before the target and the sinks go.
#include "mpegsplit/Demuxer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "api/CCountingFileSource.h"
#include "api/CQueueSink.h"
#include "api/CSampleCallback.h"
#include "api/CSampleQueue.h"
#include "api/DemuxerInternals.h"
#include "api/StreamFacts.h"
#include "input/CAsyncReaderRange.h"
#include "tools/StreamSurvey.h"
#include "host/CFileSource.h"
#include "host/CFilterGraph.h"
#include "host/FilterLoader.h"
#include "mpegsplit/FilterSource.h"
#include "winapi/Registry.h"

namespace mpegsplit {

namespace {

// Falls back to the hexadecimal form when HResultName knows no name, so the result is never empty
// for want of one. The text needs ten characters and a terminator, which fit the buffer.
std::string CodeName(std::int32_t hr)
{
    if (const char* name = HResultName(static_cast<HRESULT>(hr)))
        return name;
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
    return code;
}

std::string HexCode(std::int32_t v)
{
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(v));
    return code;
}

// The meaning part of HResultMeaning ("out of memory").
std::string MeaningOf(HRESULT hr)
{
    // The separator is three characters long, hence the 3 added below. In "X (0x1): out of memory"
    // it is found at 6 and the text from 9 on is returned; a line without it comes back whole.
    const std::string line = HResultMeaning(hr);
    const std::size_t colon = line.find("): ");
    return colon == std::string::npos ? line : line.substr(colon + 3);
}

// Being marked noreturn, it lets callers leave out a return or break after it, as the cases in
// CheckEvents do.
[[noreturn]] void Fail(HRESULT hr, const std::string& message) { throw Error(static_cast<std::int32_t>(hr), message); }

// The graph that wakes the sample queue whenever a filter posts an event, so
// that next() sees a failure or the completion at once.
class CWakingGraph : public CFilterGraph {
public:
    // The queue is only borrowed. Impl releases the graph in Close, before its queue member is
    // destroyed, so the pointer stays good for the graph's life.
    CWakingGraph(CSampleQueue* pQueue, HRESULT* phr) : CFilterGraph(phr), m_pQueue(pQueue) {}
    HRESULT Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override
    {
        // The base takes the event first and the wake follows; the other way round, the taker
        // could wake, find no event and go back to waiting.
        const HRESULT hr = CFilterGraph::Notify(EventCode, EventParam1, EventParam2);
        m_pQueue->Wake();
        return hr;
    }

private:
    CSampleQueue* m_pQueue;
};

// The first pin of a filter in the direction, with one reference; null if none.
IPin* FirstPin(IBaseFilter* pFilter, PIN_DIRECTION wanted)
{
    // The enumerator gives each pin with a reference. The match keeps it for the caller, while the
    // others are released on the way. Null also stands for a filter whose pins cannot be listed.
    IEnumPins* pEnum = nullptr;
    if (FAILED(pFilter->EnumPins(&pEnum)))
        return nullptr;
    IPin* pFound = nullptr;
    IPin* pPin = nullptr;
    ULONG cFetched = 0;
    while (!pFound && pEnum->Next(1, &pPin, &cFetched) == S_OK && cFetched == 1) {
        PIN_DIRECTION dir = PINDIR_OUTPUT;
        if (SUCCEEDED(pPin->QueryDirection(&dir)) && dir == wanted)
            pFound = pPin;
        else
            pPin->Release();
    }
    pEnum->Release();
    return pFound;
}

// The file's own problem, in plain words, before any filter sees it.
void CheckFile(const std::filesystem::path& file, std::uint64_t* pSize)
{
    const std::string name = file.string();
    // Non-blocking, so that a pipe without a writer is refused rather than waited on.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // errno is copied at once, because building the message may change it.
        const int err = errno;
        Fail(HResultFromErrno(err), name + ": cannot open the file: " + std::strerror(err));
    }
    struct stat st {};
    const bool bStat = ::fstat(fd, &st) == 0;
    // Saved before close, which can set errno itself. Closing ahead of the checks also means that
    // none of the failures below leaks the descriptor.
    const int errStat = errno;
    ::close(fd);
    if (!bStat)
        Fail(HResultFromErrno(errStat), name + ": cannot read the file's status");
    if (S_ISDIR(st.st_mode))
        Fail(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), name + ": is a folder, not a stream file");
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        Fail(E_INVALIDARG, name + (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)
                                       ? ": reading from a pipe is not supported"
                                       : ": not a regular file") +
                               ": the splitter reads the stream at positions; save it to a file first");
    if (st.st_size == 0)
        Fail(VFW_E_FILE_TOO_SHORT, name + ": the file is empty");
    *pSize = static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

// The text ends with both the name and the number of the code; for a code without a name the
// number appears twice. The base class is initialised first and copies the message, so moving it
// into m_message afterwards is sound.
Error::Error(std::int32_t hr, std::string message)
    : std::runtime_error(message + " (" + CodeName(hr) + " " + HexCode(hr) + ")"), m_hr(hr), m_name(CodeName(hr)),
      m_message(std::move(message))
{
}

// Holds the graph and everything counted that belongs to it; the raw pointers are released by hand
// in Close. Vectors kept by stream share one index, which is also the index the sinks pass to
// their target. The state goes from Ready to Running to Ended, and a seek on connected streams
// leads from Ended back to Ready.
class Demuxer::Impl {
public:
    explicit Impl(const OpenOptions& options) : m_options(options), m_queue(options.queue_limit) {}
    // Runs for a half-opened Impl too: when Open throws, the unique_ptr that owns the Impl
    // destroys it and Close gives back what had been acquired.
    ~Impl() { Close(); }

    // bKeepWithoutStreams: a source in which the splitter finds nothing to
    // deliver is kept open (with no stream) rather than refused.
    void Open(IBaseFilter* pSource, const std::string& subject, bool bKeepWithoutStreams = false);
    void Close() noexcept;

    void Select(int stream, Delivery delivery);
    std::optional<Sample> Next();
    void Release() noexcept;
    void Seek(Duration time);
    void Stop() noexcept;
    std::optional<Duration> Length() const;
    void Deliver(const std::function<bool(const Sample&)>& onSample, const std::function<bool()>& onTick);
    double ByteRate() const;
    // The source reports more bytes to come than it holds now (a file still written).
    bool Growing() const;
    // Zero when the source came from the caller, since only the library's own file source counts.
    std::uint64_t BytesRead() const { return m_pCounting ? m_pCounting->BytesReadInRun() : 0; }

    // Ready: the next sample request starts the graph. Running: the graph was started and has not
    // been stopped. Ended: next() returns nothing and deliver() does no work.
    enum class State { Ready, Running, Ended };

    OpenOptions m_options;
    std::string m_subject;  // the file, for messages
    std::vector<Stream> m_streams;
    std::filesystem::path m_module;
    std::uint64_t m_fileSize = 0;
    std::string m_container;
    std::vector<UndeliveredStream> m_undelivered;
    StreamSurvey m_survey;                 // the start of the source, every stream in it
    std::vector<int> m_surveyed;           // by stream: its index in m_survey.streams, or -1
    CCountingFileSource* m_pCounting = nullptr;  // counted; the library's own file source, else null
    // By stream, the media types its pin offers, in the pin's order. Start connects with the first
    // of them unless whole packets are wanted.
    std::vector<std::vector<CMediaType>> m_types;
    CFilterGraph* m_pGraph = nullptr;      // counted

private:
    // Connects the chosen streams to sinks feeding pTarget (once), then runs.
    void Start(CSampleTarget* pTarget, bool bNeverBlocks);
    // Surveys the start of the source for the streams' ids and the ones no pin delivers.
    void Survey(IBaseFilter* pSource);
    // The seeking of the pin that moves the reader, with one reference; null
    // when there is none.
    IMediaSeeking* SeekingPin(bool bChosenOnly) const;
    // Throws for a failure event of the run; false when there is none.
    void CheckEvents();

    CSampleQueue m_queue;                  // outlives the graph and the sinks
    IBaseFilter* m_pSplitter = nullptr;    // counted
    IAsyncReader* m_pReader = nullptr;     // counted, the source's; for its growth
    std::vector<IPin*> m_pins;             // counted, the splitter's output pins
    // By stream; empty while the stream is not selected. If every entry is empty when a run
    // begins, all streams are taken as Payload.
    std::vector<std::optional<Delivery>> m_chosen;
    std::vector<CQueueSink*> m_sinks;      // counted, by stream; null for a stream not chosen
    // By stream; true from the start for one without a sink, so "all true" means that the run is
    // complete.
    std::vector<bool> m_ended;
    CSampleQueue::Item m_current;          // the sample the caller holds
    State m_state = State::Ready;
    bool m_bConnected = false;
    bool m_bDelivering = false;            // the sinks feed m_pCallback
    std::unique_ptr<CSampleCallback> m_pCallback;  // outlives the sinks that point to it
    // A seek asked for before the sinks were connected; Start carries it out.
    std::optional<Duration> m_pendingSeek;
};

// An extra that must not make Open fail: without an output pin, a reader or readable bytes it
// returns quietly, and the streams simply keep no ids. It needs m_streams and m_types filled,
// since it matches the pins by the codecs their types name.
void Demuxer::Impl::Survey(IBaseFilter* pSource)
{
    IPin* pOut = FirstPin(pSource, PINDIR_OUTPUT);
    if (!pOut)
        return;
    IAsyncReader* pReader = nullptr;
    const HRESULT hrReader = pOut->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&pReader));
    pOut->Release();
    if (FAILED(hrReader) || !pReader)
        return;
    CAsyncReaderRange range(pReader);
    LONGLONG llAvailable = 0;
    StreamSurvey& survey = m_survey;
    // The tests run left to right, so the survey starts only when at least one byte is available.
    // After a failed survey the partly filled result is replaced by an empty one below.
    const bool bSurveyed = SUCCEEDED(range.Available(&llAvailable)) && llAvailable > 0 &&
                           SUCCEEDED(SurveyStreams(&range, llAvailable, &survey));
    pReader->Release();
    if (!bSurveyed) {
        m_survey = StreamSurvey();
        return;
    }
    std::vector<std::vector<std::string>> codecs;
    for (std::size_t i = 0; i < m_streams.size(); ++i)
        codecs.push_back(CodecsOfPin(m_streams[i].name, m_types[i].empty() ? nullptr : &m_types[i].front()));
    // One entry per pin: the index of the surveyed stream, or -1. With {1, -1} and three surveyed
    // streams, pin 0 takes the ids of surveyed stream 1, pin 1 gets none, and surveyed streams 0
    // and 2 are listed as undelivered.
    const std::vector<int> matched = MatchPinsToStreams(codecs, survey);
    m_surveyed = matched;
    std::vector<bool> pinned(survey.streams.size(), false);
    for (std::size_t i = 0; i < m_streams.size(); ++i) {
        if (matched[i] < 0)
            continue;
        const SurveyedStream& found = survey.streams[static_cast<std::size_t>(matched[i])];
        pinned[static_cast<std::size_t>(matched[i])] = true;
        m_streams[i].stream_id = found.bStreamId;
        if (found.bHasSubStream)
            m_streams[i].sub_stream_id = found.bSubStreamId;
    }
    for (std::size_t i = 0; i < survey.streams.size(); ++i) {
        if (pinned[i])
            continue;
        const SurveyedStream& found = survey.streams[i];
        UndeliveredStream u;
        u.stream_id = found.bStreamId;
        if (found.bHasSubStream)
            u.sub_stream_id = found.bSubStreamId;
        u.codec = found.facts.codec;
        u.packets = found.cPackets;
        m_undelivered.push_back(std::move(u));
    }
}

// Builds the graph in a fixed order: create graph and splitter, add source and splitter, connect
// them, list the output pins, survey the source. The pins can be listed only after the connection,
// whose probe finds the streams. Each failure throws; members are then released by Close, but
// local references must be given back before each Fail.
void Demuxer::Impl::Open(IBaseFilter* pSource, const std::string& subject, bool bKeepWithoutStreams)
{
    m_subject = subject;
    HRESULT hr = S_OK;
    m_pGraph = new (std::nothrow) CWakingGraph(&m_queue, &hr);
    if (!m_pGraph)
        Fail(E_OUTOFMEMORY, subject + ": cannot create the filter graph");
    if (FAILED(hr))
        Fail(hr, subject + ": cannot create the filter graph");

    std::wstring used;
    std::string tried;
    hr = CreateMpegSplitter(&m_pSplitter, &used, m_options.filter_module.string(), &tried);
    if (FAILED(hr) || !m_pSplitter) {
        // A damaged registry file is named with its line, so the user can mend it.
        const std::string problem = RegistryFileProblem();
        Fail(FAILED(hr) ? hr : E_UNEXPECTED,
             subject + ": cannot create the splitter filter" +
                 (problem.empty() ? " from " + std::string(MPEG_SPLITTER_MODULE_FILE) + " (tried " + tried + ")"
                                  : ": " + problem));
    }
    m_module = RegWideToUtf8(used);

    hr = m_pGraph->AddFilter(pSource, L"Source");
    if (SUCCEEDED(hr))
        hr = m_pGraph->AddFilter(m_pSplitter, L"MPEG Splitter");
    if (FAILED(hr))
        Fail(hr, subject + ": cannot build the filter graph");

    IPin* pOut = FirstPin(pSource, PINDIR_OUTPUT);
    IPin* pIn = FirstPin(m_pSplitter, PINDIR_INPUT);
    // One of the two may have been found, so both are released before the throw.
    if (!pOut || !pIn) {
        SafeRelease(pOut);
        SafeRelease(pIn);
        Fail(VFW_E_NOT_FOUND, subject + ": the source or the splitter has no pin to connect");
    }
    // Connecting the splitter's input runs its probe of the source.
    AM_MEDIA_TYPE* pmtSource = nullptr;
    IEnumMediaTypes* pEnum = nullptr;
    ULONG cFetched = 0;
    if (SUCCEEDED(pOut->EnumMediaTypes(&pEnum))) {
        // Reset on failure, so that the clean-up further down does not free a pointer that was
        // never validly filled.
        if (pEnum->Next(1, &pmtSource, &cFetched) != S_OK)
            pmtSource = nullptr;
        pEnum->Release();
    }
    if (pmtSource)
        m_container = ShortTypeName(pmtSource->subtype);
    // The reader is optional: without it Growing() answers false and the rest works as before.
    if (FAILED(pOut->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&m_pReader))))
        m_pReader = nullptr;
    hr = m_pGraph->ConnectDirect(pOut, pIn, pmtSource);
    // The type and both pins are let go before hr is examined, because Fail throws past any later
    // clean-up.
    if (pmtSource)
        DeleteMediaType(pmtSource);
    pOut->Release();
    pIn->Release();
    if (hr == VFW_E_TYPE_NOT_ACCEPTED)
        Fail(hr, subject + ": not an MPEG program or system stream (no timestamped audio or video found)");
    if (FAILED(hr))
        Fail(hr, subject + ": the splitter does not take this stream: " + MeaningOf(hr));

    IEnumPins* pPins = nullptr;
    hr = m_pSplitter->EnumPins(&pPins);
    if (FAILED(hr))
        Fail(hr, subject + ": cannot list the splitter's pins");
    IPin* pPin = nullptr;
    // A pin that is not a usable output is released and takes no index; one that is kept hands its
    // reference to m_pins. With the pins input, video, audio, the video becomes stream 0 and the
    // audio stream 1.
    while (pPins->Next(1, &pPin, &cFetched) == S_OK && cFetched == 1) {
        PIN_DIRECTION dir = PINDIR_INPUT;
        PIN_INFO info{};
        if (FAILED(pPin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT || FAILED(pPin->QueryPinInfo(&info))) {
            pPin->Release();
            continue;
        }
        // QueryPinInfo returns the filter with a reference, which would leak if it were not
        // released here.
        SafeRelease(info.pFilter);
        Stream s;
        s.index = static_cast<int>(m_streams.size());
        s.name = RegWideToUtf8(info.achName);
        std::vector<CMediaType> types;
        IEnumMediaTypes* pTypes = nullptr;
        if (SUCCEEDED(pPin->EnumMediaTypes(&pTypes))) {
            AM_MEDIA_TYPE* pmt = nullptr;
            while (pTypes->Next(1, &pmt, &cFetched) == S_OK && cFetched == 1) {
                types.emplace_back(*pmt);
                DeleteMediaType(pmt);
            }
            pTypes->Release();
        }
        DescribeStream(types, &s);
        // These three vectors grow together, so one stream index is good for all of them.
        m_streams.push_back(std::move(s));
        m_types.push_back(std::move(types));
        m_pins.push_back(pPin);
    }
    pPins->Release();
    // The splitter lets a probe that found nothing stand (a source shorter than
    // its first read); with nothing to deliver the connection is refused here.
    if (m_streams.empty() && !bKeepWithoutStreams)
        Fail(VFW_E_TYPE_NOT_ACCEPTED,
             subject + ": not an MPEG program or system stream (no elementary stream found in it)");
    // Filled before the survey, which may return early; each stream then still has an entry, -1.
    m_surveyed.assign(m_streams.size(), -1);
    Survey(pSource);
    m_chosen.assign(m_streams.size(), std::nullopt);
    m_sinks.assign(m_streams.size(), nullptr);
    m_ended.assign(m_streams.size(), false);
    // Must come before any sink pushes: the queue refuses samples whose index lies beyond this
    // count.
    m_queue.SetStreamCount(static_cast<int>(m_streams.size()));
}

// The pins go first, then the graph, and only then the sinks its threads could still call.
// m_pCallback is not touched: it is a member and is destroyed after this function, when no sink
// points to it any more. Pointers may be null here if Open failed part way.
void Demuxer::Impl::Close() noexcept
{
    Stop();
    for (IPin*& p : m_pins)
        SafeRelease(p);
    m_pins.clear();
    // The graph stops, disconnects and releases its filters; every splitter
    // thread has ended before the sinks and the queue go.
    SafeRelease(m_pGraph);
    for (CQueueSink*& s : m_sinks)
        SafeRelease(s);
    SafeRelease(m_pSplitter);
    SafeRelease(m_pReader);
    SafeRelease(m_pCounting);
    m_queue.Clear();
}

void Demuxer::Impl::Select(int stream, Delivery delivery)
{
    // A sink gets its media type when it is connected, so a later choice could no longer take
    // effect.
    if (m_bConnected)
        Fail(VFW_E_WRONG_STATE, "streams are chosen before the first sample");
    if (stream < 0 || static_cast<std::size_t>(stream) >= m_streams.size())
        Fail(E_INVALIDARG, "there is no stream " + std::to_string(stream) + " (the file has " +
                               std::to_string(m_streams.size()) + ")");
    if (delivery == Delivery::WholePacket && !m_streams[static_cast<std::size_t>(stream)].offers_whole_packets)
        Fail(VFW_E_TYPE_NOT_ACCEPTED, "stream " + std::to_string(stream) + " (" +
                                          m_streams[static_cast<std::size_t>(stream)].name +
                                          ") does not offer whole packets");
    // Selecting the same stream again replaces the earlier choice.
    m_chosen[static_cast<std::size_t>(stream)] = delivery;
}

// pTarget and bNeverBlocks matter only on the first call, which creates the sinks; a later run,
// after a seek, reuses them. Next and Deliver therefore refuse to follow one another, as the sinks
// would still feed the first target.
void Demuxer::Impl::Start(CSampleTarget* pTarget, bool bNeverBlocks)
{
    if (!m_bConnected) {
        bool bAny = false;
        for (const auto& c : m_chosen)
            bAny = bAny || c.has_value();
        if (!bAny)
            m_chosen.assign(m_streams.size(), Delivery::Payload);
        for (std::size_t i = 0; i < m_streams.size(); ++i) {
            // A chosen stream whose pin offers no type gets no sink and is counted as ended below.
            if (!m_chosen[i] || m_types[i].empty())
                continue;
            // Payload takes the first type. For whole packets the list is searched for a PES type:
            // with {audio, PES} Payload connects with entry 0 and WholePacket with entry 1.
            const CMediaType* pType = &m_types[i].front();
            if (*m_chosen[i] == Delivery::WholePacket)
                for (const CMediaType& mt : m_types[i])
                    if (mt.majortype == MEDIATYPE_MPEG2_PES) {
                        pType = &mt;
                        break;
                    }
            HRESULT hr = S_OK;
            m_sinks[i] = new (std::nothrow) CQueueSink(pTarget, static_cast<int>(i), *pType, bNeverBlocks, &hr);
            if (!m_sinks[i])
                Fail(E_OUTOFMEMORY, m_subject + ": cannot create a sink");
            if (FAILED(hr))
                Fail(hr, m_subject + ": cannot create a sink");
            hr = m_pGraph->AddFilter(m_sinks[i], L"Sink");
            if (SUCCEEDED(hr))
                hr = m_pGraph->ConnectDirect(m_pins[i], m_sinks[i]->InputPin(), pType);
            if (FAILED(hr))
                Fail(hr, m_subject + ": cannot connect stream " + std::to_string(i) + " (" + m_streams[i].name + ")");
        }
        m_bConnected = true;
    }
    // Seek needs m_bConnected set to act at once, so it runs after the connection and before the
    // graph starts. The stored value is cleared first, so a seek that throws is not tried again on
    // the next start.
    if (m_pendingSeek) {
        const Duration t = *m_pendingSeek;
        m_pendingSeek.reset();
        Seek(t);
    }
    for (std::size_t i = 0; i < m_ended.size(); ++i)
        m_ended[i] = !m_sinks[i];
    // Set just before the run, so that the bytes read by the splitter's probe and by the survey
    // stay out of BytesRead.
    if (m_pCounting)
        m_pCounting->StartRunCount();
    const HRESULT hr = m_pGraph->Run();
    if (FAILED(hr))
        Fail(hr, m_subject + ": cannot start the splitter");
    m_state = State::Running;
}

// Each failure stops the run before throwing, which leaves the state Ended: a later next() then
// returns nothing instead of waiting for samples. Only EC_ERRORABORT has its first parameter used
// as the error code; the other two failures are reported as E_FAIL. Other events are passed over.
void Demuxer::Impl::CheckEvents()
{
    for (const GraphEvent& e : m_pGraph->GetEvents()) {
        const HRESULT hr = static_cast<HRESULT>(e.lParam1);
        switch (e.lEventCode) {
        case EC_ERRORABORT:
            Stop();
            Fail(hr, m_subject + ": streaming stopped: " + MeaningOf(hr));
        case EC_MPEGSPLIT_READ_FAILED:
            Stop();
            Fail(E_FAIL, m_subject + ": the splitter could not read the source");
        case EC_MPEGSPLIT_DELIVERY_FAILED:
            Stop();
            Fail(E_FAIL, m_subject + ": the splitter could not deliver a sample");
        default:
            break;
        }
    }
}

// Gives back the previous sample, starts the graph on the first call, then takes queue items until
// one is a sample. The view it returns points into the sample held in m_current, so it is good
// only until the next call of Next, Release, Seek or Stop.
std::optional<Sample> Demuxer::Impl::Next()
{
    Release();
    // Tested before m_bDelivering, so after a finished deliver() the caller gets an empty result;
    // the error below is for the other states, such as after a seek has set Ready again.
    if (m_state == State::Ended)
        return std::nullopt;
    if (m_bDelivering)
        Fail(VFW_E_WRONG_STATE, "next() is not used after deliver()");
    if (m_state == State::Ready)
        Start(&m_queue, false);
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastMove = Clock::now();
    for (;;) {
        CSampleQueue::Item item;
        bool bWoken = false;
        // Zero makes Pop wait without limit, and a negative timeout is turned into zero as well.
        const auto wait = m_options.stall_timeout.count() > 0 ? m_options.stall_timeout : std::chrono::milliseconds(0);
        if (!m_queue.Pop(&item, wait, &bWoken)) {
            CheckEvents();
            // Being woken is not a stall, but it does not reset lastMove either. With a timeout of
            // 5000 ms and a wake at 3000, the next Pop waits its full 5000 and the stall is
            // reported at about 8000.
            if (!bWoken && m_options.stall_timeout.count() > 0 && Clock::now() - lastMove >= m_options.stall_timeout) {
                Stop();
                Fail(VFW_E_TIMEOUT, m_subject + ": no sample and no end for " +
                                        std::to_string(m_options.stall_timeout.count()) + " ms; the run was stopped");
            }
            continue;
        }
        lastMove = Clock::now();
        const auto s = static_cast<std::size_t>(item.stream);
        if (!item.pSample) {
            // Streams end one by one. With stream 1 not chosen, m_ended starts as {false, true,
            // false}; the end of stream 0 gives {true, true, false} and the loop goes on until
            // stream 2 ends too.
            m_ended[s] = true;
            bool bAll = true;
            for (bool e : m_ended)
                bAll = bAll && e;
            if (bAll) {
                Stop();
                return std::nullopt;
            }
            continue;
        }
        // Takes over the reference from Pop, which keeps the bytes behind the returned view in
        // place until Release.
        m_current = item;
        const Sample out = SampleView(item.stream, item.pSample);
        // A whole packet shows its stream id (and, in private stream 1, the
        // sub-stream id after the header) where the survey did not tell it.
        Stream& st = m_streams[s];
        if (!st.stream_id && m_chosen[s] == Delivery::WholePacket && out.bytes.size() >= 9 &&
            out.bytes[0] == std::byte{0} && out.bytes[1] == std::byte{0} && out.bytes[2] == std::byte{1}) {
            st.stream_id = static_cast<std::uint8_t>(out.bytes[3]);
            // In an MPEG-2 PES header byte 8 counts the header bytes that follow the first nine:
            // with 5 there, the payload starts at byte 14. The top bits of byte 6 must be 10,
            // since an MPEG-1 packet has no such length. The last test keeps the read inside a
            // packet that ends with its header.
            const std::size_t payload = 9 + static_cast<std::size_t>(out.bytes[8]);
            if (st.stream_id == 0xBD && (static_cast<std::uint8_t>(out.bytes[6]) & 0xC0) == 0x80 &&
                payload < out.bytes.size())
                st.sub_stream_id = static_cast<std::uint8_t>(out.bytes[payload]);
        }
        return out;
    }
}

// Can be called repeatedly: the pointer is cleared, so the reference is given back once. Views of
// that sample must not be used afterwards.
void Demuxer::Impl::Release() noexcept
{
    if (m_current.pSample) {
        m_current.pSample->Release();
        m_current.pSample = nullptr;
    }
}

// Moves the splitter at once when the sinks are connected, else stores the time for Start. The
// range check comes first in both cases, but only if the length is known.
void Demuxer::Impl::Seek(Duration time)
{
    if (time.count() < 0)
        Fail(E_INVALIDARG, "a seek time is never negative");
    // A position at the end would start a pass with nothing to read, which ends
    // without end of stream. A growing source's end is not known yet: its
    // reader waits for the bytes.
    if (const std::optional<Duration> length = Length(); length && time >= *length && !Growing()) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.3f s is beyond the end of the stream (%.3f s long)",
                      std::chrono::duration<double>(time).count(), std::chrono::duration<double>(*length).count());
        Fail(E_INVALIDARG, m_subject + ": " + text);
    }
    // A second early seek replaces the first.
    if (!m_bConnected) {
        m_pendingSeek = time;
        return;
    }
    // The held sample goes even if one of the checks below then refuses the seek.
    Release();
    std::size_t cChosen = 0;
    bool bVideo = false;
    for (std::size_t i = 0; i < m_streams.size(); ++i) {
        // Sinks are counted rather than choices, while the video stream counts even if it was not
        // chosen, as in SeekingPin. Two chosen audio streams in a file without video are refused;
        // one alone, or two beside an unchosen video stream, are accepted.
        cChosen += m_sinks[i] ? 1 : 0;
        bVideo = bVideo || m_streams[i].name == "Video";
    }
    if (!bVideo && cChosen > 1)
        Fail(E_INVALIDARG, m_subject + ": a seek moves the splitter through its video stream, or a single chosen "
                                       "stream; the file has no video and " +
                               std::to_string(cChosen) + " streams are chosen");
    IMediaSeeking* pSeeking = SeekingPin(true);
    if (!pSeeking)
        Fail(E_NOINTERFACE, m_subject + ": the splitter cannot seek");
    HRESULT hr = S_OK;
    // The count is passed on unconverted, so Duration has to tick in the 100 ns units of
    // REFERENCE_TIME: 2 s is 20,000,000.
    LONGLONG pos = time.count();
    hr = pSeeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    pSeeking->Release();
    if (FAILED(hr))
        Fail(hr, m_subject + ": the seek failed: " + MeaningOf(hr));
    // The flush that came with the seek dropped what was queued; the streams
    // start again.
    for (std::size_t i = 0; i < m_ended.size(); ++i)
        m_ended[i] = !m_sinks[i];
    // Lets the next call of Next start the graph again. A run still in progress stays Running and
    // goes on from the new position.
    if (m_state == State::Ended)
        m_state = State::Ready;
}

// The calling thread only watches: the function runs on the splitter's threads, through
// CSampleCallback. The loop ends on completion, on a stop asked for by the function or by onTick,
// on a failure event or on a stall. What the function threw is thrown again here, on the caller's
// thread.
void Demuxer::Impl::Deliver(const std::function<bool(const Sample&)>& onSample, const std::function<bool()>& onTick)
{
    // m_pCallback is never reset, so a second call is refused even after a seek. This test comes
    // first because m_bConnected is normally set by then too and would give the wrong message.
    if (m_pCallback)
        Fail(VFW_E_WRONG_STATE, "deliver() runs once for a Demuxer");
    if (m_bConnected)
        Fail(VFW_E_WRONG_STATE, "deliver() is not used after next()");
    Release();
    if (m_state == State::Ended)
        return;
    bool bAny = false;
    for (const auto& c : m_chosen)
        bAny = bAny || c.has_value();
    // Start has the same default, but the list for the callback is needed before Start runs.
    if (!bAny)
        m_chosen.assign(m_streams.size(), Delivery::Payload);
    std::vector<bool> chosen;
    // Has to be the same condition under which Start creates a sink. A stream marked here without
    // one would never send its end, and Ended() would stay false.
    for (std::size_t i = 0; i < m_streams.size(); ++i)
        chosen.push_back(m_chosen[i].has_value() && !m_types[i].empty());
    // Straight from the reader thread unless each stream is to have its own.
    // A splitter that takes direct delivery (property 2 of its set) then calls
    // on that one thread only, so the calls need no lock.
    const bool bDirect = !m_options.stream_threads;
    bool bOneThread = false;
    if (bDirect) {
        IKsPropertySet* pProps = nullptr;
        if (SUCCEEDED(m_pSplitter->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&pProps))) && pProps) {
            DWORD dwSupport = 0;
            // The lock is left out only if the splitter both reports the property as settable and
            // accepts the call. With either one missing, bOneThread stays false and each call of
            // the function takes the mutex.
            const bool bKnown = SUCCEEDED(pProps->QuerySupported(GUID_NULL, 2, &dwSupport)) &&
                                (dwSupport & KSPROPERTY_SUPPORT_SET) != 0;
            bOneThread = SUCCEEDED(pProps->Set(GUID_NULL, 2, nullptr, 1, nullptr, 0)) && bKnown;
            pProps->Release();
        }
    }
    // A member and not a local, because the sinks keep a pointer to it until Close.
    m_pCallback = std::make_unique<CSampleCallback>(onSample, chosen, bOneThread);
    m_bDelivering = true;
    // For direct delivery the sinks answer ReceiveCanBlock with S_FALSE, which lets the splitter
    // deliver on its reader thread.
    Start(m_pCallback.get(), bDirect);

    using Clock = std::chrono::steady_clock;
    constexpr DWORD kTickMilliseconds = 100;
    Clock::time_point lastMove = Clock::now();
    std::uint64_t lastProgress = 0;
    for (;;) {
        LONG code = 0;
        // The wait of up to 100 ms sets the pace of the loop: events, the stop flag, onTick and
        // the stall check get their turn after it.
        const bool bDone = m_pGraph->WaitForCompletion(kTickMilliseconds, &code) == S_OK;
        try {
            // Looked at before bDone, so a failure that was posted together with completion is
            // thrown and not taken for a normal end.
            CheckEvents();
        } catch (...) {
            m_pCallback->Disarm();
            throw;
        }
        if (bDone || m_pCallback->Stopped() || m_pCallback->Ended())
            break;
        if (onTick && !onTick())
            break;
        // Either part growing counts as movement. If the bytes go from 4096 to 8192 while the
        // samples stay at 10, the sum goes from 4106 to 8202, so a long stretch without chosen
        // samples is no stall. With a caller's own source only samples count.
        const std::uint64_t progress = BytesRead() + m_pCallback->Delivered();
        if (progress != lastProgress) {
            lastProgress = progress;
            lastMove = Clock::now();
        } else if (m_options.stall_timeout.count() > 0 && Clock::now() - lastMove >= m_options.stall_timeout) {
            Stop();
            m_pCallback->Disarm();
            Fail(VFW_E_TIMEOUT, m_subject + ": no sample and no end for " +
                                    std::to_string(m_options.stall_timeout.count()) + " ms; the run was stopped");
        }
    }
    // The graph is stopped before the exception is fetched. Thrown() is null after a normal end or
    // a plain stop.
    Stop();
    m_pCallback->Disarm();
    if (const std::exception_ptr thrown = m_pCallback->Thrown())
        std::rethrow_exception(thrown);
}

// With 1000 of 5000 bytes available the source is growing; with equal numbers, or no reader to
// ask, it is not.
bool Demuxer::Impl::Growing() const
{
    LONGLONG llTotal = 0;
    LONGLONG llAvailable = 0;
    return m_pReader && SUCCEEDED(m_pReader->Length(&llTotal, &llAvailable)) && llAvailable < llTotal;
}

double Demuxer::Impl::ByteRate() const { return m_pCounting ? m_pCounting->ByteRate() : 0.0; }

// The second loop runs on only if no video pin was found. bChosenOnly limits it to pins with a
// sink; without that limit the first pin serves, which is what lets the length be asked for before
// anything is connected. A pin without IMediaSeeking gives null.
IMediaSeeking* Demuxer::Impl::SeekingPin(bool bChosenOnly) const
{
    // The video pin moves the reader when several pins are connected (chosen
    // or not); else the one chosen stream.
    IPin* pSeekPin = nullptr;
    for (std::size_t i = 0; i < m_streams.size() && !pSeekPin; ++i)
        if (m_streams[i].name == "Video")
            pSeekPin = m_pins[i];
    for (std::size_t i = 0; i < m_streams.size() && !pSeekPin; ++i)
        if (!bChosenOnly || m_sinks[i])
            pSeekPin = m_pins[i];
    IMediaSeeking* pSeeking = nullptr;
    if (!pSeekPin || FAILED(pSeekPin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking))))
        return nullptr;
    return pSeeking;
}

std::optional<Duration> Demuxer::Impl::Length() const
{
    IMediaSeeking* pSeeking = SeekingPin(m_bConnected);
    if (!pSeeking)
        return std::nullopt;
    LONGLONG rtDuration = 0;
    const HRESULT hr = pSeeking->GetDuration(&rtDuration);
    pSeeking->Release();
    // A duration of zero is treated as unknown, and Seek then skips its range check.
    if (FAILED(hr) || rtDuration <= 0)
        return std::nullopt;
    return Duration(rtDuration);
}

// The queue is emptied after the graph has stopped, so that no splitter thread adds to it again. A
// push waiting for room does not block the graph's stop, because the sink ends that wait when it
// goes inactive. Called before the first sample, this still sets Ended, and next() then returns
// nothing.
void Demuxer::Impl::Stop() noexcept
{
    Release();
    if (m_pGraph && m_state == State::Running)
        m_pGraph->Stop();
    m_queue.Clear();
    m_state = State::Ended;
}

// Demuxer

Demuxer::Demuxer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as unique_ptr needs to destroy it. Assignment
// closes the Demuxer that was there before. A moved-from Demuxer has no Impl and may only be
// assigned to or destroyed.
Demuxer::Demuxer(Demuxer&&) noexcept = default;
Demuxer& Demuxer::operator=(Demuxer&&) noexcept = default;
Demuxer::~Demuxer() = default;

// The file is checked first so that common problems get a plain message, then loaded into the
// counting source, then opened like any other source filter.
Demuxer Demuxer::open(const std::filesystem::path& file, const OpenOptions& options)
{
    auto impl = std::make_unique<Impl>(options);
    CheckFile(file, &impl->m_fileSize);
    HRESULT hr = S_OK;
    CCountingFileSource* pSource = new (std::nothrow) CCountingFileSource(L"File Source", &hr);
    if (!pSource)
        Fail(E_OUTOFMEMORY, file.string() + ": cannot create the file source");
    if (SUCCEEDED(hr))
        hr = pSource->Load(file.string().c_str());
    if (FAILED(hr)) {
        pSource->Release();
        Fail(hr, file.string() + ": cannot read the file: " + MeaningOf(hr));
    }
    // Stored before Open, so that if Open throws, the source is released by Close.
    impl->m_pCounting = pSource;  // the Impl's reference
    impl->Open(pSource, file.string());
    return Demuxer(std::move(impl));
}

Result<Demuxer> Demuxer::try_open(const std::filesystem::path& file, const OpenOptions& options) noexcept
{
    // These two exception types become results. Because of noexcept, another type would end the
    // program.
    try {
        return open(file, options);
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return Error(static_cast<std::int32_t>(E_OUTOFMEMORY), file.string() + ": out of memory");
    }
}

// Lets the functions in detail reach the Demuxer's constructor and its Impl without making either
// public.
struct detail::DemuxerFactory {
    static Demuxer Make(std::unique_ptr<Demuxer::Impl> impl) { return Demuxer(std::move(impl)); }
    static const Demuxer::Impl& Of(const Demuxer& d) { return *d.m_impl; }
};

// No counting source is set on this path, so byte_rate() gives 0.0, bytes_read() gives 0 and
// file_size() stays 0.
Demuxer detail::OpenFilterSource(IBaseFilter* pSource, const std::string& subject, const OpenOptions& options,
                                 bool bKeepWithoutStreams)
{
    if (!pSource)
        Fail(E_POINTER, subject + ": no source filter");
    auto impl = std::make_unique<Demuxer::Impl>(options);
    impl->Open(pSource, subject, bKeepWithoutStreams);
    return detail::DemuxerFactory::Make(std::move(impl));
}

const std::vector<CMediaType>& detail::MediaTypes(const Demuxer& d, int stream)
{
    // A bad index throws std::out_of_range; a negative one becomes a huge unsigned value and is
    // caught the same way.
    return DemuxerFactory::Of(d).m_types.at(static_cast<std::size_t>(stream));
}

const StreamSurvey& detail::Survey(const Demuxer& d) { return DemuxerFactory::Of(d).m_survey; }

int detail::SurveyedStreamOf(const Demuxer& d, int stream)
{
    const Demuxer::Impl& impl = DemuxerFactory::Of(d);
    const auto s = static_cast<std::size_t>(stream);
    // Unlike MediaTypes this does not throw: an index out of range, negative ones included, gives
    // -1, the same as a stream without a match.
    return s < impl.m_surveyed.size() ? impl.m_surveyed[s] : -1;
}

Demuxer open_filter_source(IBaseFilter* pSource, const std::string& subject, const OpenOptions& options)
{
    return detail::OpenFilterSource(pSource, subject, options, false);
}

// The references returned here and below point into the Impl. They survive a move of the Demuxer,
// which passes on the same Impl, but not its destruction.
const std::vector<Stream>& Demuxer::streams() const { return m_impl->m_streams; }
const std::filesystem::path& Demuxer::filter_module() const { return m_impl->m_module; }
std::uint64_t Demuxer::file_size() const { return m_impl->m_fileSize; }
const std::string& Demuxer::container() const { return m_impl->m_container; }
std::optional<Duration> Demuxer::duration() const { return m_impl->Length(); }
double Demuxer::byte_rate() const { return m_impl->ByteRate(); }
std::uint64_t Demuxer::bytes_read() const { return m_impl->BytesRead(); }
const std::vector<UndeliveredStream>& Demuxer::undelivered_streams() const { return m_impl->m_undelivered; }

std::vector<Event> Demuxer::events() const
{
    std::vector<Event> out;
    if (!m_impl->m_pGraph)
        return out;
    for (const GraphEvent& e : m_impl->m_pGraph->GetEvents()) {
        Event ev;
        ev.code = static_cast<std::int32_t>(e.lEventCode);
        // A code without a known name leaves ev.name as it was constructed.
        if (const char* name = EventCodeName(e.lEventCode))
            ev.name = name;
        ev.param1 = static_cast<std::int64_t>(e.lParam1);
        ev.param2 = static_cast<std::int64_t>(e.lParam2);
        out.push_back(std::move(ev));
    }
    return out;
}

void Demuxer::select(int stream, Delivery delivery) { m_impl->Select(stream, delivery); }

void Demuxer::select_all(Delivery delivery)
{
    // Falls back to Payload for a stream that offers no whole packets, where Select would throw.
    // With WholePacket and only stream 0 offering them, stream 0 gets WholePacket and stream 1
    // Payload.
    for (const Stream& s : m_impl->m_streams)
        m_impl->Select(s.index, delivery == Delivery::WholePacket && !s.offers_whole_packets ? Delivery::Payload
                                                                                            : delivery);
}

std::optional<Sample> Demuxer::next() { return m_impl->Next(); }

Result<std::optional<Sample>> Demuxer::try_next() noexcept
{
    try {
        return m_impl->Next();
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return Error(static_cast<std::int32_t>(E_OUTOFMEMORY), "out of memory");
    }
}

void Demuxer::release() noexcept { m_impl->Release(); }

void Demuxer::run(const std::function<bool(const Sample&)>& f)
{
    // Each sample is valid only during its call of f, as the next turn of the loop releases it.
    // Returning false stops the whole run, so next() then gives nothing until a seek.
    while (std::optional<Sample> s = m_impl->Next())
        if (!f(*s)) {
            m_impl->Stop();
            return;
        }
}

void Demuxer::deliver(const std::function<bool(const Sample&)>& on_sample, const std::function<bool()>& on_tick)
{
    m_impl->Deliver(on_sample, on_tick);
}

void Demuxer::seek(Duration time) { m_impl->Seek(time); }
void Demuxer::stop() noexcept { m_impl->Stop(); }

}  // namespace mpegsplit
