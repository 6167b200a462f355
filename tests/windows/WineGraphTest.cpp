// The splitter module inside a DirectShow runtime we did not write: the system's
// filter graph manager and file source drive the registered filter, created by
// class identifier, with sinks of this program's own on its output pins. Graphs
// are built filter by filter; nothing is rendered or connected by the graph.
//
// Usage (every command prints what it found, then "N passed, N failed"):
//   WineGraphTest streams FILE payload|pes   one line per output pin:
//                                             "pin INDEX-NAME BYTES MD5"
//   WineGraphTest seek FILE SECONDS          seeks while running: each pin's bytes
//                                             after the seek end the full run's
//   WineGraphTest cycles FILE                Stop/Pause/Run cycles, release while running
//   WineGraphTest decode FILE audio|video N  the file's MPEG audio or MPEG-1 video pin
//                                             through the system's MPEG decoder into a
//                                             sink: N sample frames of PCM (audio), or
//                                             N pictures "WxH" given as a fourth
//                                             argument (video), each within one frame
//   WineGraphTest unregistered               creating the splitter fails as unregistered
// The exit status is 0 only when every check passed, or when the system lacks
// what the command needs: then the last line is "skipped: REASON".
#include <windows.h>

#include <dshow.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <dvdmedia.h>
#include <mmreg.h>

#include "CDigestSink.h"
#include "filter/MpegSplitterSetup.h"

