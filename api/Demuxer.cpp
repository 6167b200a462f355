// The library's Demuxer: a filter graph of the file source, the splitter (from
// its module) and one CQueueSink per chosen stream, all feeding one
// CSampleQueue that next() takes from, or one CSampleCallback that deliver()
// calls the caller's function through.
//
// Lock and thread ownership: the Demuxer's caller is the graph's control
// thread (open, start, seek, stop); the splitter's threads only push into the
// target and post events to the graph, which wakes the queue. The graph is
// stopped (every splitter thread ended) before the target and the sinks go.
//
// The gate (Impl::Call, m_gate) records which thread is inside a call of the
// Demuxer and how deeply (run()'s function and on_tick call back in on that
// thread). A call from another thread meanwhile is refused, apart from stop(),
// which then only asks (m_bStopRequested) and wakes the queue; deliver()'s
// function, on a splitter thread, asks the same way for a stop, a seek or the
// Demuxer's end, since carrying them out there would wait for its own thread.
// The control thread carries out what was asked at its next wait, and at the
// end of its outermost call at the latest (unless the caller then holds a
// sample of next(), whose block the reader may need to stop: then at its next
// call). An Impl whose Demuxer went during a call is deleted by the end of
// that outermost call. m_gate is a leaf lock: no
// splitter thread takes it, so holding it while the graph stops cannot block.
#include "mpegsplit/Demuxer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "api/CCountingFileSource.h"
#include "api/CQueueSink.h"
#include "api/CReadPump.h"
#include "api/CSampleCallback.h"
#include "api/CSampleQueue.h"
#include "api/SampleClock.h"
#include "api/StreamFacts.h"
#include "host/GuidNames.h"
#include "input/CAsyncReaderRange.h"
#include "analysis/SampleTimeMap.h"
#include "analysis/SeekLocator.h"
#include "output/UpstreamRate.h"
#include "parser/CPtsUnwrapper.h"
#include "parser/StreamTiming.h"
#include "analysis/StreamSurvey.h"
#include "dvd/CDvdDisc.h"
#include "dvd/DvdScrambling.h"
#include "filter/SplitterEvents.h"
#include "host/CFileRangeReader.h"
#include "host/CFileSource.h"
#include "host/CFilterGraph.h"
#include "host/ComPtr.h"
#include "host/FilterLoader.h"
#include "mpegsplit/FilterSource.h"
#include "winapi/HResultText.h"
#include "winapi/Registry.h"

namespace mpegsplit {

namespace {

// The meaning of a result ("out of memory"), or its code when it has none.
std::string MeaningOf(HRESULT hr) { return DescribeHResult(hr).MeaningOrCode(); }

// Being marked noreturn, it lets callers leave out a return or break after it, as the cases in
// CheckEvents do.
[[noreturn]] void Fail(HRESULT hr, const std::string& message) { throw Error(static_cast<std::int32_t>(hr), message); }

// Delivery is a closed set; a value cast from any other number is refused.
void CheckDelivery(Delivery delivery)
{
    if (delivery != Delivery::Payload && delivery != Delivery::WholePacket)
        Fail(E_INVALIDARG, "there is no delivery " + std::to_string(static_cast<int>(delivery)) +
                               " (Delivery::Payload or Delivery::WholePacket)");
}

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

// The first pin of a filter in the direction; empty if none.
ComPtr<IPin> FirstPin(IBaseFilter* pFilter, PIN_DIRECTION wanted)
{
    ComPtr<IEnumPins> pins;
    if (FAILED(pFilter->EnumPins(pins.put())))
        return nullptr;
    ComPtr<IPin> pin;
    ULONG cFetched = 0;
    while (pins->Next(1, pin.put(), &cFetched) == S_OK && cFetched == 1) {
        PIN_DIRECTION dir = PINDIR_OUTPUT;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == wanted)
            return pin;
    }
    return nullptr;
}

// The first media type a pin offers; null when it offers none.
struct MediaTypeDeleter {
    void operator()(AM_MEDIA_TYPE* pmt) const { DeleteMediaType(pmt); }
};
using OwnedMediaType = std::unique_ptr<AM_MEDIA_TYPE, MediaTypeDeleter>;

OwnedMediaType FirstMediaType(IPin* pPin)
{
    ComPtr<IEnumMediaTypes> types;
    AM_MEDIA_TYPE* pmt = nullptr;
    ULONG cFetched = 0;
    if (FAILED(pPin->EnumMediaTypes(types.put())) || types->Next(1, &pmt, &cFetched) != S_OK || cFetched != 1)
        return nullptr;
    return OwnedMediaType(pmt);
}

// Every media type a pin offers, in its order.
std::vector<CMediaType> MediaTypesOf(IPin* pPin)
{
    std::vector<CMediaType> types;
    ComPtr<IEnumMediaTypes> en;
    if (FAILED(pPin->EnumMediaTypes(en.put())))
        return types;
    AM_MEDIA_TYPE* pmt = nullptr;
    ULONG cFetched = 0;
    while (en->Next(1, &pmt, &cFetched) == S_OK && cFetched == 1) {
        const OwnedMediaType owned(pmt);
        types.emplace_back(*owned);
    }
    return types;
}

// How an input is read: at positions (a regular file, a block device), or
// once, in order, through a spool (a FIFO, a pipe, a character device).
enum class InputReading { AtPositions, Spooled };

// The input's own problem, in plain words, before any filter sees it; how it
// is read, and *pbWriterWaits for a spooled one whose writer waits while it is
// not read (a FIFO, a pipe).
InputReading CheckFile(const std::filesystem::path& file, std::uint64_t* pSize, bool* pbWriterWaits)
{
    const std::string name = file.string();
    // Looked at before it is opened: opening a FIFO waits for its writer, and
    // a socket cannot be opened at all.
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        *pbWriterWaits = S_ISFIFO(st.st_mode);
        return InputReading::Spooled;
    }
    if (::stat(name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        Fail(E_INVALIDARG, name + ": is a socket, which cannot be opened by name; connect to it and give the "
                                  "descriptor to Demuxer::open(int)");
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        Fail(HResultFromErrno(err), name + ": cannot open the file: " + std::strerror(err));
    }
    const bool bStat = ::fstat(fd, &st) == 0;
    const int errStat = errno;
    ::close(fd);
    if (!bStat)
        Fail(HResultFromErrno(errStat), name + ": cannot read the file's status");
    if (S_ISDIR(st.st_mode))
        Fail(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), name + ": is a folder, not a stream file");
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        Fail(E_INVALIDARG, name + ": not a regular file, a FIFO or a character device");
    if (st.st_size == 0)
        Fail(VFW_E_FILE_TOO_SHORT, name + ": the file is empty");
    *pSize = static_cast<std::uint64_t>(st.st_size);
    return InputReading::AtPositions;
}

// A duplicate of a caller's regular file, read at positions for the source.
struct DescriptorFile {
    explicit DescriptorFile(int fdOwned) : fd(fdOwned), reader(fdOwned) {}
    ~DescriptorFile() { ::close(fd); }
    DescriptorFile(const DescriptorFile&) = delete;
    DescriptorFile& operator=(const DescriptorFile&) = delete;
    int fd;
    CFileRangeReader reader;
};

}  // namespace

Error::Error(std::int32_t hr, std::string message)
    : std::runtime_error(message + " (" + DescribeHResult(static_cast<HRESULT>(hr)).Line() + ")"), m_hr(hr),
      m_name(DescribeHResult(static_cast<HRESULT>(hr)).Label()),
      m_message(std::move(message))
{
}

class Demuxer::Impl {
public:
    explicit Impl(const OpenOptions& options) : m_options(options), m_queue(options.queue_limit) {}
    // The run stops (every splitter thread ends); the members then go in the
    // reverse of their order below, the graph before the sinks and the source.
    ~Impl() { Stop(); }

    // One call of the Demuxer on the calling thread, for as long as it lives
    // (see the gate above). Throws VFW_E_WRONG_STATE for a call from
    // deliver()'s function or while another thread is inside a call. Its end
    // carries out a stop asked for meanwhile (StopUnlessHeld) and deletes an
    // Impl whose Demuxer has gone, so nothing may touch the Impl after it.
    class Call {
    public:
        Call(Impl& impl, const char* what);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        Impl& m_impl;
    };

