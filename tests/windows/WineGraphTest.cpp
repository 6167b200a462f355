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
//   WineGraphTest spooled-seek FILE SECONDS  the same with the second run read through a
//                                             pipe by the spooled source: a seek forwards
//   WineGraphTest cycles FILE                Stop/Pause/Run cycles, release while running
//   WineGraphTest decode FILE audio|video N  the file's MPEG audio or MPEG-1 video pin
//                                             through the system's MPEG decoder into a
//                                             sink: N sample frames of PCM (audio), or
//                                             N pictures "WxH" given as a fourth
//                                             argument (video), each within one frame
//   WineGraphTest spooled FILE payload|pes anonymous|named
//                                             the file written into a pipe at a modest
//                                             rate, read by the module's spooled source
//                                             (a handle, or a named pipe by name): the
//                                             streams command's lines
//   WineGraphTest spooled-stdin payload|pes  the same from standard input ("-")
//   WineGraphTest spooled-spill FILE payload|pes
//                                             the same with 64 KiB of memory: the rest
//                                             through the spool's temporary file
//   WineGraphTest spooled-early empty|junk   a pipe that closes before any stream:
//                                             the splitter refuses it
//   WineGraphTest spooled-stall FILE payload|pes
//                                             the pipe stops three quarters in until the
//                                             splitter waits on it, then resumes: the
//                                             streams command's lines
//   WineGraphTest spooled-release FILE       the graph released while the pipe is silent
//   WineGraphTest unregistered               creating the splitter or the spooled source
//                                             fails as unregistered
// The exit status is 0 only when every check passed, or when the system lacks
// what the command needs: then the last line is "skipped: REASON".
#include <windows.h>

#include <dshow.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dvdmedia.h>
#include <mmreg.h>