namespace {

// Check raises these two and main turns them into the exit status. A command that neither passes a
// check nor sets g_skipped ends with status 1.
int g_passed = 0;
int g_failed = 0;
std::string g_skipped;  // why the command could not test what it names

// A failed check is counted and printed but does not stop the command, so a caller whose later
// steps depend on hr tests it again and returns. hr is for the message only; conditions without
// one print 0x00000000.
void Check(bool ok, const char* what, HRESULT hr = S_OK)
{
    if (ok) {
        ++g_passed;
        return;
    }
    ++g_failed;
    std::printf("FAILED: %s (0x%08lX)\n", what, static_cast<unsigned long>(hr));
}

// A crash ends the program with a fixed code and a line saying so.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pInfo)
{
    std::printf("FAILED: unhandled exception 0x%08lX\n",
                static_cast<unsigned long>(pInfo->ExceptionRecord->ExceptionCode));
    std::fflush(stdout);
    // Code 3 sets a crash apart from failed checks (1) and from a bad command line or failed COM
    // start (2). The summary line is not printed.
    ExitProcess(3);
}

template <typename T>
void Release(T*& p)
{
    // Null is accepted and the pointer is cleared, so a second call on the same variable does
    // nothing. Close and the error paths depend on that.
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// Returns a counted reference that the caller releases, or null when no pin has that direction or
// the pins cannot be enumerated.
IPin* FirstPin(IBaseFilter* pFilter, PIN_DIRECTION dir)
{
    IEnumPins* pEnum = nullptr;
    if (FAILED(pFilter->EnumPins(&pEnum)))
        return nullptr;
    IPin* pPin = nullptr;
    IPin* pFound = nullptr;
    // The end of the list is S_FALSE, a success code, so the loop compares with S_OK. Pins that do
    // not match are released on the way.
    while (!pFound && pEnum->Next(1, &pPin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == dir)
            pFound = pPin;
        else
            pPin->Release();
    }
    pEnum->Release();
    return pFound;
}

// Every pointer in the result carries a reference the caller must release. A failed enumeration
// gives an empty list, just like a filter without output pins.
std::vector<IPin*> OutputPins(IBaseFilter* pFilter)
{
    std::vector<IPin*> pins;
    IEnumPins* pEnum = nullptr;
    if (FAILED(pFilter->EnumPins(&pEnum)))
        return pins;
    IPin* pPin = nullptr;
    while (pEnum->Next(1, &pPin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == PINDIR_OUTPUT)
            pins.push_back(pPin);
        else
            pPin->Release();
    }
    pEnum->Release();
    return pins;
}

std::string Narrow(const wchar_t* text)
{
    std::string out;
    // Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives two. The name
    // stays printable on any console.
    for (; *text; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// The pin's first type of the wanted kind (whole packets or not), else its first.
bool ChooseType(IPin* pPin, bool bPes, CMediaType* pChosen)
{
    IEnumMediaTypes* pEnum = nullptr;
    if (FAILED(pPin->EnumMediaTypes(&pEnum)))
        return false;
    bool found = false;
    bool haveFirst = false;
    AM_MEDIA_TYPE* pmt = nullptr;
    while (pEnum->Next(1, &pmt, nullptr) == S_OK) {
        const bool isPes = IsEqualGUID(pmt->majortype, MEDIATYPE_MPEG2_PES) != FALSE;
        // The first type is kept as a fallback until one of the wanted kind appears. With types A,
        // B and a PES type and bPes true, A is stored first and then replaced by the PES type;
        // with bPes false, A is taken at once. The loop still runs to the end.
        if (!found && isPes == bPes) {
            *pChosen = *pmt;
            found = true;
        } else if (!found && !haveFirst) {
            *pChosen = *pmt;
        }
        haveFirst = true;
        // Each enumerated type belongs to the loop and is freed whether or not it was chosen.
        DeleteMediaType(pmt);
    }
    pEnum->Release();
    // False only when the enumeration fails or yields no type at all; a fallback of the other kind
    // still counts as success.
    return found || haveFirst;
}

struct OutputBranch {
    std::string name;
    // Holds the reference the sink starts with. Copying the struct adds none, so only the entry in
    // m_branches is released, by Close.
    CDigestSink* pSink = nullptr;
};

// Source, splitter and one sink per output pin, each connected directly.
class CTestGraph {
public:
    ~CTestGraph() { Close(); }

    // Source and splitter only, connected.
    HRESULT BuildSplitter(const wchar_t* pFile)
    {
        // Each object goes into its member as soon as it exists, so an early return leaves the
        // clean-up to Close.
        HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                      reinterpret_cast<void**>(&m_pGraph));
        if (FAILED(hr))
            return hr;
        if (FAILED(hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         reinterpret_cast<void**>(&m_pSource))))
            return hr;
        IFileSourceFilter* pLoad = nullptr;
        if (FAILED(hr = m_pSource->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&pLoad))))
            return hr;
        // Load comes before the connection because what the source offers on its output depends on
        // the file.
        hr = pLoad->Load(pFile, nullptr);
        pLoad->Release();
        if (FAILED(hr) || FAILED(hr = m_pGraph->AddFilter(m_pSource, L"Source")))
            return hr;
        if (FAILED(hr = CoCreateInstance(CLSID_MpegSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         reinterpret_cast<void**>(&m_pSplitter))))
            return hr;
        if (FAILED(hr = m_pGraph->AddFilter(m_pSplitter, L"Splitter")))
            return hr;
        IPin* pOut = FirstPin(m_pSource, PINDIR_OUTPUT);
        IPin* pIn = FirstPin(m_pSplitter, PINDIR_INPUT);
        // ConnectDirect inserts no other filters, and with a null type the two pins agree on one
        // themselves. Both filters must already be in the graph. A missing pin on either side ends
        // as E_FAIL.
        hr = pOut && pIn ? m_pGraph->ConnectDirect(pOut, pIn, nullptr) : E_FAIL;
        Release(pOut);
        Release(pIn);
        if (FAILED(hr))
            std::printf("source to splitter: 0x%08lX\n", static_cast<unsigned long>(hr));
        return hr;
    }