    // The Demuxer's end: the Impl goes now, or, during a call (from its own
    // callback or another thread), the run is asked to stop and the call's end
    // deletes it.
    static void Retire(std::unique_ptr<Impl> impl) noexcept;
    // stop(), from any thread.
    void StopFromAnyThread() noexcept;
    // seek(), from any thread.
    void SeekFromAnyThread(Duration time);
    // release(), from any thread: a no-op on a thread that holds no sample.
    void ReleaseFromAnyThread() noexcept;
    // True on the control thread inside run()'s function.
    bool InRunFunction() const { return m_cInRun > 0; }
    void EnterRunFunction() { ++m_cInRun; }
    void LeaveRunFunction() { --m_cInRun; }
    bool Orphaned() const { return m_bOrphaned.load(std::memory_order_acquire); }
    bool Ending() const { return m_state == State::Ended || m_bStopRequested.load(std::memory_order_acquire); }

    // bKeepWithoutStreams: a source in which the splitter finds nothing to
    // deliver is kept open (with no stream) rather than refused.
    // A source in which the splitter finds nothing to deliver is refused
    // unless OpenOptions::keep_without_streams keeps it.
    void Open(IBaseFilter* pSource, const std::string& subject);

    void Select(int stream, Delivery delivery);
    std::optional<Sample> Next();
    void Release() noexcept;
    void Seek(Duration time);
    std::uint64_t SeekToOffset(std::uint64_t offset);
    void Stop() noexcept;
    std::optional<Duration> Length() const;
    // The first pin's duration, as probe reports it (0 included).
    std::optional<Duration> SplitterDuration() const;
    // The playing time as the stream's PTSs give it (probe's duration), else
    // the splitter's Length().
    std::optional<Duration> PlayingLength() const;
    std::optional<Duration> StartTime() const;
    std::optional<Duration> SegmentStart() const { return m_segmentStart; }
    void Deliver(const std::function<bool(const Sample&)>& onSample, const std::function<bool()>& onTick);
    double ByteRate() const;
    // The source reports more bytes to come than it holds now (a file still written).
    bool Growing() const;
    std::uint64_t BytesRead() const { return m_pCounting ? m_pCounting->BytesReadInRun() : 0; }

    // Ready: the next sample request starts the graph. Running: the graph was started and has not
    // been stopped. Ended: next() returns nothing and deliver() does no work.
    enum class State { Ready, Running, Ended };

    OpenOptions m_options;
    std::string m_subject;  // the file, for messages
    std::vector<Stream> m_streams;
    std::filesystem::path m_module;
    std::string m_moduleNote;
    std::uint64_t m_fileSize = 0;
    std::string m_container;
    std::vector<UndeliveredStream> m_undelivered;
    StreamSurvey m_survey;                 // the start of the source, every stream in it
    std::vector<int> m_surveyed;           // by stream: its index in m_survey.streams, or -1
    HRESULT m_hrProbe = S_OK;              // what the splitter's connection returned
    StreamTiming m_timing;                 // of the source at open, as probe measures it
    std::optional<Title> m_title;
    // Throws when the input ended because the caller's read function threw.
    void CheckInput() const
    {
        if (m_pPump)
            if (const std::string failure = m_pPump->Failure(); !failure.empty())
                Fail(E_FAIL, m_subject + ": the read function failed: " + failure);
    }
    std::vector<std::vector<CMediaType>> m_types;

private:
    // Connects the chosen streams to sinks feeding pTarget (once), then runs.
    void Start(CSampleTarget* pTarget, bool bNeverBlocks);
    // The steps of Open: the graph, the splitter from its module, the source
    // connected to it (which runs the splitter's probe), its output pins.
    void CreateGraph();
    void CreateSplitter();
    void ConnectSource(IBaseFilter* pSource);
    void ListPins();
    // Surveys the start of the source for the streams' ids and the ones no pin
    // delivers, and measures its timing.
    void Survey(IBaseFilter* pSource);
    // The splitter's time for a seek to a playing time: that of the pack of the
    // last entry point of the video at or before it, found as `mpegsplit demux
    // --seek` finds it; *pEntry its playing time (unset: no entry found, the
    // time goes to the splitter as it is).
    Duration EntryTime(Duration time, std::optional<Duration>* pEntry);
    // Moves the splitter's reader to its time start, now or at the run's start.
    void MoveTo(Duration start);
    void SeekSplitter(Duration start);
    // The byte rate the splitter moves its reader by.
    double SplitterByteRate() const;
    // The streams' clocks for a run from the splitter's time start, whose
    // times count from the clock's run starting at llClockStart; to the target
    // at once (bAfterFlush false) or from the end of the seek's flush.
    void SetClocks(Duration start, ULONGLONG llClockStart, bool bAfterFlush);
    // The seeking of the pin that moves the reader; empty when there is none.
    ComPtr<IMediaSeeking> SeekingPin(bool bChosenOnly) const;
    // Throws for a failure event of the run; false when there is none.
    void CheckEvents();
    // Throws for a seek that cannot be made (a time before the start or at the
    // end; several chosen streams and no video), from facts known without the
    // splitter when bKnownOnly (on one of its threads, where asking it could wait
    // for the thread).
    void CheckSeek(Duration time, bool bKnownOnly) const;
    // Throws for a seek the connected streams cannot make (several chosen, no video).
    void CheckSeekStream() const;
    // A stop for a thread other than the caller's: now, or, while the caller
    // holds a sample, asked for (its next call carries it out).
    void StopUnlessHeld() noexcept;
    // The stop asked for, else the seek asked for by deliver()'s function.
    void CarryOutRequests();
    void AskToStop() noexcept;

    std::vector<std::optional<Delivery>> m_chosen;
    std::vector<bool> m_ended;
    // next(): by stream, its samples wait for the entry point a seek moved to.
    std::vector<bool> m_awaitingEntry;
    std::vector<SampleClock> m_clocks;     // next(): by stream, its own PTS of each sample
    ULONGLONG m_llEntryRunStartPts = 0;    // the start PTS of the clock's run EntryTime's entry lies in
    bool m_bClocksSet = false;             // the clocks of the first run (from the start) are set
    bool m_bEntryDiscontinuity = false;    // a sample passed over was the first of its pass
    int m_entryStream = -1;                // the stream of the entry EntryTime found; -1: none
    CSampleQueue::Item m_current;          // the sample the caller holds
    State m_state = State::Ready;
    bool m_bConnected = false;
    bool m_bDelivering = false;            // the sinks feed m_pCallback
    std::optional<Duration> m_pendingSeek;  // the splitter's time (EntryTime's) to move to at the start
    // The playing time of the entry point the latest seek landed on (0 before
    // any); unset when a seek went by the byte rate alone.
    std::optional<Duration> m_segmentStart = Duration(0);
    std::optional<Duration> m_lengthAtStart;  // for deliver()'s function, which cannot ask the splitter
    bool m_bGrowingAtStart = false;

    std::mutex m_gate;                     // guards the three below
    std::thread::id m_owner;               // the thread inside a call
    int m_cDepth = 0;                      // its calls, nested through its callbacks
    std::thread::id m_lastCaller;          // the thread that made the latest call
    int m_cInRun = 0;                      // control thread: run()'s function is running
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<bool> m_bOrphaned{false};  // the Demuxer has gone; the outermost call deletes this
    std::atomic<std::int64_t> m_requestedSeek{-1};  // asked for by deliver()'s function; -1: none

public:
    // What the Impl owns, in teardown order from the bottom up: the pins and
    // the graph first (releasing the graph stops, disconnects and releases its
    // filters, so every splitter thread has ended), then the sinks, the
    // splitter, the source's reader and the source, and only then what they
    // read from or deliver to.
    //
    // open_dvd: the disc and the reader of the title's sectors, which the file
    // source reads through.
    std::unique_ptr<CDvdDisc> m_pDisc;
    std::unique_ptr<CExtentReader> m_pTitleReader;
    // open(int) of a regular file: the duplicate the source reads through.
    std::unique_ptr<DescriptorFile> m_pDescriptorFile;
    // open(ReadFunction): the thread that feeds the spool; it goes after the
    // source (and so the spool) has gone.
    std::unique_ptr<CReadPump> m_pPump;
    CSampleQueue m_queue;                  // next(): the sinks' target
    std::unique_ptr<CSampleCallback> m_pCallback;  // deliver(): the sinks' target
    ComPtr<CCountingFileSource> m_pCounting;  // the library's own file source, else empty
    ComPtr<IBaseFilter> m_pSource;         // the source filter, whichever it is
    ComPtr<IAsyncReader> m_pReader;        // the source's; for its growth
    ComPtr<IBaseFilter> m_pSplitter;
    std::vector<ComPtr<CQueueSink>> m_sinks;  // by stream; empty for a stream not chosen
    ComPtr<CFilterGraph> m_pGraph;
    std::vector<ComPtr<IPin>> m_pins;      // the splitter's output pins
};