#include "CDigestSink.h"
#include "filter/MpegSplitterSetup.h"
#include "source/ISpooledSource.h"
#include "source/SpooledSourceSetup.h"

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

    // The system's file source and the splitter only, connected.
    HRESULT BuildSplitter(const wchar_t* pFile)
    {
        HRESULT hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                      reinterpret_cast<void**>(&m_pSource));
        if (FAILED(hr))
            return hr;
        IFileSourceFilter* pLoad = nullptr;
        if (FAILED(hr = m_pSource->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&pLoad))))
            return hr;
        hr = pLoad->Load(pFile, nullptr);
        pLoad->Release();
        if (FAILED(hr))
            return hr;
        return ConnectSplitter();
    }

    // A loaded source of the caller's (a reference is taken) and the splitter, connected.
    HRESULT BuildSplitterOn(IBaseFilter* pSource)
    {
        m_pSource = pSource;
        m_pSource->AddRef();
        return ConnectSplitter();
    }

    // Source, splitter and a sink on every output pin.
    HRESULT Build(const wchar_t* pFile, bool bPes, bool bKeepBytes)
    {
        const HRESULT hr = BuildSplitter(pFile);
        return FAILED(hr) ? hr : AddSinks(bPes, bKeepBytes);
    }

    HRESULT BuildOn(IBaseFilter* pSource, bool bPes, bool bKeepBytes)
    {
        const HRESULT hr = BuildSplitterOn(pSource);
        return FAILED(hr) ? hr : AddSinks(bPes, bKeepBytes);
    }

    // The graph, with the source in it, and the splitter connected to it.
    HRESULT ConnectSplitter()
    {
        HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                      reinterpret_cast<void**>(&m_pGraph));
        if (FAILED(hr) || FAILED(hr = m_pGraph->AddFilter(m_pSource, L"Source")))
            return hr;
        if (FAILED(hr = CoCreateInstance(CLSID_MpegSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         reinterpret_cast<void**>(&m_pSplitter))))
            return hr;
        if (FAILED(hr = m_pGraph->AddFilter(m_pSplitter, L"Splitter")))
            return hr;
        IPin* pOut = FirstPin(m_pSource, PINDIR_OUTPUT);
        IPin* pIn = FirstPin(m_pSplitter, PINDIR_INPUT);
        hr = pOut && pIn ? m_pGraph->ConnectDirect(pOut, pIn, nullptr) : E_FAIL;
        Release(pOut);
        Release(pIn);
        if (FAILED(hr))
            std::printf("source to splitter: 0x%08lX\n", static_cast<unsigned long>(hr));
        return hr;
    }

    // A sink on every output pin of the connected splitter.
    HRESULT AddSinks(bool bPes, bool bKeepBytes)
    {
        HRESULT hr = S_OK;
        std::vector<IPin*> pins = OutputPins(m_pSplitter);
        int index = 0;
        for (IPin* pPin : pins) {
            ++index;
            PIN_INFO info{};
            pPin->QueryPinInfo(&info);
            Release(info.pFilter);
            CMediaType mt;
            if (SUCCEEDED(hr) && !ChooseType(pPin, bPes, &mt))
                hr = VFW_E_NO_TYPES;
            OutputBranch branch;
            branch.name = std::to_string(index) + "-" + Narrow(info.achName);
            if (SUCCEEDED(hr)) {
                branch.pSink = new (std::nothrow) CDigestSink(mt.majortype, mt.subtype, bKeepBytes, &hr);
                if (!branch.pSink)
                    hr = E_OUTOFMEMORY;
            }
            if (SUCCEEDED(hr))
                hr = m_pGraph->AddFilter(branch.pSink, nullptr);
            if (SUCCEEDED(hr)) {
                hr = m_pGraph->ConnectDirect(pPin, branch.pSink->InputPin(), &mt);
                if (FAILED(hr))
                    std::printf("pin %s to its sink: 0x%08lX\n", branch.name.c_str(), static_cast<unsigned long>(hr));
            }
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

// The whole of a file, or nothing when it cannot be read.
std::vector<BYTE> FileBytes(const char* pFile)
{
    std::vector<BYTE> bytes;
    FILE* f = std::fopen(pFile, "rb");
    if (!f)
        return bytes;
    BYTE buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

// Writes bytes into a pipe from a thread of its own, 16 KiB at a time with a
// pause of a millisecond after each (a writer at a modest rate, as a capture
// program is), then closes its end: the end of the input. Given a stall
// point, it stops there (StalledEvent is set) until Resume.
class CPipeWriter {
public:
    // Takes hPipe. bConnect: the server end of a named pipe, which waits for
    // its client first.
    CPipeWriter(HANDLE hPipe, bool bConnect, std::vector<BYTE> bytes, std::size_t cbStall = SIZE_MAX)
        : m_hPipe(hPipe), m_bConnect(bConnect), m_bytes(std::move(bytes)), m_cbStall(cbStall),
          m_hStalled(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_hResume(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        m_thread = std::thread([this] { Write(); });
    }
    ~CPipeWriter()
    {
        Resume();
        Join();
        CloseHandle(m_hStalled);
        CloseHandle(m_hResume);
    }

    HANDLE StalledEvent() const { return m_hStalled; }
    void Resume() { SetEvent(m_hResume); }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // After Join: every byte was written; or the error that stopped the writer.
    bool WroteAll() const { return m_dwError == ERROR_SUCCESS; }
    DWORD Error() const { return m_dwError; }

private:
    void Write()
    {
        if (m_bConnect && !ConnectNamedPipe(m_hPipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            m_dwError = GetLastError();
            CloseHandle(m_hPipe);
            return;
        }
        constexpr std::size_t kChunk = 16384;
        std::size_t at = 0;
        while (at < m_bytes.size()) {
            if (at == m_cbStall) {
                SetEvent(m_hStalled);
                WaitForSingleObject(m_hResume, INFINITE);
            }
            std::size_t cb = std::min(kChunk, m_bytes.size() - at);
            if (at < m_cbStall)
                cb = std::min(cb, m_cbStall - at);
            DWORD cbWritten = 0;
            if (!WriteFile(m_hPipe, m_bytes.data() + at, static_cast<DWORD>(cb), &cbWritten, nullptr)) {
                m_dwError = GetLastError();
                break;
            }
            at += cbWritten;
            Sleep(1);
        }
        CloseHandle(m_hPipe);
    }

    HANDLE m_hPipe;
    bool m_bConnect;
    std::vector<BYTE> m_bytes;
    std::size_t m_cbStall;
    HANDLE m_hStalled;
    HANDLE m_hResume;
    DWORD m_dwError = ERROR_SUCCESS;
    std::thread m_thread;
};

// The module's spooled source, created by its class as any program would.
HRESULT CreateSpooledSource(IBaseFilter** ppSource, ISpooledSource** ppSpooled)
{
    HRESULT hr = CoCreateInstance(CLSID_SpooledSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(ppSource));
    if (SUCCEEDED(hr))
        hr = (*ppSource)->QueryInterface(IID_ISpooledSource, reinterpret_cast<void**>(ppSpooled));
    if (FAILED(hr))
        std::printf("the spooled source: 0x%08lX\n", static_cast<unsigned long>(hr));
    return hr;
}

// A spooled source loaded with the read end of an anonymous pipe (through
// ISpooledSource::LoadHandle) or a named pipe's name (through
// IFileSourceFilter::Load), whose other end the writer feeds.
struct SpooledInput {
    IBaseFilter* pSource = nullptr;
    ISpooledSource* pSpooled = nullptr;
    std::unique_ptr<CPipeWriter> pWriter;

    ~SpooledInput()
    {
        Release(pSpooled);
        Release(pSource);
    }

    // cbMemory: the spool's memory bound (0: its default).
    HRESULT Open(std::vector<BYTE> bytes, bool bNamed, std::size_t cbStall = SIZE_MAX, ULONGLONG cbMemory = 0)
    {
        HRESULT hr = CreateSpooledSource(&pSource, &pSpooled);
        if (SUCCEEDED(hr))
            hr = pSpooled->SetSpoolMemory(cbMemory);
        if (FAILED(hr))
            return hr;
        if (bNamed) {
            static int s_count = 0;
            const std::wstring name = L"\\\\.\\pipe\\mpegsplit-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                      std::to_wstring(++s_count);
            const HANDLE hServer = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                                    65536, 65536, 0, nullptr);
            if (hServer == INVALID_HANDLE_VALUE)
                return HRESULT_FROM_WIN32(GetLastError());
            pWriter = std::make_unique<CPipeWriter>(hServer, true, std::move(bytes), cbStall);
            IFileSourceFilter* pLoad = nullptr;
            hr = pSource->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&pLoad));
            if (SUCCEEDED(hr))
                hr = pLoad->Load(name.c_str(), nullptr);
            Release(pLoad);
        } else {
            HANDLE hRead = nullptr;
            HANDLE hWrite = nullptr;
            if (!CreatePipe(&hRead, &hWrite, nullptr, 65536))
                return HRESULT_FROM_WIN32(GetLastError());
            pWriter = std::make_unique<CPipeWriter>(hWrite, false, std::move(bytes), cbStall);
            hr = pSpooled->LoadHandle(hRead, L"anonymous pipe");
            // The source reads its own duplicate.
            CloseHandle(hRead);
        }
        if (FAILED(hr))
            std::printf("loading the spooled source: 0x%08lX\n", static_cast<unsigned long>(hr));
        return hr;
    }
};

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

// bSpooled: the second run reads the file through a pipe into the spooled
// source, which can seek only forwards, by reading on.
void Seek(const char* pFile, double seconds, bool bSpooled)
{
    const std::wstring file = Wide(pFile);
    CTestGraph full;
    HRESULT hr = full.Build(file.c_str(), false, TRUE);
    if (SUCCEEDED(hr))
        hr = full.RunToCompletion(kRunTimeout);
    Check(SUCCEEDED(hr), "full run", hr);
    if (FAILED(hr))
        return;
    LONGLONG llDuration = 0;
    IMediaSeeking* pFullSeeking = full.Seeking();
    hr = pFullSeeking ? pFullSeeking->GetDuration(&llDuration) : E_NOINTERFACE;
    Release(pFullSeeking);
    Check(SUCCEEDED(hr) && llDuration > 0, "the graph knows the duration", hr);

    SpooledInput input;
    CTestGraph seeked;
    if (bSpooled) {
        hr = input.Open(FileBytes(pFile), false);
        // The byte rate the splitter places a seek with, measured over the
        // bytes there at Load (the file source of the command answers it too).
        IKsPropertySet* pProperties = nullptr;
        double dRate = 0.0;
        DWORD cbReturned = 0;
        const HRESULT hrRate =
            SUCCEEDED(hr) ? input.pSource->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&pProperties))
                          : hr;
        const HRESULT hrGet =
            pProperties ? pProperties->Get(GUID_NULL, 6, &dRate, sizeof dRate, nullptr, 0, &cbReturned) : hrRate;
        Release(pProperties);
        std::printf("byte rate %.0f\n", dRate);
        Check(hrGet == S_OK && cbReturned == sizeof dRate && dRate > 0.0, "the spooled source reports a byte rate",
              hrGet);
        if (SUCCEEDED(hr))
            hr = seeked.BuildOn(input.pSource, false, TRUE);
    } else {
        hr = seeked.Build(file.c_str(), false, TRUE);
    }
    Check(SUCCEEDED(hr), "second graph built", hr);
    if (FAILED(hr))
        return;
    CDigestSink* pFirst = seeked.Branches().front().pSink;
    pFirst->HoldAfter(1);
    IMediaControl* pControl = seeked.Control();
    hr = pControl->Run();
    Check(SUCCEEDED(hr), "second run starts", hr);
    // Seek once data flows, while the graph runs.
    Check(WaitForSingleObject(pFirst->BytesEvent(), kRunTimeout) == WAIT_OBJECT_0, "data arrives");
    IMediaSeeking* pSeeking = seeked.Seeking();
    LONGLONG llStart = static_cast<LONGLONG>(seconds * 10000000.0);
    hr = pSeeking ? pSeeking->SetPositions(&llStart, AM_SEEKING_AbsolutePositioning, nullptr,
                                           AM_SEEKING_NoPositioning)
                  : E_NOINTERFACE;
    Check(SUCCEEDED(hr), "IMediaSeeking::SetPositions while running", hr);
    Release(pSeeking);
    hr = seeked.WaitForCompletion(kRunTimeout);
    Check(SUCCEEDED(hr), "seeked run completes", hr);
    pControl->Stop();
    pControl->Release();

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
        Check(tail.size() < all.size(), "the seek left out the start");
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

void PrintPins(CTestGraph& graph)
{
    for (OutputBranch& b : graph.Branches()) {
        std::printf("pin %s %llu %s\n", b.name.c_str(), static_cast<unsigned long long>(b.pSink->Bytes()),
                    b.pSink->Digest().c_str());
        Check(b.pSink->EndOfStreamCount() == 1, "one end of stream per pin");
    }
}

// The file through a pipe into the spooled source, the splitter and a sink per pin.
void Spooled(const char* pFile, bool bPes, bool bNamed)
{
    std::vector<BYTE> bytes = FileBytes(pFile);
    Check(!bytes.empty(), "the sample is read");
    SpooledInput input;
    HRESULT hr = input.Open(std::move(bytes), bNamed);
    Check(SUCCEEDED(hr), bNamed ? "the spooled source loads a named pipe by name" : "the spooled source loads a pipe's handle", hr);
    if (FAILED(hr))
        return;
    CTestGraph graph;
    hr = graph.BuildOn(input.pSource, bPes, FALSE);
    Check(SUCCEEDED(hr), "spooled source, splitter and sinks connected filter by filter", hr);
    Check(!graph.Branches().empty(), "the splitter offers output pins");
    if (FAILED(hr))
        return;
    hr = graph.RunToCompletion(kRunTimeout);
    Check(SUCCEEDED(hr), "run to EC_COMPLETE", hr);
    PrintPins(graph);
    graph.Close();
    input.pWriter->Join();
    Check(input.pWriter->WroteAll(), "the writer wrote every byte", HRESULT_FROM_WIN32(input.pWriter->Error()));
}

// The file through a pipe into a spooled source that may hold only 64 KiB in
// memory: the rest goes through its temporary file, and every byte comes back.
void SpooledSpill(const char* pFile, bool bPes)
{
    constexpr ULONGLONG kMemory = 64 * 1024;
    std::vector<BYTE> bytes = FileBytes(pFile);
    const std::size_t cbFile = bytes.size();
    Check(cbFile > 4 * kMemory, "the sample is longer than the memory bound");
    SpooledInput input;
    HRESULT hr = input.Open(std::move(bytes), false, SIZE_MAX, kMemory);
    Check(SUCCEEDED(hr), "the spooled source loads the pipe", hr);
    if (FAILED(hr))
        return;
    CTestGraph graph;
    hr = graph.BuildOn(input.pSource, bPes, FALSE);
    Check(SUCCEEDED(hr), "spooled source, splitter and sinks connected", hr);
    if (FAILED(hr))
        return;
    hr = graph.RunToCompletion(kRunTimeout);
    Check(SUCCEEDED(hr), "run to EC_COMPLETE", hr);
    PrintPins(graph);
    ULONGLONG cbPeak = 0;
    ULONGLONG cbSpilled = 0;
    hr = input.pSpooled->GetSpoolUse(&cbPeak, &cbSpilled);
    std::printf("%zu bytes, at most %llu in memory, %llu through the temporary file\n", cbFile,
                static_cast<unsigned long long>(cbPeak), static_cast<unsigned long long>(cbSpilled));
    Check(SUCCEEDED(hr) && cbPeak <= kMemory, "memory held within the bound", hr);
    Check(cbSpilled > 0 && cbSpilled + cbPeak >= cbFile, "the rest went through the temporary file");
}

// Standard input ("-"), which the script makes a pipe.
void SpooledStdin(bool bPes)
{
    IBaseFilter* pSource = nullptr;
    ISpooledSource* pSpooled = nullptr;
    HRESULT hr = CreateSpooledSource(&pSource, &pSpooled);
    IFileSourceFilter* pLoad = nullptr;
    if (SUCCEEDED(hr))
        hr = pSource->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&pLoad));
    if (SUCCEEDED(hr))
        hr = pLoad->Load(L"-", nullptr);
    Release(pLoad);
    Check(SUCCEEDED(hr), "the spooled source loads standard input as \"-\"", hr);
    if (SUCCEEDED(hr)) {
        CTestGraph graph;
        hr = graph.BuildOn(pSource, bPes, FALSE);
        Check(SUCCEEDED(hr), "spooled source, splitter and sinks connected filter by filter", hr);
        if (SUCCEEDED(hr)) {
            hr = graph.RunToCompletion(kRunTimeout);
            Check(SUCCEEDED(hr), "run to EC_COMPLETE", hr);
            PrintPins(graph);
        }
    }
    Release(pSpooled);
    Release(pSource);
}

