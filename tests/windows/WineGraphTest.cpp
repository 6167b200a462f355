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
//   WineGraphTest unregistered               creating the splitter fails as unregistered
// The exit status is 0 only when every check passed.
#include <windows.h>

#include <dshow.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "CDigestSink.h"
#include "filter/MpegSplitterSetup.h"

namespace {

int g_passed = 0;
int g_failed = 0;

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
    ExitProcess(3);
}

template <typename T>
void Release(T*& p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

IPin* FirstPin(IBaseFilter* pFilter, PIN_DIRECTION dir)
{
    IEnumPins* pEnum = nullptr;
    if (FAILED(pFilter->EnumPins(&pEnum)))
        return nullptr;
    IPin* pPin = nullptr;
    IPin* pFound = nullptr;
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
        if (!found && isPes == bPes) {
            *pChosen = *pmt;
            found = true;
        } else if (!found && !haveFirst) {
            *pChosen = *pmt;
        }
        haveFirst = true;
        DeleteMediaType(pmt);
    }
    pEnum->Release();
    return found || haveFirst;
}

struct OutputBranch {
    std::string name;
    CDigestSink* pSink = nullptr;
};

// Source, splitter and one sink per output pin, each connected directly.
class CTestGraph {
public:
    ~CTestGraph() { Close(); }

    HRESULT Build(const wchar_t* pFile, bool bPes, bool bKeepBytes)
    {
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
        hr = pOut && pIn ? m_pGraph->ConnectDirect(pOut, pIn, nullptr) : E_FAIL;
        Release(pOut);
        Release(pIn);
        if (FAILED(hr)) {
            std::printf("source to splitter: 0x%08lX\n", static_cast<unsigned long>(hr));
            return hr;
        }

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
        hr = pEvent->WaitForCompletion(static_cast<long>(dwTimeout), &code);
        pEvent->Release();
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

    void Close()
    {
        if (m_pGraph) {
            IMediaControl* pControl = Control();
            if (pControl) {
                pControl->Stop();
                pControl->Release();
            }
        }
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
    IGraphBuilder* m_pGraph = nullptr;
    IBaseFilter* m_pSource = nullptr;
    IBaseFilter* m_pSplitter = nullptr;
    std::vector<OutputBranch> m_branches;
};

constexpr DWORD kRunTimeout = 60000;

std::wstring Wide(const char* text)
{
    std::wstring out;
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
    Check(!graph.Branches().empty(), "the splitter offers output pins");
    if (FAILED(hr))
        return;
    hr = graph.RunToCompletion(kRunTimeout);
    Check(SUCCEEDED(hr), "run to EC_COMPLETE", hr);
    for (OutputBranch& b : graph.Branches()) {
        std::printf("pin %s %llu %s\n", b.name.c_str(), static_cast<unsigned long long>(b.pSink->Bytes()),
                    b.pSink->Digest().c_str());
        Check(b.pSink->EndOfStreamCount() == 1, "one end of stream per pin");
    }
}

bool EndsWith(const std::vector<BYTE>& full, const std::vector<BYTE>& tail)
{
    return tail.size() <= full.size() &&
           std::memcmp(full.data() + (full.size() - tail.size()), tail.data(), tail.size()) == 0;
}

void Seek(const char* pFile, double seconds)
{
    const std::wstring file = Wide(pFile);
    CTestGraph full;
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
    }
}

void Cycles(const char* pFile)
{
    const std::wstring file = Wide(pFile);
    {
        CTestGraph graph;
        HRESULT hr = graph.Build(file.c_str(), false, FALSE);
        Check(SUCCEEDED(hr), "graph built", hr);
        if (FAILED(hr))
            return;
        IMediaControl* pControl = graph.Control();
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
        Release(pControl);
        // The graph goes while running; releasing it stops the filters.
        graph.ReleaseGraph();
        graph.Close();
        Check(true, "graph released while running ends");
    }
}

void Unregistered()
{
    IBaseFilter* pFilter = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_MpegSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                        reinterpret_cast<void**>(&pFilter));
    Release(pFilter);
    std::printf("CoCreateInstance 0x%08lX\n", static_cast<unsigned long>(hr));
    Check(hr == REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG once unregistered", hr);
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
        Seek(argv[2], std::atof(argv[3]));
    else if (command == "cycles" && argc == 3)
        Cycles(argv[2]);
    else if (command == "unregistered")
        Unregistered();
    else {
        std::printf("usage: WineGraphTest streams FILE payload|pes | seek FILE SECONDS | cycles FILE | unregistered\n");
        CoUninitialize();
        return 2;
    }
    CoUninitialize();
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