Demuxer::Impl::Call::Call(Impl& impl, const char* what) : m_impl(impl)
{
    if (CSampleCallback::InCallOf(&impl))
        Fail(VFW_E_WRONG_STATE, std::string(what) + " is not called from deliver()'s function (there only stop(), "
                                                    "seek() and the Demuxer's end are taken, when the function returns)");
    std::lock_guard<std::mutex> lock(impl.m_gate);
    const std::thread::id self = std::this_thread::get_id();
    if (impl.m_cDepth > 0 && impl.m_owner != self)
        Fail(VFW_E_WRONG_STATE, std::string(what) + ": the Demuxer is in use on another thread (only stop() is "
                                                    "taken from any thread)");
    impl.m_owner = self;
    impl.m_lastCaller = self;
    ++impl.m_cDepth;
}

Demuxer::Impl::Call::~Call()
{
    bool bDelete = false;
    {
        std::lock_guard<std::mutex> lock(m_impl.m_gate);
        if (--m_impl.m_cDepth == 0) {
            m_impl.m_owner = std::thread::id();
            bDelete = m_impl.Orphaned();
            // Under the gate, so that a stop() from another thread either saw
            // this call and asked, or sees none and stops the run itself.
            if (!bDelete && m_impl.m_bStopRequested.load(std::memory_order_acquire))
                m_impl.StopUnlessHeld();
        }
    }
    if (bDelete)
        delete &m_impl;
}

void Demuxer::Impl::Retire(std::unique_ptr<Impl> impl) noexcept
{
    if (!impl)
        return;
    Impl* p = impl.get();
    if (CSampleCallback::InCallOf(p)) {
        // On a splitter thread, during deliver(): the control thread stops the
        // run and deletes the Impl once deliver() is over.
        p->m_bOrphaned.store(true, std::memory_order_release);
        p->AskToStop();
        impl.release();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(p->m_gate);
        if (p->m_cDepth > 0) {
            p->m_bOrphaned.store(true, std::memory_order_release);
            p->AskToStop();
            impl.release();
            return;
        }
    }
    impl.reset();
}

void Demuxer::Impl::AskToStop() noexcept
{
    m_bStopRequested.store(true, std::memory_order_release);
    m_queue.Wake();
}

void Demuxer::Impl::StopFromAnyThread() noexcept
{
    if (CSampleCallback::InCallOf(this)) {
        AskToStop();
        return;
    }
    std::unique_lock<std::mutex> lock(m_gate);
    const std::thread::id self = std::this_thread::get_id();
    if (m_cDepth > 0 && m_owner != self) {
        // The call in progress ends the run at its next wait, or at its end.
        AskToStop();
        return;
    }
    if (m_cDepth > 0) {
        // From run()'s function or on_tick, on the caller's own thread.
        lock.unlock();
        Stop();
        return;
    }
    // No call in progress: stopped here, under the gate, so that none starts
    // meanwhile; by the caller's own thread as before its sample.
    if (self == m_lastCaller)
        Stop();
    else
        StopUnlessHeld();
}

void Demuxer::Impl::ReleaseFromAnyThread() noexcept
{
    if (CSampleCallback::InCallOf(this))
        return;
    std::lock_guard<std::mutex> lock(m_gate);
    const std::thread::id self = std::this_thread::get_id();
    if (m_cDepth > 0 && m_owner != self)
        return;
    Release();
}

void Demuxer::Impl::SeekFromAnyThread(Duration time)
{
    if (!CSampleCallback::InCallOf(this)) {
        const Call call(*this, "seek()");
        Seek(time);
        return;
    }
    // On a splitter thread, inside deliver()'s function: the seek would wait for
    // this very thread. The samples of the current pass stop here; the control
    // thread seeks once the function has returned.
    CheckSeek(time, true);
    if (m_bStopRequested.load(std::memory_order_acquire))
        return;
    m_pCallback->HoldForSeek();
    m_requestedSeek.store(time.count(), std::memory_order_release);
    m_queue.Wake();
}

void Demuxer::Impl::StopUnlessHeld() noexcept
{
    // The sample the caller's thread holds (its bytes may be in use there) pins
    // a block of the splitter's input ring, which the reader may be waiting
    // for: stopping the graph would wait for that reader. The caller's next
    // call gives the sample back and stops.
    if (m_current.pSample)
        AskToStop();
    else
        Stop();
}

void Demuxer::Impl::CarryOutRequests()
{
    if (m_bStopRequested.load(std::memory_order_acquire)) {
        Stop();
        return;
    }
    const std::int64_t t = m_requestedSeek.exchange(-1, std::memory_order_acq_rel);
    if (t < 0)
        return;
    try {
        Seek(Duration(t));
    } catch (...) {
        m_pCallback->Resume();
        throw;
    }
    // A seek that made no flush (the splitter did not move) lets the pass go on.
    m_pCallback->Resume();
}

void Demuxer::Impl::Survey(IBaseFilter* pSource)
{
    const ComPtr<IPin> pOut = FirstPin(pSource, PINDIR_OUTPUT);
    const ComPtr<IAsyncReader> pReader = pOut ? pOut.as<IAsyncReader>(IID_IAsyncReader) : nullptr;
    if (!pReader)
        return;
    CAsyncReaderRange range(pReader.get());
    LONGLONG llAvailable = 0;
    StreamSurvey& survey = m_survey;
    const bool bAvailable = SUCCEEDED(range.Available(&llAvailable)) && llAvailable > 0;
    // The library's own file source measures as the command's does.
    if (m_pCounting)
        m_timing = m_pCounting->Timing();
    else if (!bAvailable || FAILED(MeasureStreamTiming(&range, llAvailable, &m_timing)))
        m_timing = StreamTiming();
    const bool bSurveyed = bAvailable && SUCCEEDED(SurveyStreams(&range, llAvailable, &survey));
    if (!bSurveyed) {
        m_survey = StreamSurvey();
        return;
    }
    std::vector<std::vector<std::string>> codecs;
    for (std::size_t i = 0; i < m_streams.size(); ++i)
        codecs.push_back(CodecsOfPin(m_streams[i].name, m_types[i].empty() ? nullptr : &m_types[i].front()));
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
        ApplySurveyedFacts(found.facts, &m_streams[i]);
        m_streams[i].surveyed = SurveyedFactsOf(found);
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
        u.facts = SurveyedFactsOf(found);
        u.reason = UndeliveredReason(found.facts);
        m_undelivered.push_back(std::move(u));
    }
}

void Demuxer::Impl::CreateGraph()
{
    HRESULT hr = S_OK;
    m_pGraph = ComPtr<CFilterGraph>::Adopt(new (std::nothrow) CWakingGraph(&m_queue, &hr));
    if (!m_pGraph)
        Fail(E_OUTOFMEMORY, m_subject + ": cannot create the filter graph");
    if (FAILED(hr))
        Fail(hr, m_subject + ": cannot create the filter graph");
}

void Demuxer::Impl::CreateSplitter()
{
    std::wstring used;
    std::string tried;
    const HRESULT hr = CreateMpegSplitter(m_pSplitter.put(), &used, m_options.filter_module.string(), &tried);
    if (FAILED(hr) || !m_pSplitter) {
        // A damaged registry file is named with its line, so the user can mend it.
        const std::string problem = RegistryFileProblem();
        Fail(FAILED(hr) ? hr : E_UNEXPECTED,
             m_subject + ": cannot create the splitter filter" +
                 (problem.empty() ? " from " + std::string(MPEG_SPLITTER_MODULE_FILE) + " (tried " + tried + ")"
                                  : ": " + problem));
    }
    m_module = RegWideToUtf8(used);
    m_moduleNote = RegisteredModuleNote(m_module.string());
}

void Demuxer::Impl::ConnectSource(IBaseFilter* pSource)
{
    m_pSource = ComPtr<IBaseFilter>(pSource);
    HRESULT hr = m_pGraph->AddFilter(pSource, L"Source");
    if (SUCCEEDED(hr))
        hr = m_pGraph->AddFilter(m_pSplitter.get(), L"MPEG Splitter");
    if (FAILED(hr))
        Fail(hr, m_subject + ": cannot build the filter graph");
    const ComPtr<IPin> pOut = FirstPin(pSource, PINDIR_OUTPUT);
    const ComPtr<IPin> pIn = FirstPin(m_pSplitter.get(), PINDIR_INPUT);
    if (!pOut || !pIn)
        Fail(VFW_E_NOT_FOUND, m_subject + ": the source or the splitter has no pin to connect");
    const OwnedMediaType pmtSource = FirstMediaType(pOut.get());
    if (pmtSource)
        m_container = ShortGuidName(pmtSource->subtype);
    m_pReader = pOut.as<IAsyncReader>(IID_IAsyncReader);
    // Connecting the splitter's input runs its probe of the source.
    hr = m_pGraph->ConnectDirect(pOut.get(), pIn.get(), pmtSource.get());
    m_hrProbe = hr;
    if (hr == VFW_E_TYPE_NOT_ACCEPTED)
        Fail(hr, m_subject + ": not an MPEG program or system stream (no timestamped audio or video found)");
    if (FAILED(hr))
        Fail(hr, m_subject + ": the splitter does not take this stream: " + MeaningOf(hr));
}