    // Source, splitter and a sink on every output pin.
    HRESULT Build(const wchar_t* pFile, bool bPes, bool bKeepBytes)
    {
        HRESULT hr = BuildSplitter(pFile);
        if (FAILED(hr))
            return hr;
        // The pins are listed only after the splitter's input is connected, since its outputs
        // depend on what it finds in the file.
        std::vector<IPin*> pins = OutputPins(m_pSplitter);
        int index = 0;
        // A failure does not leave the loop: the later steps are skipped through hr, but every
        // remaining pin still gets its Release.
        for (IPin* pPin : pins) {
            ++index;
            PIN_INFO info{};
            pPin->QueryPinInfo(&info);
            // QueryPinInfo hands out a counted filter pointer. If the call fails, the zeroed info
            // holds null and nothing is released.
            Release(info.pFilter);
            CMediaType mt;
            if (SUCCEEDED(hr) && !ChooseType(pPin, bPes, &mt))
                hr = VFW_E_NO_TYPES;
            OutputBranch branch;
            // The index starts at 1, so a second pin called Audio becomes "2-Audio" and pins with
            // equal names stay apart.
            branch.name = std::to_string(index) + "-" + Narrow(info.achName);
            if (SUCCEEDED(hr)) {
                // The constructor writes hr only on failure, so the S_OK it holds here survives a
                // good construction.
                branch.pSink = new (std::nothrow) CDigestSink(mt.majortype, mt.subtype, bKeepBytes, &hr);
                if (!branch.pSink)
                    hr = E_OUTOFMEMORY;
            }
            if (SUCCEEDED(hr))
                hr = m_pGraph->AddFilter(branch.pSink, nullptr);
            if (SUCCEEDED(hr)) {
                // The pin gets the complete type with its format block, while the sink's
                // CheckMediaType compares only major type and subtype.
                hr = m_pGraph->ConnectDirect(pPin, branch.pSink->InputPin(), &mt);
                if (FAILED(hr))
                    std::printf("pin %s to its sink: 0x%08lX\n", branch.name.c_str(), static_cast<unsigned long>(hr));
            }
            // Stored even when adding or connecting failed, because Close is what releases the
            // sink.
            if (branch.pSink)
                m_branches.push_back(branch);
            pPin->Release();
        }
        return hr;
    }

    IMediaControl* Control()
    {
        // p stays null when the query fails. Otherwise it is a counted reference to the graph, and
        // as long as a caller holds it the graph stays alive.
        IMediaControl* p = nullptr;
        m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&p));
        return p;
    }

    // EC_COMPLETE within the time-out.
    HRESULT RunToCompletion(DWORD dwTimeout)
    {
        IMediaControl* pControl = Control();
        HRESULT hr = pControl ? pControl->Run() : E_NOINTERFACE;
        if (SUCCEEDED(hr))
            hr = WaitForCompletion(dwTimeout);
        // The graph is stopped after a failed Run or a time-out too, and the result stays that of
        // the run or the wait. The sinks keep their totals, since a stop does not clear them.
        if (pControl) {
            pControl->Stop();
            pControl->Release();
        }
        return hr;
    }

    HRESULT WaitForCompletion(DWORD dwTimeout)
    {
        IMediaEvent* pEvent = nullptr;
        HRESULT hr = m_pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&pEvent));
        if (FAILED(hr))
            return hr;
        long code = 0;
        // The graph reports EC_COMPLETE once all its renderers have, so one wait covers every
        // sink. A time-out comes back as a failure code.
        hr = pEvent->WaitForCompletion(static_cast<long>(dwTimeout), &code);
        pEvent->Release();
        // The wait also succeeds when playback ends by an error or a user abort; code tells them
        // apart, and those become E_FAIL.
        if (SUCCEEDED(hr) && code != EC_COMPLETE)
            hr = E_FAIL;
        return hr;
    }

    IMediaSeeking* Seeking()
    {
        IMediaSeeking* p = nullptr;
        m_pGraph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&p));
        return p;
    }

    std::vector<OutputBranch>& Branches() { return m_branches; }
    IGraphBuilder* Graph() const { return m_pGraph; }
    IBaseFilter* Splitter() const { return m_pSplitter; }

    void Close()
    {
        // Close may run twice, since the destructor calls it again: all pointers are null by then.
        // After ReleaseGraph there is no graph left, so the stopping is skipped and only the
        // filters are released.
        if (m_pGraph) {
            IMediaControl* pControl = Control();
            if (pControl) {
                pControl->Stop();
                pControl->Release();
            }
            // After a Run that failed part-way the graph believes it is stopped
            // and leaves the filters that did start running; a running filter
            // cannot be removed and the graph's release would retry forever.
            // Only those are stopped: the system's decoders hang in a second Stop.
            IEnumFilters* pEnum = nullptr;
            if (SUCCEEDED(m_pGraph->EnumFilters(&pEnum))) {
                IBaseFilter* pFilter = nullptr;
                while (pEnum->Next(1, &pFilter, nullptr) == S_OK) {
                    FILTER_STATE state = State_Stopped;
                    if (SUCCEEDED(pFilter->GetState(0, &state)) && state != State_Stopped)
                        pFilter->Stop();
                    pFilter->Release();
                }
                pEnum->Release();
            }
        }
        // These are only this program's references. The graph still holds its own on the filters
        // added to it and drops them when it goes, which is why it comes last.
        for (OutputBranch& b : m_branches)
            Release(b.pSink);
        m_branches.clear();
        Release(m_pSplitter);
        Release(m_pSource);
        Release(m_pGraph);
    }

    // Releases the graph's own reference while it runs; the filters' stay ours.
    void ReleaseGraph() { Release(m_pGraph); }