// The splitter's verdict on a connected source: the connection's result and
// its output pins.
struct ProbeVerdict {
    HRESULT hrConnect = E_FAIL;
    std::size_t cPins = 0;
};

ProbeVerdict VerdictOf(CTestGraph& graph, HRESULT hrConnect)
{
    ProbeVerdict verdict;
    verdict.hrConnect = hrConnect;
    if (SUCCEEDED(hrConnect) && graph.Splitter()) {
        for (IPin* pPin : OutputPins(graph.Splitter())) {
            ++verdict.cPins;
            pPin->Release();
        }
    }
    return verdict;
}

// A pipe that closes before any stream: nothing at all, or bytes that hold
// none. The splitter answers as it answers the system's file source over a
// file of the same bytes: no output pin (a program then says "not an MPEG
// program or system stream", VFW_E_TYPE_NOT_ACCEPTED), the connection's
// result the same.
void SpooledEarlyClose(bool bJunk)
{
    std::vector<BYTE> bytes;
    if (bJunk) {
        const char line[] = "This is a text, not an MPEG program or system stream.\r\n";
        for (int i = 0; i < 2000; ++i)
            bytes.insert(bytes.end(), line, line + sizeof line - 1);
    }
    // The same bytes as a file, for the system's file source.
    WCHAR szFolder[MAX_PATH + 1];
    WCHAR szFile[MAX_PATH + 1];
    const bool bFile = GetTempPathW(MAX_PATH + 1, szFolder) != 0 && GetTempFileNameW(szFolder, L"msp", 0, szFile) != 0;
    if (bFile) {
        const HANDLE h = CreateFileW(szFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD cbWritten = 0;
        if (h != INVALID_HANDLE_VALUE) {
            if (!bytes.empty())
                WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &cbWritten, nullptr);
            CloseHandle(h);
        }
    }
    Check(bFile, "the bytes written to a file");
    ProbeVerdict fromFile;
    if (bFile) {
        CTestGraph graph;
        const HRESULT hr = graph.BuildSplitter(szFile);
        fromFile = VerdictOf(graph, hr);
        graph.Close();
        DeleteFileW(szFile);
    }

    SpooledInput input;
    HRESULT hr = input.Open(std::move(bytes), false);
    Check(SUCCEEDED(hr), "the spooled source loads a pipe that closes early", hr);
    if (FAILED(hr))
        return;
    LONGLONG llArrived = -1;
    BOOL bEnded = FALSE;
    input.pSpooled->GetProgress(&llArrived, &bEnded, nullptr);
    CTestGraph graph;
    hr = graph.BuildSplitterOn(input.pSource);
    const ProbeVerdict fromPipe = VerdictOf(graph, hr);
    graph.Close();
    std::printf("pipe: %lld bytes, connection 0x%08lX, %zu output pins; file: connection 0x%08lX, %zu output pins\n",
                static_cast<long long>(llArrived), static_cast<unsigned long>(fromPipe.hrConnect), fromPipe.cPins,
                static_cast<unsigned long>(fromFile.hrConnect), fromFile.cPins);
    Check(fromPipe.cPins == 0, "not an MPEG program or system stream: no output pin");
    Check(fromPipe.hrConnect == fromFile.hrConnect && fromPipe.cPins == fromFile.cPins,
          "the splitter answers the pipe as it answers a file of the same bytes");
}