void Demuxer::Impl::ListPins()
{
    ComPtr<IEnumPins> pins;
    const HRESULT hr = m_pSplitter->EnumPins(pins.put());
    if (FAILED(hr))
        Fail(hr, m_subject + ": cannot list the splitter's pins");
    ComPtr<IPin> pin;
    ULONG cFetched = 0;
    while (pins->Next(1, pin.put(), &cFetched) == S_OK && cFetched == 1) {
        PIN_DIRECTION dir = PINDIR_INPUT;
        PIN_INFO info{};
        if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT || FAILED(pin->QueryPinInfo(&info)))
            continue;
        const ComPtr<IBaseFilter> owner = ComPtr<IBaseFilter>::Adopt(info.pFilter);
        Stream s;
        s.index = static_cast<int>(m_streams.size());
        s.name = RegWideToUtf8(info.achName);
        std::vector<CMediaType> types = MediaTypesOf(pin.get());
        DescribeStream(types, &s);
        m_streams.push_back(std::move(s));
        m_types.push_back(std::move(types));
        m_pins.push_back(std::move(pin));
    }
}

void Demuxer::Impl::Open(IBaseFilter* pSource, const std::string& subject)
{
    m_subject = subject;
    CreateGraph();
    CreateSplitter();
    ConnectSource(pSource);
    ListPins();
    // The splitter lets a probe that found nothing stand (a source shorter than
    // its first read); with nothing to deliver the connection is refused here.
    if (m_streams.empty() && !m_options.keep_without_streams)
        Fail(VFW_E_TYPE_NOT_ACCEPTED,
             subject + ": not an MPEG program or system stream (no elementary stream found in it)");
    m_surveyed.assign(m_streams.size(), -1);
    Survey(pSource);
    m_chosen.assign(m_streams.size(), std::nullopt);
    m_sinks.assign(m_streams.size(), nullptr);
    m_ended.assign(m_streams.size(), false);
    m_awaitingEntry.assign(m_streams.size(), false);
    m_clocks.assign(m_streams.size(), SampleClock());
    m_queue.SetStreamCount(static_cast<int>(m_streams.size()));
}

void Demuxer::Impl::Select(int stream, Delivery delivery)
{
    CheckDelivery(delivery);
    if (m_bConnected)
        Fail(VFW_E_WRONG_STATE, "streams are chosen before the first sample");
    if (stream < 0 || static_cast<std::size_t>(stream) >= m_streams.size())
        Fail(E_INVALIDARG, "there is no stream " + std::to_string(stream) + " (the file has " +
                               std::to_string(m_streams.size()) + ")");
    if (delivery == Delivery::WholePacket && !m_streams[static_cast<std::size_t>(stream)].offers_whole_packets)
        Fail(VFW_E_TYPE_NOT_ACCEPTED, "stream " + std::to_string(stream) + " (" +
                                          m_streams[static_cast<std::size_t>(stream)].name +
                                          ") does not offer whole packets");
    m_chosen[static_cast<std::size_t>(stream)] = delivery;
}

void Demuxer::Impl::Start(CSampleTarget* pTarget, bool bNeverBlocks)
{
    if (!m_bConnected) {
        bool bAny = false;
        for (const auto& c : m_chosen)
            bAny = bAny || c.has_value();
        if (!bAny)
            m_chosen.assign(m_streams.size(), Delivery::Payload);
        for (std::size_t i = 0; i < m_streams.size(); ++i) {
            if (!m_chosen[i] || m_types[i].empty())
                continue;
            const CMediaType* pType = &m_types[i].front();
            if (*m_chosen[i] == Delivery::WholePacket)
                for (const CMediaType& mt : m_types[i])
                    if (mt.majortype == MEDIATYPE_MPEG2_PES) {
                        pType = &mt;
                        break;
                    }
            HRESULT hr = S_OK;
            m_sinks[i] = ComPtr<CQueueSink>::Adopt(
                new (std::nothrow) CQueueSink(pTarget, static_cast<int>(i), *pType, bNeverBlocks, &hr));
            if (!m_sinks[i])
                Fail(E_OUTOFMEMORY, m_subject + ": cannot create a sink");
            if (FAILED(hr))
                Fail(hr, m_subject + ": cannot create a sink");
            hr = m_pGraph->AddFilter(m_sinks[i].get(), L"Sink");
            if (SUCCEEDED(hr))
                hr = m_pGraph->ConnectDirect(m_pins[i].get(), m_sinks[i]->InputPin(), pType);
            if (FAILED(hr))
                Fail(hr, m_subject + ": cannot connect stream " + std::to_string(i) + " (" + m_streams[i].name + ")");
        }
        m_bConnected = true;
    }
    if (m_pendingSeek) {
        const Duration t = *m_pendingSeek;
        m_pendingSeek.reset();
        CheckSeekStream();
        SeekSplitter(t);
    } else if (!m_bClocksSet) {
        SetClocks(Duration(0), m_timing.llStartPts, false);
    }
    m_bClocksSet = true;
    for (std::size_t i = 0; i < m_ended.size(); ++i)
        m_ended[i] = !m_sinks[i];
    if (m_pCounting)
        m_pCounting->StartRunCount();
    const HRESULT hr = m_pGraph->Run();
    if (FAILED(hr))
        Fail(hr, m_subject + ": cannot start the splitter");
    m_state = State::Running;
}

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
            // A file that changed under the reader is why its read failed.
            if (const std::string problem = m_pCounting ? m_pCounting->Problem() : std::string(); !problem.empty())
                Fail(HRESULT_FROM_WIN32(ERROR_FILE_INVALID), m_subject + ": " + problem);
            CheckInput();
            Fail(E_FAIL, m_subject + ": the splitter could not read the source");
        case EC_MPEGSPLIT_DELIVERY_FAILED:
            Stop();
            Fail(E_FAIL, m_subject + ": the splitter could not deliver a sample");
        default:
            break;
        }
    }
}

std::optional<Sample> Demuxer::Impl::Next()
{
    if (InRunFunction())
        Fail(VFW_E_WRONG_STATE, "next() is not called from run()'s function (it returns false to end the run)");
    Release();
    if (m_bStopRequested.load(std::memory_order_acquire))
        Stop();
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
        const auto wait = m_options.stall_timeout.count() > 0 ? m_options.stall_timeout : std::chrono::milliseconds(0);
        const bool bPopped = m_queue.Pop(&item, wait, &bWoken);
        if (m_bStopRequested.load(std::memory_order_acquire)) {
            // stop() from another thread (the queue was woken for it). The
            // sample goes first: its block may be what the reader waits for.
            item.pSample.reset();
            Stop();
            return std::nullopt;
        }
        if (!bPopped) {
            CheckEvents();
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
            m_ended[s] = true;
            bool bAll = true;
            for (bool e : m_ended)
                bAll = bAll && e;
            if (bAll) {
                Stop();
                CheckInput();
                return std::nullopt;
            }
            continue;
        }
        Sample out = SampleView(item.stream, item.pSample.get(),
                                m_options.key_frames || m_awaitingEntry[s] ? KeyFrameRuleOf(m_streams[s])
                                                                           : KeyFrameRule::Never);
        m_clocks[s].Place(&out);
        if (m_awaitingEntry[s]) {
            if (!AdmitAtEntry(&out, KeyFrameRuleOf(m_streams[s]), m_chosen[s] == Delivery::WholePacket)) {
                m_bEntryDiscontinuity = m_bEntryDiscontinuity || out.discontinuity;
                continue;
            }
            out.discontinuity = out.discontinuity || m_bEntryDiscontinuity;
            m_bEntryDiscontinuity = false;
            m_awaitingEntry[s] = false;
        }
        m_current = std::move(item);
        // A whole packet shows its stream id (and, in private stream 1, the
        // sub-stream id after the header) where the survey did not tell it.
        Stream& st = m_streams[s];
        if (!st.stream_id && m_chosen[s] == Delivery::WholePacket && out.bytes.size() >= 9 &&
            out.bytes[0] == std::byte{0} && out.bytes[1] == std::byte{0} && out.bytes[2] == std::byte{1}) {
            st.stream_id = static_cast<std::uint8_t>(out.bytes[3]);
            const std::size_t payload = 9 + static_cast<std::size_t>(out.bytes[8]);
            if (st.stream_id == 0xBD && (static_cast<std::uint8_t>(out.bytes[6]) & 0xC0) == 0x80 &&
                payload < out.bytes.size())
                st.sub_stream_id = static_cast<std::uint8_t>(out.bytes[payload]);
        }
        return out;
    }
}