private:
    // Each pointer is null or holds one counted reference.
    IGraphBuilder* m_pGraph = nullptr;
    IBaseFilter* m_pSource = nullptr;
    IBaseFilter* m_pSplitter = nullptr;
    std::vector<OutputBranch> m_branches;
};

// In milliseconds. It limits each single wait, so a command with several waits may take longer
// than a minute.
constexpr DWORD kRunTimeout = 60000;

std::wstring Wide(const char* text)
{
    std::wstring out;
    // With length -1 the count includes the terminator: "a.mpg" gives n = 6, and the last resize
    // cuts the string to 5. Text that cannot be converted gives an empty string.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n));
        MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
        out.resize(static_cast<std::size_t>(n - 1));
    }
    return out;
}

void Streams(const char* pFile, bool bPes)
{
    CTestGraph graph;
    HRESULT hr = graph.Build(Wide(pFile).c_str(), bPes, FALSE);
    Check(SUCCEEDED(hr), "graph built filter by filter", hr);
    // Checked before the return below, so a build that fails before any sink exists counts as two
    // failures.
    Check(!graph.Branches().empty(), "the splitter offers output pins");
    if (FAILED(hr))
        return;
    hr = graph.RunToCompletion(kRunTimeout);
    Check(SUCCEEDED(hr), "run to EC_COMPLETE", hr);
    // The lines are printed even when the run failed, to show how far each pin came.
    for (OutputBranch& b : graph.Branches()) {
        std::printf("pin %s %llu %s\n", b.name.c_str(), static_cast<unsigned long long>(b.pSink->Bytes()),
                    b.pSink->Digest().c_str());
        Check(b.pSink->EndOfStreamCount() == 1, "one end of stream per pin");
    }
}

bool EndsWith(const std::vector<BYTE>& full, const std::vector<BYTE>& tail)
{
    // The size test comes first because the subtraction is unsigned and would wrap for a longer
    // tail. With 1000 bytes in full and 300 in tail the comparison starts at offset 700. An empty
    // tail matches anything, which is why Seek checks for that separately.
    return tail.size() <= full.size() &&
           std::memcmp(full.data() + (full.size() - tail.size()), tail.data(), tail.size()) == 0;
}