// Opens the sample through a pipe (bNamed: a named one) whose writer stops
// three quarters in, well past the probe's reads, which come at connection.
bool OpenStallingPipe(const char* pFile, bool bNamed, SpooledInput* pInput, std::size_t* pcbStall)
{
    std::vector<BYTE> bytes = FileBytes(pFile);
    *pcbStall = bytes.size() / 4 * 3 / 16384 * 16384;
    Check(*pcbStall > 0, "the sample is long enough to stall in");
    if (*pcbStall == 0)
        return false;
    const HRESULT hr = pInput->Open(std::move(bytes), bNamed, *pcbStall);
    Check(SUCCEEDED(hr), "the spooled source loads the pipe", hr);
    return SUCCEEDED(hr);
}

// A pipe that stops part-way, while the graph runs, until the splitter has
// read everything written and waits; then the rest comes and the graph follows
// it to its end.
void SpooledStall(const char* pFile, bool bPes)
{
    SpooledInput input;
    std::size_t cbStall = 0;
    if (!OpenStallingPipe(pFile, true, &input, &cbStall))
        return;
    CTestGraph graph;
    HRESULT hr = graph.BuildOn(input.pSource, bPes, FALSE);
    Check(SUCCEEDED(hr), "spooled source, splitter and sinks connected", hr);
    if (FAILED(hr))
        return;
    IMediaControl* pControl = graph.Control();
    hr = pControl->Run();
    Check(SUCCEEDED(hr), "Run", hr);
    Check(WaitForSingleObject(input.pWriter->StalledEvent(), kRunTimeout) == WAIT_OBJECT_0, "the writer stalls");
    // The splitter reads on until it has everything written, then waits.
    LONGLONG llArrived = 0;
    BOOL bEnded = TRUE;
    BOOL bWaiting = FALSE;
    const DWORD dwStart = GetTickCount();
    while (SUCCEEDED(input.pSpooled->GetProgress(&llArrived, &bEnded, &bWaiting)) &&
           !(bWaiting && llArrived == static_cast<LONGLONG>(cbStall)) && GetTickCount() - dwStart < kRunTimeout)
        Sleep(1);
    std::printf("stalled at %lld bytes, reader waiting %d, ended %d\n", static_cast<long long>(llArrived), bWaiting,
                bEnded);
    Check(bWaiting && !bEnded && llArrived == static_cast<LONGLONG>(cbStall),
          "the splitter waits on the silent pipe, which is not taken for its end");
    ULONGLONG cbDelivered = 0;
    for (OutputBranch& b : graph.Branches())
        cbDelivered += b.pSink->Bytes();
    Check(cbDelivered > 0, "samples were delivered before the stall");
    Check(FAILED(graph.WaitForCompletion(0)), "the graph has not completed during the stall");
    input.pWriter->Resume();
    hr = graph.WaitForCompletion(kRunTimeout);
    Check(SUCCEEDED(hr), "the resumed pipe is followed to EC_COMPLETE", hr);
    pControl->Stop();
    pControl->Release();
    PrintPins(graph);
}