void Demuxer::Impl::Release() noexcept
{
    m_current.pSample.reset();
}

void Demuxer::Impl::CheckSeek(Duration time, bool bKnownOnly) const
{
    if (time.count() < 0)
        Fail(E_INVALIDARG, "a seek time is never negative");
    if (m_pCounting && m_pCounting->Spooled())
        Fail(E_INVALIDARG, m_subject + ": cannot seek in an input read once, in order (a pipe, a FIFO, a device "
                                       "or a read function)");
    // A position at the end would start a pass with nothing to read, which ends
    // without end of stream. A growing source's end is not known yet: its
    // reader waits for the bytes.
    const std::optional<Duration> length = bKnownOnly ? m_lengthAtStart : PlayingLength();
    if (length && time >= *length && !(bKnownOnly ? m_bGrowingAtStart : Growing())) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.3f s is beyond the end of the stream (%.3f s long)",
                      std::chrono::duration<double>(time).count(), std::chrono::duration<double>(*length).count());
        Fail(E_INVALIDARG, m_subject + ": " + text);
    }
    if (m_bConnected)
        CheckSeekStream();
}

void Demuxer::Impl::CheckSeekStream() const
{
    std::size_t cChosen = 0;
    bool bVideo = false;
    for (std::size_t i = 0; i < m_streams.size(); ++i) {
        cChosen += m_sinks[i] ? 1 : 0;
        bVideo = bVideo || m_streams[i].name == "Video";
    }
    if (!bVideo && cChosen > 1)
        Fail(E_INVALIDARG, m_subject + ": a seek moves the splitter through its video stream, or a single chosen "
                                       "stream; the file has no video and " +
                               std::to_string(cChosen) + " streams are chosen");
}

void Demuxer::Impl::Seek(Duration time)
{
    CheckSeek(time, false);
    std::optional<Duration> entry;
    m_entryStream = -1;
    m_llEntryRunStartPts = m_timing.llStartPts;
    const Duration start = EntryTime(time, &entry);
    m_segmentStart = entry;
    MoveTo(start);
}

void Demuxer::Impl::MoveTo(Duration start)
{
    if (!m_bConnected) {
        m_pendingSeek = start;
        return;
    }
    SeekSplitter(start);
}

double Demuxer::Impl::SplitterByteRate() const
{
    // The rate the splitter turns a time into a byte with: the one its source
    // reports (property 6 of its set), else the measured one.
    if (const ComPtr<IBaseFilter>& pSource = m_pSource) {
        if (const ComPtr<IKsPropertySet> pProps = pSource.as<IKsPropertySet>(IID_IKsPropertySet)) {
            double dRate = 0.0;
            DWORD cbReturned = 0;
            if (SUCCEEDED(pProps->Get(GUID_NULL, 6, &dRate, sizeof(dRate), nullptr, 0, &cbReturned)))
                return dRate;
        }
    }
    return m_timing.dByteRate;
}

std::uint64_t Demuxer::Impl::SeekToOffset(std::uint64_t offset)
{
    if (m_pCounting && m_pCounting->Spooled())
        Fail(E_INVALIDARG, m_subject + ": cannot seek in an input read once, in order (a pipe, a FIFO, a device "
                                       "or a read function)");
    if (m_bConnected)
        CheckSeekStream();
    const LONGLONG llRate = ByteRateToInteger(SplitterByteRate());
    const auto llOffset = static_cast<LONGLONG>(std::min<std::uint64_t>(offset, std::uint64_t{1} << 62));
    // The splitter's byte is rate x time in its units: the largest time whose
    // byte is not past the offset.
    const LONGLONG rtStart = llRate > 0 ? static_cast<LONGLONG>(static_cast<__int128>(llOffset) * UNITS / llRate) : 0;
    m_entryStream = -1;
    m_llEntryRunStartPts = m_timing.llStartPts;
    m_segmentStart = std::nullopt;
    MoveTo(Duration(rtStart));
    return llRate > 0 ? static_cast<std::uint64_t>(static_cast<__int128>(rtStart) * llRate / UNITS) : 0;
}

void Demuxer::Impl::SetClocks(Duration start, ULONGLONG llClockStart, bool bAfterFlush)
{
    if (!m_options.sample_pts || !m_timing.bHasPts || !m_pReader)
        return;
    const LONGLONG llRate = ByteRateToInteger(m_timing.dByteRate);
    // The byte the splitter moves to: its rate times the time.
    const LONGLONG llOffset =
        llRate > 0 ? static_cast<LONGLONG>(static_cast<__int128>(start.count()) * llRate / UNITS) : 0;
    std::vector<TimedStreamKey> keys;
    for (std::size_t i = 0; i < m_streams.size(); ++i) {
        if (m_surveyed[i] < 0)
            continue;
        const SurveyedStream& p = m_survey.streams[static_cast<std::size_t>(m_surveyed[i])];
        keys.push_back({{p.bStreamId, p.bHasSubStream, p.bSubStreamId}, p.facts.kind == "audio"});
    }
    CAsyncReaderRange range(m_pReader.get());
    LONGLONG llAvailable = 0;
    if (FAILED(range.Available(&llAvailable)))
        return;
    const bool bSystem = m_container == "MPEG1System";
    for (std::size_t i = 0; i < m_streams.size(); ++i) {
        SampleClock clock;
        if (m_surveyed[i] >= 0) {
            const SurveyedStream& p = m_survey.streams[static_cast<std::size_t>(m_surveyed[i])];
            const StreamKey own{p.bStreamId, p.bHasSubStream, p.bSubStreamId};
            const SampleTimeMap map =
                MapSampleTimes(&range, llAvailable, llClockStart, bSystem, llOffset, keys.data(), keys.size(), &own,
                               p.facts.kind == "audio", m_chosen[i] == Delivery::WholePacket);
            clock = SampleClock(map, llClockStart);
        }
        if (m_pCallback)
            m_pCallback->SetClock(static_cast<int>(i), clock, bAfterFlush);
        else
            m_clocks[i] = clock;
    }
}

void Demuxer::Impl::SeekSplitter(Duration start)
{
    Release();
    const ComPtr<IMediaSeeking> pSeeking = SeekingPin(true);
    if (!pSeeking)
        Fail(E_NOINTERFACE, m_subject + ": the splitter cannot seek");
    LONGLONG pos = start.count();
    const HRESULT hr = pSeeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    if (FAILED(hr))
        Fail(hr, m_subject + ": the seek failed: " + MeaningOf(hr));
    // The pack moved to may hold the video's packets before the entry: they
    // are passed over (as demux does), and the entry's packet starts at it.
    for (std::size_t i = 0; i < m_streams.size(); ++i) {
        const bool bAwait = static_cast<int>(i) == m_entryStream;
        if (m_pCallback)
            m_pCallback->AwaitEntry(static_cast<int>(i), bAwait, m_state == State::Running);
        else
            m_awaitingEntry[i] = bAwait;
    }
    m_bEntryDiscontinuity = false;
    SetClocks(start, m_llEntryRunStartPts, m_state == State::Running);
    // The flush that came with the seek dropped what was queued; the streams
    // start again.
    for (std::size_t i = 0; i < m_ended.size(); ++i)
        m_ended[i] = !m_sinks[i];
    if (m_state == State::Ended)
        m_state = State::Ready;
}