void Seek(const char* pFile, double seconds)
{
    const std::wstring file = Wide(pFile);
    CTestGraph full;
    // Both graphs keep their bytes, because the ends of the streams are compared directly and a
    // digest could not show that.
    HRESULT hr = full.Build(file.c_str(), false, TRUE);
    if (SUCCEEDED(hr))
        hr = full.RunToCompletion(kRunTimeout);
    Check(SUCCEEDED(hr), "full run", hr);
    if (FAILED(hr))
        return;

    CTestGraph seeked;
    hr = seeked.Build(file.c_str(), false, TRUE);
    Check(SUCCEEDED(hr), "second graph built", hr);
    if (FAILED(hr))
        return;
    CDigestSink* pFirst = seeked.Branches().front().pSink;
    // Set before Run, so the first sample with any data signals the event and the next one waits.
    // Without the hold a short file could be played to its end before the seek is made.
    pFirst->HoldAfter(1);
    IMediaControl* pControl = seeked.Control();
    hr = pControl->Run();
    Check(SUCCEEDED(hr), "second run starts", hr);
    // Seek once data flows, while the graph runs.
    Check(WaitForSingleObject(pFirst->BytesEvent(), kRunTimeout) == WAIT_OBJECT_0, "data arrives");
    IMediaSeeking* pSeeking = seeked.Seeking();
    LONGLONG llDuration = 0;
    hr = pSeeking ? pSeeking->GetDuration(&llDuration) : E_NOINTERFACE;
    Check(SUCCEEDED(hr) && llDuration > 0, "the graph knows the duration", hr);
    // DirectShow media time counts units of 100 ns, so 2.5 seconds become 25000000.
    LONGLONG llStart = static_cast<LONGLONG>(seconds * 10000000.0);
    // Only the start moves; NoPositioning leaves the stop position alone and permits the null
    // pointer. The flush that goes with the seek clears the sinks and opens the gate held since
    // HoldAfter, so what they keep afterwards belongs to the new position.
    hr = pSeeking ? pSeeking->SetPositions(&llStart, AM_SEEKING_AbsolutePositioning, nullptr,
                                           AM_SEEKING_NoPositioning)
                  : E_NOINTERFACE;
    Check(SUCCEEDED(hr), "IMediaSeeking::SetPositions while running", hr);
    Release(pSeeking);
    hr = seeked.WaitForCompletion(kRunTimeout);
    Check(SUCCEEDED(hr), "seeked run completes", hr);
    pControl->Stop();
    pControl->Release();

    // Sinks are paired by index, which relies on the splitter listing its pins in the same order
    // for the same file.
    for (std::size_t i = 0; i < seeked.Branches().size() && i < full.Branches().size(); ++i) {
        const std::vector<BYTE> all = full.Branches()[i].pSink->KeptBytes();
        const std::vector<BYTE> tail = seeked.Branches()[i].pSink->KeptBytes();
        std::printf("pin %s full %zu after seek %zu\n", seeked.Branches()[i].name.c_str(), all.size(),
                    tail.size());
        Check(!tail.empty(), "bytes arrive after the seek");
        Check(EndsWith(all, tail), "the bytes after the seek end the full run's");
        // A seek that landed leaves out about the share of the stream before it
        // (streams of constant rate; video varies, and starts at the sequence
        // header before the position).
        const double expected = 1.0 - seconds * 1e7 / static_cast<double>(llDuration);
        const double share = all.empty() ? 0.0 : static_cast<double>(tail.size()) / static_cast<double>(all.size());
        std::printf("pin %s share after the seek %.3f, expected about %.3f\n", seeked.Branches()[i].name.c_str(),
                    share, expected);
        // Strictly fewer bytes are required, so SECONDS has to be above zero: a seek to the start
        // would deliver the whole stream again.
        Check(tail.size() < all.size(), "the seek left out the start");
        // For a file of 10 seconds and a seek to 4, expected is 1 - 4e7 / 1e8 = 0.6, and shares
        // between 0.4 and 0.8 pass. With a duration of zero expected is not finite and the check
        // fails.
        Check(share > expected - 0.2 && share < expected + 0.2, "the seek landed near its position");
    }
}

void Cycles(const char* pFile)
{
    const std::wstring file = Wide(pFile);
    {
        // The inner block destroys this graph before the second one is built.
        CTestGraph graph;
        HRESULT hr = graph.Build(file.c_str(), false, FALSE);
        Check(SUCCEEDED(hr), "graph built", hr);
        if (FAILED(hr))
            return;
        IMediaControl* pControl = graph.Control();
        // Nothing waits between the calls, so Pause, Run and Stop follow each other while the
        // stream may still be starting. The run after the loop must then still reach its end.
        for (int i = 0; i < 3; ++i) {
            hr = pControl->Pause();
            Check(SUCCEEDED(hr), "Pause", hr);
            hr = pControl->Run();
            Check(SUCCEEDED(hr), "Run", hr);
            hr = pControl->Stop();
            Check(SUCCEEDED(hr), "Stop", hr);
        }
        hr = pControl->Run();
        Check(SUCCEEDED(hr), "Run after the cycles", hr);
        hr = graph.WaitForCompletion(kRunTimeout);
        Check(SUCCEEDED(hr), "the last run completes", hr);
        pControl->Stop();
        pControl->Release();
    }
    {
        CTestGraph graph;
        HRESULT hr = graph.Build(file.c_str(), false, FALSE);
        IMediaControl* pControl = SUCCEEDED(hr) ? graph.Control() : nullptr;
        hr = pControl ? pControl->Run() : E_FAIL;
        Check(SUCCEEDED(hr), "Run before release", hr);
        // The control pointer is also a reference to the graph; if it were kept, ReleaseGraph
        // would not drop the last one held here and the graph would go on running.
        Release(pControl);
        // The graph goes while running; releasing it stops the filters.
        graph.ReleaseGraph();
        // With the graph pointer null this releases just the sinks, the splitter and the source.
        // The destructor's own Close then finds nothing left.
        graph.Close();
        // Counts as passed by being reached: a hang or a crash in the releases above would never
        // come this far.
        Check(true, "graph released while running ends");
    }
}