// The graph and the source go while the pipe is silent and the splitter waits
// on it: the source's reading stops, and the writer sees its reader gone.
void SpooledRelease(const char* pFile)
{
    SpooledInput input;
    std::size_t cbStall = 0;
    if (!OpenStallingPipe(pFile, false, &input, &cbStall))
        return;
    {
        CTestGraph graph;
        HRESULT hr = graph.BuildOn(input.pSource, false, FALSE);
        Check(SUCCEEDED(hr), "spooled source, splitter and sinks connected", hr);
        if (FAILED(hr))
            return;
        IMediaControl* pControl = graph.Control();
        hr = pControl->Run();
        Check(SUCCEEDED(hr), "Run", hr);
        Release(pControl);
        Check(WaitForSingleObject(input.pWriter->StalledEvent(), kRunTimeout) == WAIT_OBJECT_0, "the writer stalls");
        BOOL bWaiting = FALSE;
        const DWORD dwStart = GetTickCount();
        while (SUCCEEDED(input.pSpooled->GetProgress(nullptr, nullptr, &bWaiting)) && !bWaiting &&
               GetTickCount() - dwStart < kRunTimeout)
            Sleep(1);
        Check(bWaiting != FALSE, "the splitter waits on the silent pipe");
        graph.ReleaseGraph();
        graph.Close();
    }
    // The last references: the source stops its reading here.
    Release(input.pSpooled);
    Release(input.pSource);
    Check(true, "the graph and the source released while the pipe is silent");
    input.pWriter->Resume();
    input.pWriter->Join();
    std::printf("the writer after the release: error %lu\n", input.pWriter->Error());
    Check(!input.pWriter->WroteAll(), "the writer sees the pipe's reader gone");
}