void Demuxer::Impl::Deliver(const std::function<bool(const Sample&)>& onSample, const std::function<bool()>& onTick)
{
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
    if (!bAny)
        m_chosen.assign(m_streams.size(), Delivery::Payload);
    std::vector<bool> chosen;
    for (std::size_t i = 0; i < m_streams.size(); ++i)
        chosen.push_back(m_chosen[i].has_value() && !m_types[i].empty());
    // Straight from the reader thread unless each stream is to have its own.
    // A splitter that takes direct delivery (property 2 of its set) then calls
    // on that one thread only, so the calls need no lock.
    const bool bDirect = !m_options.stream_threads;
    bool bOneThread = false;
    if (bDirect) {
        if (const ComPtr<IKsPropertySet> pProps = m_pSplitter.as<IKsPropertySet>(IID_IKsPropertySet)) {
            DWORD dwSupport = 0;
            const bool bKnown = SUCCEEDED(pProps->QuerySupported(GUID_NULL, 2, &dwSupport)) &&
                                (dwSupport & KSPROPERTY_SUPPORT_SET) != 0;
            bOneThread = SUCCEEDED(pProps->Set(GUID_NULL, 2, nullptr, 1, nullptr, 0)) && bKnown;
        }
    }
    // deliver()'s function may ask for a seek, on a splitter thread that must
    // not ask the splitter (a seek in progress holds it while waiting for that
    // thread): the facts a seek is checked against, from before the run.
    m_lengthAtStart = PlayingLength();
    m_bGrowingAtStart = Growing();
    m_pCallback = std::make_unique<CSampleCallback>(onSample, chosen, bOneThread, this, &m_bStopRequested,
                                                    [this] { m_queue.Wake(); });
    std::vector<KeyFrameRule> rules;
    std::vector<bool> whole;
    for (const Stream& st : m_streams) {
        rules.push_back(KeyFrameRuleOf(st));
        whole.push_back(m_chosen[static_cast<std::size_t>(st.index)] == Delivery::WholePacket);
    }
    m_pCallback->SetKeyFrameRules(std::move(rules), std::move(whole), m_options.key_frames);
    m_bDelivering = true;
    Start(m_pCallback.get(), bDirect);

    // The control thread waits on the sample queue, which holds nothing in this
    // mode: every graph event, a stop or seek asked for, the function's stop
    // and the last stream's end wake it; on_tick comes when a tick is due.
    using Clock = std::chrono::steady_clock;
    constexpr auto kTick = std::chrono::milliseconds(100);
    Clock::time_point lastMove = Clock::now();
    Clock::time_point nextTick = lastMove + kTick;
    std::uint64_t lastProgress = 0;
    const auto fail = [this](const std::exception_ptr& thrown) {
        Stop();
        m_pCallback->Disarm();
        std::rethrow_exception(thrown);
    };
    for (;;) {
        const auto now = Clock::now();
        const auto wait = nextTick > now ? std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now)
                                         : std::chrono::milliseconds(0);
        CSampleQueue::Item item;
        bool bWoken = false;
        // deliver() takes no sample from the queue; what it holds is let go at once.
        m_queue.Pop(&item, std::max(wait, std::chrono::milliseconds(1)), &bWoken);
        item.pSample.reset();
        try {
            CheckEvents();
            if (Ending())
                break;
            CarryOutRequests();
        } catch (...) {
            fail(std::current_exception());
        }
        if (Ending() || m_pCallback->Stopped())
            break;
        if (m_pCallback->Ended() && m_requestedSeek.load(std::memory_order_acquire) < 0)
            break;
        if (Clock::now() < nextTick)
            continue;
        nextTick = Clock::now() + kTick;
        if (onTick) {
            bool bGoOn = false;
            try {
                bGoOn = onTick();
            } catch (...) {
                fail(std::current_exception());
            }
            if (!bGoOn || Ending())
                break;
        }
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
    Stop();
    m_pCallback->Disarm();
    if (const std::exception_ptr thrown = m_pCallback->Thrown())
        std::rethrow_exception(thrown);
    CheckInput();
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

ComPtr<IMediaSeeking> Demuxer::Impl::SeekingPin(bool bChosenOnly) const
{
    // The video pin moves the reader when several pins are connected (chosen
    // or not); else the one chosen stream.
    const ComPtr<IPin>* pSeekPin = nullptr;
    for (std::size_t i = 0; i < m_streams.size() && !pSeekPin; ++i)
        if (m_streams[i].name == "Video")
            pSeekPin = &m_pins[i];
    for (std::size_t i = 0; i < m_streams.size() && !pSeekPin; ++i)
        if (!bChosenOnly || m_sinks[i])
            pSeekPin = &m_pins[i];
    return pSeekPin ? pSeekPin->as<IMediaSeeking>(IID_IMediaSeeking) : nullptr;
}

std::optional<Duration> Demuxer::Impl::PlayingLength() const
{
    if (!CSampleCallback::InCallOf(this) && Growing())
        return Length();
    if (m_timing.bHasPts && m_timing.llPtsSpan > 0)
        return Duration(TicksToTime(m_timing.llPtsSpan));
    return Length();
}

std::optional<Duration> Demuxer::Impl::StartTime() const
{
    if (!m_timing.bHasPts)
        return std::nullopt;
    return Duration(TicksToTime(static_cast<LONGLONG>(m_timing.llStartPts)));
}

Duration Demuxer::Impl::EntryTime(Duration time, std::optional<Duration>* pEntry)
{
    *pEntry = std::nullopt;
    m_entryStream = -1;
    m_llEntryRunStartPts = m_timing.llStartPts;
    if (time.count() == 0) {
        *pEntry = Duration(0);
        return time;
    }
    // The video pin moves the reader (SeekingPin); its surveyed stream's entry
    // points are the ones a decoder starts at.
    int video = -1;
    for (std::size_t i = 0; i < m_streams.size() && video < 0; ++i)
        if (m_streams[i].name == "Video")
            video = static_cast<int>(i);
    const LONGLONG llRate = ByteRateToInteger(m_timing.dByteRate);
    if (video < 0 || m_surveyed[static_cast<std::size_t>(video)] < 0 || !m_timing.bHasPts || llRate <= 0 ||
        !m_pReader || Growing())
        return time;
    const Stream& st = m_streams[static_cast<std::size_t>(video)];
    const SurveyedStream& surveyed = m_survey.streams[static_cast<std::size_t>(m_surveyed[static_cast<std::size_t>(video)])];
    SeekSearch search;
    search.entry = st.codec_id == Codec::H264   ? SeekEntry::H264
                   : st.codec_id == Codec::Hevc ? SeekEntry::Hevc
                                                : SeekEntry::SequenceHeader;
    search.bTimedByOtherStreams = !surveyed.bHasPts;
    const LONGLONG llTicks = time.count() * (TICKS_PER_SECOND / 1000) / (UNITS / 1000);
    ULONGLONG llRunStart = m_timing.llStartPts;
    LONGLONG llRunTicks = llTicks;
    LONGLONG llBefore = 0;
    if (const ClockSegment* pRun = SegmentAtTime(m_timing, llTicks)) {
        search.llFrom = pRun->llOffset;
        if (pRun + 1 < m_timing.segments.data() + m_timing.segments.size())
            search.llTo = pRun[1].llOffset;
        llRunStart = pRun->llStartPts;
        llBefore = pRun->llBeforeTicks;
        m_llEntryRunStartPts = pRun->llStartPts;
        llRunTicks -= llBefore;
        search.llSpanTicks = pRun->llPtsSpan;
    } else if (m_timing.bClockRestart) {
        Fail(E_INVALIDARG, m_subject + ": the seek is ambiguous: the stream's clock restarts within the file, so a "
                                       "time can occur on both sides of the restart");
    }
    CAsyncReaderRange range(m_pReader.get());
    LONGLONG llAvailable = 0;
    SeekPoint point;
    if (FAILED(range.Available(&llAvailable)))
        return time;
    const HRESULT hr =
        LocateSeekPoint(&range, llAvailable, llRunStart, llRunTicks, surveyed.bStreamId, search, &point);
    if (FAILED(hr))
        Fail(hr, m_subject + ": cannot read the file to find the seek position: " + MeaningOf(hr));
    if (point.bClockRestart)
        Fail(E_INVALIDARG, m_subject + ": the seek is ambiguous: the stream's clock restarts within the file, so a "
                                       "time can occur on both sides of the restart");
    if (!point.bFound)
        return time;
    *pEntry = Duration(TicksToTime(point.llEntryTicks + llBefore));
    m_entryStream = video;
    // The splitter's byte is rate x time in its units: the largest time whose
    // byte is not past the entry's pack.
    return Duration(static_cast<LONGLONG>(static_cast<__int128>(point.llOffset) * UNITS / llRate));
}

std::optional<Duration> Demuxer::Impl::Length() const
{
    // deliver()'s function runs on a splitter thread, which must not wait for
    // the splitter's seeking lock (a seek holds it while waiting for the thread).
    if (CSampleCallback::InCallOf(this))
        return m_lengthAtStart;
    const ComPtr<IMediaSeeking> pSeeking = SeekingPin(m_bConnected);
    if (!pSeeking)
        return std::nullopt;
    LONGLONG rtDuration = 0;
    const HRESULT hr = pSeeking->GetDuration(&rtDuration);
    if (FAILED(hr) || rtDuration <= 0)
        return std::nullopt;
    return Duration(rtDuration);
}

std::optional<Duration> Demuxer::Impl::SplitterDuration() const
{
    if (CSampleCallback::InCallOf(this))
        return m_lengthAtStart;
    const ComPtr<IMediaSeeking> pSeeking =
        m_pins.empty() ? nullptr : m_pins.front().as<IMediaSeeking>(IID_IMediaSeeking);
    LONGLONG rtDuration = -1;
    if (!pSeeking || FAILED(pSeeking->GetDuration(&rtDuration)) || rtDuration < 0)
        return std::nullopt;
    return Duration(rtDuration);
}

void Demuxer::Impl::Stop() noexcept
{
    Release();
    if (m_pGraph && m_state == State::Running)
        m_pGraph->Stop();
    m_queue.Clear();
    m_state = State::Ended;
    m_requestedSeek.store(-1, std::memory_order_release);
    m_bStopRequested.store(false, std::memory_order_release);
}

// Demuxer

namespace {

// The Impl of a Demuxer that still has one.
Demuxer::Impl& Live(const std::unique_ptr<Demuxer::Impl>& impl)
{
    if (!impl)
        Fail(VFW_E_WRONG_STATE, "this Demuxer was moved from: it holds no file");
    return *impl;
}

}  // namespace

Demuxer::Demuxer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Demuxer::Demuxer(Demuxer&&) noexcept = default;

Demuxer& Demuxer::operator=(Demuxer&& other) noexcept
{
    if (this != &other) {
        Impl::Retire(std::move(m_impl));
        m_impl = std::move(other.m_impl);
    }
    return *this;
}

Demuxer::~Demuxer() { Impl::Retire(std::move(m_impl)); }

struct detail::DemuxerFactory {
    static Demuxer Make(std::unique_ptr<Demuxer::Impl> impl) { return Demuxer(std::move(impl)); }
};

namespace {

// The library's file source, loaded by load (one of its Load calls); throws,
// naming the subject and what could not be read, when either fails.
template <typename LoadFunction>
ComPtr<CCountingFileSource> LoadedSource(const std::string& subject, const char* what, LoadFunction load)
{
    HRESULT hr = S_OK;
    const auto pSource = ComPtr<CCountingFileSource>::Adopt(new (std::nothrow) CCountingFileSource(L"File Source", &hr));
    if (!pSource)
        hr = E_OUTOFMEMORY;
    if (FAILED(hr))
        Fail(hr, subject + ": cannot create the file source");
    hr = load(*pSource);
    if (FAILED(hr))
        Fail(hr, subject + ": cannot read " + what + ": " + MeaningOf(hr));
    return pSource;
}

// The Impl over its loaded source: the splitter opened over it.
Demuxer OpenLoaded(std::unique_ptr<Demuxer::Impl> impl, ComPtr<CCountingFileSource> pSource, const std::string& subject)
{
    impl->m_pCounting = std::move(pSource);
    impl->Open(impl->m_pCounting.get(), subject);
    return detail::DemuxerFactory::Make(std::move(impl));
}

// Loads the Impl with a source reading fd (taken over) through a spool, and
// opens the splitter over it.
Demuxer OpenSpooled(std::unique_ptr<Demuxer::Impl> impl, int fd, bool bWriterWaits, const std::string& subject)
{
    LONGLONG llArrived = 0;
    bool bTaken = false;
    auto load = [&](CCountingFileSource& source) {
        bTaken = true;
        const HRESULT hr = source.LoadSpooled(subject.c_str(), fd, bWriterWaits, impl->m_options.spool_memory, &llArrived);
        if (hr == S_FALSE)
            Fail(VFW_E_FILE_TOO_SHORT, subject + ": the input is empty (its writer closed it before any byte)");
        return hr;
    };
    std::optional<ComPtr<CCountingFileSource>> pSource;
    try {
        pSource = LoadedSource(subject, "the input", load);
    } catch (...) {
        if (!bTaken)
            ::close(fd);
        throw;
    }
    impl->m_fileSize = static_cast<std::uint64_t>(llArrived);
    return OpenLoaded(std::move(impl), std::move(*pSource), subject);
}

}  // namespace

Demuxer Demuxer::open(const std::filesystem::path& file, const OpenOptions& options)
{
    auto impl = std::make_unique<Impl>(options);
    bool bWriterWaits = false;
    if (CheckFile(file, &impl->m_fileSize, &bWriterWaits) == InputReading::Spooled) {
        int fd = -1;
        do {
            fd = ::open(file.string().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            const int err = errno;
            Fail(HResultFromErrno(err), file.string() + ": cannot open the file: " + std::strerror(err));
        }
        return OpenSpooled(std::move(impl), fd, bWriterWaits, file.string());
    }
    const std::string subject = file.string();
    auto pSource = LoadedSource(subject, "the file",
                                [&](CCountingFileSource& source) { return source.Load(subject.c_str()); });
    return OpenLoaded(std::move(impl), std::move(pSource), subject);
}

Demuxer Demuxer::open(int fd, const OpenOptions& options)
{
    const std::string subject = "descriptor " + std::to_string(fd);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        Fail(fd < 0 ? E_INVALIDARG : HResultFromErrno(errno), subject + ": not an open descriptor");
    if (S_ISDIR(st.st_mode))
        Fail(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), subject + ": is a folder, not a stream file");
    const int fdOwn = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fdOwn < 0)
        Fail(HResultFromErrno(errno), subject + ": cannot duplicate the descriptor");
    auto impl = std::make_unique<Impl>(options);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        return OpenSpooled(std::move(impl), fdOwn, !S_ISCHR(st.st_mode), subject);
    impl->m_pDescriptorFile = std::make_unique<DescriptorFile>(fdOwn);
    LONGLONG llSize = 0;
    HRESULT hr = impl->m_pDescriptorFile->reader.Size(&llSize);
    if (FAILED(hr))
        Fail(hr, subject + ": cannot read the file's status");
    if (llSize <= 0)
        Fail(VFW_E_FILE_TOO_SHORT, subject + ": the file is empty");
    auto pSource = LoadedSource(subject, "the file", [&](CCountingFileSource& source) {
        return source.LoadReader(&impl->m_pDescriptorFile->reader, llSize, subject.c_str());
    });
    impl->m_fileSize = static_cast<std::uint64_t>(llSize);
    return OpenLoaded(std::move(impl), std::move(pSource), subject);
}