// The splitter pin offering a type of this major type and one of these
// subtypes, with that type; null when there is none.
IPin* FindPin(IBaseFilter* pFilter, const GUID& majortype, std::initializer_list<const GUID*> subtypes,
              CMediaType* pChosen)
{
    IPin* pFound = nullptr;
    // The loop goes on after a match because every pin in the list still needs its Release.
    for (IPin* pPin : OutputPins(pFilter)) {
        IEnumMediaTypes* pEnum = nullptr;
        if (!pFound && SUCCEEDED(pPin->EnumMediaTypes(&pEnum))) {
            AM_MEDIA_TYPE* pmt = nullptr;
            while (!pFound && pEnum->Next(1, &pmt, nullptr) == S_OK) {
                for (const GUID* pSubtype : subtypes) {
                    // The order of the pin's own types decides, not the order of subtypes, which
                    // serves as a set. Testing pFound again keeps a subtype listed twice from
                    // adding a second reference.
                    if (!pFound && IsEqualGUID(pmt->majortype, majortype) && IsEqualGUID(pmt->subtype, *pSubtype)) {
                        *pChosen = *pmt;
                        pFound = pPin;
                        // An extra reference for the caller, since the loop releases the pin below
                        // like all the others.
                        pFound->AddRef();
                    }
                }
                DeleteMediaType(pmt);
            }
            pEnum->Release();
        }
        pPin->Release();
    }
    return pFound;
}

// Source, splitter, the system's decoder on one splitter pin and a sink on the
// decoder's output, each connected directly with the type named.
class CDecoderGraph {
public:
    ~CDecoderGraph()
    {
        // The graph is stopped and released while the sink and decoder references are still held.
        // The destructor of m_graph calls Close again, which then has nothing to do.
        m_graph.Close();
        Release(m_pSink);
        Release(m_pDecoder);
    }

    HRESULT Build(const wchar_t* pFile, bool bVideo)
    {
        HRESULT hr = m_graph.BuildSplitter(pFile);
        if (FAILED(hr))
            return hr;
        IGraphBuilder* pGraph = m_graph.Graph();
        CMediaType mtIn;
        IPin* pSplitterPin =
            bVideo ? FindPin(m_graph.Splitter(), MEDIATYPE_Video, {&MEDIASUBTYPE_MPEG1Packet, &MEDIASUBTYPE_MPEG1Payload}, &mtIn)
                   : FindPin(m_graph.Splitter(), MEDIATYPE_Audio,
                             {&MEDIASUBTYPE_MPEG1Payload, &MEDIASUBTYPE_MPEG1AudioPayload, &MEDIASUBTYPE_MPEG1Packet}, &mtIn);
        // A file without a fitting pin is a failure, not a skip: g_skipped stays empty and Decode
        // counts it.
        if (!pSplitterPin) {
            std::printf("no %s pin\n", bVideo ? "MPEG-1 video" : "MPEG audio");
            return VFW_E_NO_TYPES;
        }
        hr = CoCreateInstance(bVideo ? CLSID_CMpegVideoCodec : CLSID_CMpegAudioCodec, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IBaseFilter, reinterpret_cast<void**>(&m_pDecoder));
        // Only an unregistered decoder class leads to a skip. Any other error is printed and later
        // counted as a failed check.
        if (hr == REGDB_E_CLASSNOTREG) {
            g_skipped = std::string("this system has no MPEG ") + (bVideo ? "video" : "audio") +
                        " decoder (CoCreateInstance of its class gives REGDB_E_CLASSNOTREG 0x80040154)";
            return hr;
        }
        if (FAILED(hr))
            std::printf("the system's MPEG %s decoder: CoCreateInstance 0x%08lX\n", bVideo ? "video" : "audio",
                        static_cast<unsigned long>(hr));
        if (SUCCEEDED(hr))
            hr = pGraph->AddFilter(m_pDecoder, L"Decoder");
        // The system's MPEG audio decoder takes MPEG1Payload at connection but
        // starts only with the WAVE_FORMAT_MPEG subtype the splitter's
        // registration advertises: ask for that, with the pin's own block.
        if (!bVideo)
            mtIn.SetSubtype(&MEDIASUBTYPE_MPEG1AudioPayload);
        // From here on hr carries any failure past the remaining steps, so that the pins are still
        // released at the end of each part.
        IPin* pDecoderIn = SUCCEEDED(hr) ? FirstPin(m_pDecoder, PINDIR_INPUT) : nullptr;
        if (SUCCEEDED(hr)) {
            hr = pDecoderIn ? pGraph->ConnectDirect(pSplitterPin, pDecoderIn, &mtIn) : E_FAIL;
            if (FAILED(hr))
                std::printf("splitter pin to the decoder: 0x%08lX\n", static_cast<unsigned long>(hr));
        }
        Release(pDecoderIn);
        Release(pSplitterPin);

        // The decoder's first offered type goes to the sink.
        IPin* pDecoderOut = SUCCEEDED(hr) ? FirstPin(m_pDecoder, PINDIR_OUTPUT) : nullptr;
        // The decoder is asked for its types only after its input is connected, since its output
        // depends on that input. The chosen type stays in m_mtOut, where Decode reads the output
        // format.
        if (SUCCEEDED(hr) && (!pDecoderOut || !ChooseType(pDecoderOut, false, &m_mtOut)))
            hr = VFW_E_NO_TYPES;
        if (SUCCEEDED(hr)) {
            // Bytes are not kept, because Decode needs only the byte and sample counts.
            m_pSink = new (std::nothrow) CDigestSink(m_mtOut.majortype, m_mtOut.subtype, FALSE, &hr);
            if (!m_pSink)
                hr = E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr))
            hr = pGraph->AddFilter(m_pSink, L"Sink");
        if (SUCCEEDED(hr)) {
            hr = pGraph->ConnectDirect(pDecoderOut, m_pSink->InputPin(), &m_mtOut);
            if (FAILED(hr))
                std::printf("decoder to the sink: 0x%08lX\n", static_cast<unsigned long>(hr));
        }
        Release(pDecoderOut);
        return hr;
    }

    CTestGraph& Graph() { return m_graph; }
    CDigestSink* Sink() const { return m_pSink; }
    const CMediaType& OutputType() const { return m_mtOut; }