void Unregistered()
{
    IBaseFilter* pFilter = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_MpegSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                        reinterpret_cast<void**>(&pFilter));
    Release(pFilter);
    std::printf("CoCreateInstance 0x%08lX\n", static_cast<unsigned long>(hr));
    Check(hr == REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG once unregistered", hr);
    const HRESULT hrSource = CoCreateInstance(CLSID_SpooledSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                              reinterpret_cast<void**>(&pFilter));
    Release(pFilter);
    std::printf("CoCreateInstance of the spooled source 0x%08lX\n", static_cast<unsigned long>(hrSource));
    Check(hrSource == REGDB_E_CLASSNOTREG, "the spooled source: REGDB_E_CLASSNOTREG once unregistered", hrSource);
}

}  // namespace

int main(int argc, char** argv)
{
    SetUnhandledExceptionFilter(OnUnhandledException);
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        std::printf("FAILED: CoInitializeEx\n");
        return 2;
    }
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "streams" && argc == 4)
        Streams(argv[2], std::strcmp(argv[3], "pes") == 0);
    else if (command == "seek" && argc == 4)
        Seek(argv[2], std::atof(argv[3]), false);
    else if (command == "spooled-seek" && argc == 4)
        Seek(argv[2], std::atof(argv[3]), true);
    else if (command == "cycles" && argc == 3)
        Cycles(argv[2]);
    else if (command == "decode" && argc >= 5 && (std::strcmp(argv[3], "audio") == 0 || argc == 6))
        Decode(argv[2], std::strcmp(argv[3], "video") == 0, std::atoll(argv[4]), argc == 6 ? argv[5] : "");
    else if (command == "spooled" && argc == 5)
        Spooled(argv[2], std::strcmp(argv[3], "pes") == 0, std::strcmp(argv[4], "named") == 0);
    else if (command == "spooled-spill" && argc == 4)
        SpooledSpill(argv[2], std::strcmp(argv[3], "pes") == 0);
    else if (command == "spooled-stdin" && argc == 3)
        SpooledStdin(std::strcmp(argv[2], "pes") == 0);
    else if (command == "spooled-early" && argc == 3)
        SpooledEarlyClose(std::strcmp(argv[2], "junk") == 0);
    else if (command == "spooled-stall" && argc == 4)
        SpooledStall(argv[2], std::strcmp(argv[3], "pes") == 0);
    else if (command == "spooled-release" && argc == 3)
        SpooledRelease(argv[2]);
    else if (command == "unregistered")
        Unregistered();
    else {
        std::printf("usage: WineGraphTest streams FILE payload|pes | seek FILE SECONDS | spooled-seek FILE SECONDS |\n"
                    "       cycles FILE |\n"
                    "       decode FILE audio SAMPLE_FRAMES | decode FILE video PICTURES WxH |\n"
                    "       spooled FILE payload|pes anonymous|named | spooled-stdin payload|pes |\n"
                    "       spooled-early empty|junk | spooled-stall FILE payload|pes | spooled-release FILE |\n"
                    "       spooled-spill FILE payload|pes |\n"
                    "       unregistered\n");
        CoUninitialize();
        return 2;
    }
    CoUninitialize();
    if (!g_skipped.empty() && g_failed == 0) {
        std::printf("skipped: %s\n", g_skipped.c_str());
        return 0;
    }
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