Demuxer Demuxer::open(ReadFunction read, const OpenOptions& options)
{
    const std::string subject = "the read function";
    if (!read)
        Fail(E_POINTER, subject + ": none was given");
    auto impl = std::make_unique<Impl>(options);
    impl->m_pPump = std::make_unique<CReadPump>(std::move(read));
    int fd = -1;
    const HRESULT hr = impl->m_pPump->Start(&fd);
    if (FAILED(hr))
        Fail(hr, subject + ": cannot start reading: " + MeaningOf(hr));
    return OpenSpooled(std::move(impl), fd, true, subject);
}

Result<Demuxer> Demuxer::try_open(int fd, const OpenOptions& options) noexcept
{
    try {
        return open(fd, options);
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return Error(static_cast<std::int32_t>(E_OUTOFMEMORY), "descriptor " + std::to_string(fd) + ": out of memory");
    }
}

Result<Demuxer> Demuxer::try_open(ReadFunction read, const OpenOptions& options) noexcept
{
    try {
        return open(std::move(read), options);
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return Error(static_cast<std::int32_t>(E_OUTOFMEMORY), "the read function: out of memory");
    }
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

namespace {

Duration SecondsToDuration(double seconds) { return Duration(static_cast<std::int64_t>(seconds * UNITS + 0.5)); }

// The IFO's stream with the stream's ids; null when the IFO lists none such.
const DvdStream* IfoStreamOf(const DvdTitle& title, const Stream& s)
{
    if (!s.stream_id)
        return nullptr;
    for (const std::vector<DvdStream>* list : {&title.audio, &title.subpictures})
        for (const DvdStream& d : *list)
            if (d.streamId == *s.stream_id &&
                (d.subStreamId < 0 ? !s.sub_stream_id : s.sub_stream_id && d.subStreamId == *s.sub_stream_id))
                return &d;
    return nullptr;
}

// The title as the library describes it, with the chapters of plan.
Title TitleOf(const DvdTitle& title, const DvdTitlePlan& plan)
{
    Title t;
    t.number = title.number;
    t.title_set = title.titleSet;
    t.duration = SecondsToDuration(title.seconds);
    t.angles = title.angles;
    for (const DvdChapterMark& c : plan.chapters)
        t.chapters.push_back({c.number, SecondsToDuration(c.start), SecondsToDuration(c.end)});
    return t;
}

}  // namespace

std::vector<Title> Demuxer::dvd_titles(const std::filesystem::path& disc)
{
    std::string problem;
    const std::unique_ptr<CDvdDisc> pDisc = CDvdDisc::Open(disc.string(), &problem);
    if (!pDisc)
        Fail(E_FAIL, disc.string() + ": " + problem);
    std::vector<Title> titles;
    for (const DvdTitle& t : pDisc->Titles())
        titles.push_back(TitleOf(t, t.plan));
    return titles;
}

Demuxer Demuxer::open_dvd(const std::filesystem::path& disc, int title, const OpenOptions& options)
{
    const std::string name = disc.string();
    if (title < 0)
        Fail(E_INVALIDARG, name + ": titles are numbered from 1 (0 is the longest), not " + std::to_string(title));
    auto impl = std::make_unique<Impl>(options);
    std::string problem;
    impl->m_pDisc = CDvdDisc::Open(name, &problem);
    if (!impl->m_pDisc)
        Fail(E_FAIL, name + ": " + problem);
    const int number = title > 0 ? title : impl->m_pDisc->LongestTitle();
    const DvdTitle* pTitle = nullptr;
    for (const DvdTitle& t : impl->m_pDisc->Titles())
        if (t.number == number)
            pTitle = &t;
    if (!pTitle)
        Fail(E_INVALIDARG, name + ": the disc has no title " + std::to_string(number) + " (it has " +
                               std::to_string(impl->m_pDisc->Titles().size()) + ")");
    const std::string subject = name + " title " + std::to_string(number);
    DvdTitlePlan plan;
    impl->m_pTitleReader = impl->m_pDisc->OpenTitle(*pTitle, 1, static_cast<int>(pTitle->chapterCells.size()), 1,
                                                    &plan, &problem);
    if (!impl->m_pTitleReader)
        Fail(E_INVALIDARG, subject + ": " + problem);
    if (IsScrambled(impl->m_pTitleReader.get(), plan))
        Fail(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
             subject + " is scrambled (its packs have the PES scrambling bits set, as CSS leaves them); mpegsplit "
                       "does not decrypt");
    const LONGLONG llSize = impl->m_pTitleReader->Size();
    if (llSize <= 0)
        Fail(VFW_E_FILE_TOO_SHORT, subject + ": the title has no sectors");
    impl->m_pCounting = LoadedSource(subject, "the title", [&](CCountingFileSource& source) {
        return source.LoadReader(impl->m_pTitleReader.get(), llSize, subject.c_str());
    });
    impl->m_fileSize = static_cast<std::uint64_t>(llSize);
    impl->Open(impl->m_pCounting.get(), subject);

    impl->m_title = TitleOf(*pTitle, plan);
    for (Stream& s : impl->m_streams)
        if (const DvdStream* pIfo = IfoStreamOf(*pTitle, s))
            s.language = pIfo->language;
    return Demuxer(std::move(impl));
}

Result<Demuxer> Demuxer::try_open_dvd(const std::filesystem::path& disc, int title,
                                      const OpenOptions& options) noexcept
{
    try {
        return open_dvd(disc, title, options);
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return Error(static_cast<std::int32_t>(E_OUTOFMEMORY), disc.string() + ": out of memory");
    }
}

Demuxer open_filter_source(IBaseFilter* pSource, const std::string& subject, const OpenOptions& options)
{
    if (!pSource)
        Fail(E_POINTER, subject + ": no source filter");
    auto impl = std::make_unique<Demuxer::Impl>(options);
    impl->Open(pSource, subject);
    return detail::DemuxerFactory::Make(std::move(impl));
}

const std::vector<Stream>& Demuxer::streams() const { return Live(m_impl).m_streams; }
const std::filesystem::path& Demuxer::filter_module() const { return Live(m_impl).m_module; }
const std::string& Demuxer::module_note() const { return Live(m_impl).m_moduleNote; }
std::uint64_t Demuxer::file_size() const { return Live(m_impl).m_fileSize; }
const std::string& Demuxer::container() const { return Live(m_impl).m_container; }
std::optional<Duration> Demuxer::duration() const { return Live(m_impl).PlayingLength(); }
std::optional<Duration> Demuxer::start_time() const { return Live(m_impl).StartTime(); }
std::optional<Duration> Demuxer::segment_start() const { return Live(m_impl).SegmentStart(); }
double Demuxer::byte_rate() const { return Live(m_impl).ByteRate(); }
std::optional<Duration> Demuxer::splitter_duration() const { return Live(m_impl).SplitterDuration(); }
std::int32_t Demuxer::probe_result() const { return static_cast<std::int32_t>(Live(m_impl).m_hrProbe); }
std::uint64_t Demuxer::bytes_read() const { return Live(m_impl).BytesRead(); }
const std::optional<Title>& Demuxer::title() const { return Live(m_impl).m_title; }
const std::vector<UndeliveredStream>& Demuxer::undelivered_streams() const { return Live(m_impl).m_undelivered; }
std::uint64_t Demuxer::surveyed_bytes() const
{
    return static_cast<std::uint64_t>(std::max<LONGLONG>(Live(m_impl).m_survey.cbSurveyed, 0));
}

std::vector<Event> Demuxer::events() const
{
    std::vector<Event> out;
    const Impl& impl = Live(m_impl);
    if (!impl.m_pGraph)
        return out;
    for (const GraphEvent& e : impl.m_pGraph->GetEvents()) {
        Event ev;
        ev.code = static_cast<std::int32_t>(e.lEventCode);
        if (const char* name = GraphEventName(e.lEventCode))
            ev.name = name;
        ev.param1 = static_cast<std::int64_t>(e.lParam1);
        ev.param2 = static_cast<std::int64_t>(e.lParam2);
        out.push_back(std::move(ev));
    }
    return out;
}

void Demuxer::select(int stream, Delivery delivery)
{
    Impl& impl = Live(m_impl);
    const Impl::Call call(impl, "select()");
    impl.Select(stream, delivery);
}

void Demuxer::select_all(Delivery delivery)
{
    Impl& impl = Live(m_impl);
    const Impl::Call call(impl, "select_all()");
    CheckDelivery(delivery);
    for (const Stream& s : impl.m_streams)
        impl.Select(s.index, delivery == Delivery::WholePacket && !s.offers_whole_packets ? Delivery::Payload
                                                                                         : delivery);
}

std::optional<Sample> Demuxer::next()
{
    Impl& impl = Live(m_impl);
    const Impl::Call call(impl, "next()");
    return impl.Next();
}

Result<std::optional<Sample>> Demuxer::try_next() noexcept
{
    try {
        return next();
    } catch (const Error& e) {
        return e;
    } catch (const std::bad_alloc&) {
        return Error(static_cast<std::int32_t>(E_OUTOFMEMORY), "out of memory");
    }
}

void Demuxer::release() noexcept
{
    if (m_impl)
        m_impl->ReleaseFromAnyThread();
}

void Demuxer::run(const std::function<bool(const Sample&)>& f)
{
    // Nothing below touches *this: f may end this Demuxer (the Impl then lives
    // until the call's end deletes it).
    Impl& impl = Live(m_impl);
    const Impl::Call call(impl, "run()");
    if (impl.InRunFunction())
        Fail(VFW_E_WRONG_STATE, "run() is not called from run()'s function");
    while (std::optional<Sample> s = impl.Next()) {
        impl.EnterRunFunction();
        bool bGoOn = false;
        try {
            bGoOn = f(*s);
        } catch (...) {
            impl.LeaveRunFunction();
            throw;
        }
        impl.LeaveRunFunction();
        if (impl.Orphaned())
            return;
        if (!bGoOn) {
            impl.Stop();
            return;
        }
    }
}

void Demuxer::deliver(const std::function<bool(const Sample&)>& on_sample, const std::function<bool()>& on_tick)
{
    // As in run(): the functions may end this Demuxer.
    Impl& impl = Live(m_impl);
    const Impl::Call call(impl, "deliver()");
    impl.Deliver(on_sample, on_tick);
}

void Demuxer::seek(Duration time) { Live(m_impl).SeekFromAnyThread(time); }

std::uint64_t Demuxer::seek_to_offset(std::uint64_t offset)
{
    Impl& impl = Live(m_impl);
    const Impl::Call call(impl, "seek_to_offset()");
    return impl.SeekToOffset(offset);
}

void Demuxer::stop() noexcept
{
    if (m_impl)
        m_impl->StopFromAnyThread();
}

}  // namespace mpegsplit