private:
    CTestGraph m_graph;
    IBaseFilter* m_pDecoder = nullptr;
    CDigestSink* m_pSink = nullptr;
    CMediaType m_mtOut;
};

void Decode(const char* pFile, bool bVideo, long long expected, const char* pPicture)
{
    CDecoderGraph graph;
    HRESULT hr = graph.Build(Wide(pFile).c_str(), bVideo);
    // Returns before any check, so main sees zero failures together with a reason and reports a
    // skip.
    if (!g_skipped.empty())
        return;
    Check(SUCCEEDED(hr), bVideo ? "splitter, MPEG video decoder and sink connected" : "splitter, MPEG audio decoder and sink connected", hr);
    if (FAILED(hr))
        return;
    hr = graph.Graph().RunToCompletion(kRunTimeout);
    Check(SUCCEEDED(hr), "decoder graph runs to EC_COMPLETE", hr);
    const CMediaType& mt = graph.OutputType();
    const ULONGLONG cb = graph.Sink()->Bytes();
    if (!bVideo) {
        // The size is tested along with the format type before pbFormat is read as that structure.
        const bool isWave = IsEqualGUID(mt.formattype, FORMAT_WaveFormatEx) && mt.cbFormat >= sizeof(WAVEFORMATEX);
        Check(isWave, "the decoder's output has a WAVEFORMATEX");
        if (!isWave)
            return;
        const WAVEFORMATEX* pwfx = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
        // nBlockAlign is the size of one sample for all channels. For 16-bit stereo it is 4, so
        // 4608000 bytes make 1152000 frames. Zero would be a division by zero; it gives 0 frames
        // instead, which the check below refuses.
        const long long frames = pwfx->nBlockAlign ? static_cast<long long>(cb / pwfx->nBlockAlign) : 0;
        std::printf("decoded %llu bytes, %lld sample frames, %u channels, %lu Hz, %u bits (expected %lld)\n",
                    static_cast<unsigned long long>(cb), frames, pwfx->nChannels,
                    static_cast<unsigned long>(pwfx->nSamplesPerSec), pwfx->wBitsPerSample, expected);
        // One MPEG audio frame holds 1152 samples (layers II and III) or 384 (layer I).
        Check(frames > 0 && std::llabs(frames - expected) <= 1152, "decoded samples within one frame of FFmpeg's");
        return;
    }
    // Both video formats are accepted. Their BITMAPINFOHEADER lies at different offsets, so the
    // cast below must match the one found.
    const bool isVideo = IsEqualGUID(mt.formattype, FORMAT_VideoInfo) && mt.cbFormat >= sizeof(VIDEOINFOHEADER);
    const bool isVideo2 = IsEqualGUID(mt.formattype, FORMAT_VideoInfo2) && mt.cbFormat >= sizeof(VIDEOINFOHEADER2);
    Check(isVideo || isVideo2, "the decoder's output has a VIDEOINFOHEADER");
    if (!isVideo && !isVideo2)
        return;
    const BITMAPINFOHEADER& bmi = isVideo ? reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader
                                          : reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
    // Takes one media sample as one picture; the last check compares that with the byte count.
    const long long pictures = graph.Sink()->Samples();
    char picture[64];
    // A negative biHeight marks a top-down image, so -240 and 240 both print as "352x240". The
    // text must equal the fourth argument exactly.
    std::snprintf(picture, sizeof picture, "%ldx%ld", static_cast<long>(bmi.biWidth), static_cast<long>(std::labs(bmi.biHeight)));
    std::printf("decoded %llu bytes, %lld pictures of %s, %u bits (expected %lld of %s)\n",
                static_cast<unsigned long long>(cb), pictures, picture, bmi.biBitCount, expected, pPicture);
    Check(std::strcmp(picture, pPicture) == 0, "decoded picture size is FFmpeg's");
    Check(pictures > 0 && std::llabs(pictures - expected) <= 1, "decoded pictures within one of FFmpeg's");
    // A 352x240 picture of 24 bits has 253440 bytes, so 30 pictures must give 7603200. biSizeImage
    // may be zero for uncompressed RGB, and then there is nothing to compare.
    Check(bmi.biSizeImage == 0 || cb == static_cast<ULONGLONG>(pictures) * bmi.biSizeImage,
          "every picture is one whole image");
}

void Unregistered()
{
    IBaseFilter* pFilter = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_MpegSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                        reinterpret_cast<void**>(&pFilter));
    // Does nothing after the expected failure; if the class can still be created, the filter is
    // released and the check fails.
    Release(pFilter);
    std::printf("CoCreateInstance 0x%08lX\n", static_cast<unsigned long>(hr));
    // Only this code passes. Another failure, such as a registered module that cannot be loaded,
    // does not show that the registration is gone.
    Check(hr == REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG once unregistered", hr);
}

}  // namespace

int main(int argc, char** argv)
{
    SetUnhandledExceptionFilter(OnUnhandledException);
    // Without buffering, the lines printed before a crash or a hang still reach the output.
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        std::printf("FAILED: CoInitializeEx\n");
        return 2;
    }
    const std::string command = argc > 1 ? argv[1] : "";
    // Any last word other than "pes" selects payload. A wrong number of arguments falls through to
    // the usage text and status 2.
    if (command == "streams" && argc == 4)
        Streams(argv[2], std::strcmp(argv[3], "pes") == 0);
    else if (command == "seek" && argc == 4)
        Seek(argv[2], std::atof(argv[3]));
    else if (command == "cycles" && argc == 3)
        Cycles(argv[2]);
    else if (command == "decode" && argc >= 5 && (std::strcmp(argv[3], "audio") == 0 || argc == 6))
        Decode(argv[2], std::strcmp(argv[3], "video") == 0, std::atoll(argv[4]), argc == 6 ? argv[5] : "");
    else if (command == "unregistered")
        Unregistered();
    else {
        std::printf("usage: WineGraphTest streams FILE payload|pes | seek FILE SECONDS | cycles FILE |\n"
                    "       decode FILE audio SAMPLE_FRAMES | decode FILE video PICTURES WxH | unregistered\n");
        CoUninitialize();
        return 2;
    }
    // The graphs are local to the command functions, so their COM references are gone before COM
    // is shut down.
    CoUninitialize();
    // A failed check outweighs a skip: the reason is then not printed and the status is 1.
    if (!g_skipped.empty() && g_failed == 0) {
        std::printf("skipped: %s\n", g_skipped.c_str());
        return 0;
    }
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    // At least one passed check is required, so a command that tested nothing does not look like a
    // success.
    return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
