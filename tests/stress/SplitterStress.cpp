// mpegsplit_stress: the splitter in a whole graph (file source → splitter → one
// checking sink per output pin) under the treatment a player and a careless
// application give it, with every delivered byte checked against the stream.
//
//   seeks          seeks to random times while running
//   cycles         Stop, Pause and Run in random order while streaming
//   reconnects     the input disconnected and connected again, each time run
//   slow-sink      a sink that takes its time over every sample
//   failing-sink   a sink that refuses the stream part way through
//   growing        a file that grows, in bursts with pauses, while it is read
//   released       the splitter released while it runs
//
// The reference is a plain run of the same file: each pin's samples in order.
// A sink checks every sample against it: within one stretch of streaming (no
// flush, stop or new segment in between) the samples must be consecutive
// samples of the reference, byte for byte; the first sample of a stretch may
// be any reference sample (a seek or a stop lands on a packet boundary).
//
// Usage: mpegsplit_stress [--scale F] [--only NAME] [FILE]
//   --scale F  multiplies every repetition count (at least one of each); a CI
//              smoke runs with a small F
//   FILE       a program or system stream (the DVD sample by default)
// Exit status 0 when every scenario held, 1 otherwise; one line per scenario.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "filter/CMpegSplitter.h"
#include "host/CFileSource.h"
#include "host/CFilterGraph.h"
#include "host/CSinkFilter.h"
#include "input/CSplitterInputPin.h"
#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CBaseInputPin.h"
#include "common/FaultyFileSource.h"
#include "common/RecordingFilter.h"
#include "winapi/Registry.h"

namespace {

using Bytes = std::vector<BYTE>;
using Clock = std::chrono::steady_clock;

// Far longer than a run of the sample takes even under a sanitizer.
constexpr DWORD kRunTimeoutMs = 300000;

std::atomic<int> g_cFailures{0};
std::mutex g_mutexReport;

void Fail(const std::string& what)
{
    std::lock_guard<std::mutex> lock(g_mutexReport);
    if (g_cFailures++ < 20)
        std::fprintf(stderr, "  FAILED: %s\n", what.c_str());
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// One pin's samples in a plain run, and where each sample's bytes lie.
struct ReferenceStream {
    Bytes bytes;
    std::vector<std::size_t> offsets;  // of every sample in bytes, plus the end
    std::unordered_multimap<std::size_t, std::size_t> bySize;  // sample size → index

    std::size_t Count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    bool Equals(std::size_t i, const BYTE* p, std::size_t cb) const
    {
        return i < Count() && offsets[i + 1] - offsets[i] == cb &&
               std::memcmp(bytes.data() + offsets[i], p, cb) == 0;
    }
};
using Reference = std::map<std::wstring, ReferenceStream>;

// What a checking sink does besides checking.
struct SinkBehaviour {
    std::chrono::microseconds perSample{0};  // slow sink: time taken over each sample
    long iFailAt = -1;                       // failing sink: this sample (counted from 0) is refused
};

class CCheckingSink;

class CCheckingSinkPin final : public testkit::CRecordingPin {
public:
    CCheckingSinkPin(CCheckingSink* pSink, CCritSec* pLock, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override { return pmt ? S_OK : E_POINTER; }
    HRESULT Active() override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

protected:
    HRESULT OnSample(IMediaSample* pSample) override;

private:
    CCheckingSink* m_pSink;
};

// A renderer that checks every sample against the reference stream of its pin
// as it arrives. End of stream is posted as EC_COMPLETE; a refused sample as
// EC_ERRORABORT. Its counters are read by the control thread between runs.
class CCheckingSink final : public testkit::CRecordingFilter {
public:
    CCheckingSink(const ReferenceStream* pReference, std::string name, SinkBehaviour behaviour)
        : m_pReference(pReference), m_name(std::move(name)), m_behaviour(behaviour)
    {
        HRESULT hr = S_OK;
        m_pPin = new CCheckingSinkPin(this, Lock(), &hr);
        AdoptPin(m_pPin);
    }
    ~CCheckingSink() override { m_pPin->Disconnect(); }

    CCheckingSinkPin* Pin() const { return m_pPin; }

    // A stretch of streaming ends: the next sample may start anywhere.
    void Boundary()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_candidates.clear();
        m_bStretchStarted = false;
    }
    HRESULT OnReceive(IMediaSample* pSample)
    {
        if (m_behaviour.perSample.count() > 0)
            std::this_thread::sleep_for(m_behaviour.perSample);
        BYTE* p = nullptr;
        pSample->GetPointer(&p);
        const std::size_t cb = static_cast<std::size_t>(pSample->GetActualDataLength());
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_behaviour.iFailAt >= 0 && m_cSamples >= m_behaviour.iFailAt) {
            ++m_cRefused;
            if (!m_bErrorPosted) {
                m_bErrorPosted = true;
                NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
            }
            return E_FAIL;
        }
        ++m_cSamples;
        m_cbBytes += cb;
        Check(p, cb);
        return S_OK;
    }
    void OnEndOfStream()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_cEndOfStream;
        NotifyEvent(EC_COMPLETE, S_OK, 0);
    }

    long Samples()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cSamples;
    }
    unsigned long long BytesChecked()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cbBytes;
    }
    long EndOfStreamCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cEndOfStream;
    }
    long Refused()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cRefused;
    }

private:
    // Under m_mutex. The candidates are the reference indices this sample may
    // be; each must be followed by the next one.
    void Check(const BYTE* p, std::size_t cb)
    {
        std::vector<std::size_t> next;
        if (!m_bStretchStarted) {
            auto [first, last] = m_pReference->bySize.equal_range(cb);
            for (auto it = first; it != last; ++it)
                if (m_pReference->Equals(it->second, p, cb))
                    next.push_back(it->second);
            m_bStretchStarted = true;
        } else {
            for (std::size_t i : m_candidates)
                if (m_pReference->Equals(i + 1, p, cb))
                    next.push_back(i + 1);
        }
        if (next.empty()) {
            Fail(m_name + ": sample " + std::to_string(m_cSamples) + " of " + std::to_string(cb) +
                 " bytes is not the stream's next sample");
            m_bStretchStarted = false;  // look for it anywhere from here on
        }
        m_candidates.swap(next);
    }

    CCheckingSinkPin* m_pPin = nullptr;
    const ReferenceStream* m_pReference;
    std::string m_name;
    SinkBehaviour m_behaviour;

    std::mutex m_mutex;
    std::vector<std::size_t> m_candidates;
    bool m_bStretchStarted = false;
    bool m_bErrorPosted = false;
    long m_cSamples = 0;
    unsigned long long m_cbBytes = 0;
    long m_cEndOfStream = 0;
    long m_cRefused = 0;
};

// The events are not kept: a run at full scale delivers millions of samples.
CCheckingSinkPin::CCheckingSinkPin(CCheckingSink* pSink, CCritSec* pLock, HRESULT* phr)
    : testkit::CRecordingPin(pSink, pLock, phr, "Input", nullptr, {.bRecord = false}), m_pSink(pSink)
{
}

HRESULT CCheckingSinkPin::Active()
{
    m_pSink->Boundary();
    return CRecordingPin::Active();
}

HRESULT CCheckingSinkPin::EndOfStream()
{
    if (IsStopped())
        return VFW_E_WRONG_STATE;
    if (IsFlushing())
        return S_FALSE;
    m_pSink->OnEndOfStream();
    return CRecordingPin::EndOfStream();
}

HRESULT CCheckingSinkPin::BeginFlush()
{
    CRecordingPin::BeginFlush();
    m_pSink->Boundary();
    return S_OK;
}

HRESULT CCheckingSinkPin::EndFlush()
{
    m_pSink->Boundary();
    return CRecordingPin::EndFlush();
}

HRESULT CCheckingSinkPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    m_pSink->Boundary();
    return CRecordingPin::NewSegment(tStart, tStop, dRate);
}

HRESULT CCheckingSinkPin::OnSample(IMediaSample* pSample)
{
    return m_pSink->OnReceive(pSample);
}

// File source → MPEG splitter → one checking sink per output pin, in a graph.
class CStressGraph {
public:
    CStressGraph(const Reference& reference, SinkBehaviour behaviour, CFileSource* pSource = nullptr)
        : m_reference(reference), m_behaviour(behaviour), m_pSource(pSource)
    {
        HRESULT hr = S_OK;
        m_pGraph = new CFilterGraph(&hr);
        if (!m_pSource)
            m_pSource = new CFileSource(L"Source", &hr);
        m_pSplitter = static_cast<CMpegSplitter*>(CMpegSplitter::CreateInstance(nullptr, &hr));
        m_pSplitter->NonDelegatingAddRef();
    }
    ~CStressGraph()
    {
        m_pGraph->Stop();
        m_pGraph->Release();
        for (CCheckingSink* pSink : m_sinks)
            pSink->Release();
        if (m_pSplitter)
            m_pSplitter->NonDelegatingRelease();
        m_pSource->Release();
    }
    CStressGraph(const CStressGraph&) = delete;
    CStressGraph& operator=(const CStressGraph&) = delete;

    bool Open(const std::string& path)
    {
        if (m_pSource->Load(path.c_str()) != S_OK || m_pGraph->AddFilter(m_pSource, L"Source") != S_OK ||
            m_pGraph->AddFilter(m_pSplitter, L"Splitter") != S_OK || !ConnectInput()) {
            Fail("cannot build the graph over " + path);
            return false;
        }
        for (int i = 1; i < m_pSplitter->GetPinCount(); ++i) {
            CBasePin* pPin = m_pSplitter->GetPin(i);
            const std::wstring name = pPin->Name();
            auto it = m_reference.find(name);
            if (it == m_reference.end()) {
                Fail("no reference for pin " + Narrow(name));
                return false;
            }
            // The failing behaviour is the first sink's alone.
            SinkBehaviour behaviour = m_behaviour;
            if (i > 1)
                behaviour.iFailAt = -1;
            auto* pSink = new CCheckingSink(&it->second, Narrow(name), behaviour);
            m_sinks.push_back(pSink);
            m_pGraph->AddFilter(pSink, nullptr);
            if (FAILED(m_pGraph->ConnectDirect(pPin, pSink->Pin(), nullptr))) {
                Fail("cannot connect pin " + Narrow(name));
                return false;
            }
        }
        return true;
    }
    bool ConnectInput()
    {
        return SUCCEEDED(m_pGraph->ConnectDirect(m_pSource->OutputPin(), m_pSplitter->InputPin(), nullptr));
    }
    // Disconnects the input (which removes the output pins and their sinks'
    // connections) and builds it all again.
    bool Reconnect()
    {
        if (m_pGraph->Disconnect(m_pSource->OutputPin()) != S_OK ||
            m_pGraph->Disconnect(m_pSplitter->InputPin()) != S_OK) {
            Fail("cannot disconnect the input");
            return false;
        }
        for (CCheckingSink* pSink : m_sinks)
            m_pGraph->RemoveFilter(pSink);
        for (CCheckingSink* pSink : m_sinks)
            pSink->Release();
        m_sinks.clear();
        if (!ConnectInput()) {
            Fail("cannot connect the input again");
            return false;
        }
        for (int i = 1; i < m_pSplitter->GetPinCount(); ++i) {
            CBasePin* pPin = m_pSplitter->GetPin(i);
            auto* pSink = new CCheckingSink(&m_reference.at(pPin->Name()), Narrow(pPin->Name()), m_behaviour);
            m_sinks.push_back(pSink);
            m_pGraph->AddFilter(pSink, nullptr);
            if (FAILED(m_pGraph->ConnectDirect(pPin, pSink->Pin(), nullptr))) {
                Fail("cannot connect a pin again");
                return false;
            }
        }
        return true;
    }

    // Forgets the events so far: the next WaitForEnd waits for a new one.
    void DrainEvents()
    {
        LONG lCode = 0;
        while (m_pGraph->WaitForCompletion(0, &lCode) == S_OK) {
        }
    }
    // The stream's duration as the first pin reports it.
    REFERENCE_TIME Duration()
    {
        IMediaSeeking* pSeeking = nullptr;
        REFERENCE_TIME rt = 0;
        if (SUCCEEDED(m_pSplitter->GetPin(1)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking)))) {
            pSeeking->GetDuration(&rt);
            pSeeking->Release();
        }
        return rt;
    }
    // Waits for the end of the run; the event that ended it, or 0.
    LONG WaitForEnd()
    {
        LONG lCode = 0;
        if (m_pGraph->WaitForCompletion(kRunTimeoutMs, &lCode) != S_OK) {
            Fail("the run did not end");
            return 0;
        }
        return lCode;
    }
    HRESULT Seek(REFERENCE_TIME rt)
    {
        IMediaSeeking* pSeeking = nullptr;
        HRESULT hr = m_pSplitter->GetPin(1)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking));
        if (FAILED(hr))
            return hr;
        hr = pSeeking->SetPositions(&rt, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
        pSeeking->Release();
        return hr;
    }
    void ForEachSinkBoundary()
    {
        for (CCheckingSink* pSink : m_sinks)
            pSink->Boundary();
    }
    unsigned long long BytesChecked()
    {
        unsigned long long cb = 0;
        for (CCheckingSink* pSink : m_sinks)
            cb += pSink->BytesChecked();
        return cb;
    }

    CFilterGraph* Graph() const { return m_pGraph; }
    const std::vector<CCheckingSink*>& Sinks() const { return m_sinks; }

private:
    const Reference& m_reference;
    SinkBehaviour m_behaviour;
    CFilterGraph* m_pGraph = nullptr;
    CFileSource* m_pSource = nullptr;
    CMpegSplitter* m_pSplitter = nullptr;
    std::vector<CCheckingSink*> m_sinks;
};

// The reference: every pin's samples of a plain run, kept whole by the host's
// sink with a record of where each sample starts.
bool MakeReference(const std::string& path, Reference* pReference)
{
    HRESULT hr = S_OK;
    CFilterGraph* pGraph = new CFilterGraph(&hr);
    CFileSource* pSource = new CFileSource(L"Source", &hr);
    auto* pSplitter = static_cast<CMpegSplitter*>(CMpegSplitter::CreateInstance(nullptr, &hr));
    pSplitter->NonDelegatingAddRef();
    std::vector<std::pair<std::wstring, CSinkFilter*>> sinks;
    bool bOk = pSource->Load(path.c_str()) == S_OK && pGraph->AddFilter(pSource, L"Source") == S_OK &&
               pGraph->AddFilter(pSplitter, L"Splitter") == S_OK &&
               SUCCEEDED(pGraph->ConnectDirect(pSource->OutputPin(), pSplitter->InputPin(), nullptr));
    for (int i = 1; bOk && i < pSplitter->GetPinCount(); ++i) {
        auto* pSink = new CSinkFilter(L"Reference", &hr);
        pSink->KeepBytes(TRUE);
        sinks.emplace_back(pSplitter->GetPin(i)->Name(), pSink);
        pGraph->AddFilter(pSink, nullptr);
        bOk = SUCCEEDED(pGraph->ConnectDirect(pSplitter->GetPin(i), pSink->InputPin(), nullptr));
    }
    LONG lCode = 0;
    bOk = bOk && !sinks.empty() && pGraph->Run() == S_OK && pGraph->WaitForCompletion(kRunTimeoutMs, &lCode) == S_OK &&
          lCode == EC_COMPLETE;
    pGraph->Stop();
    for (auto& [name, pSink] : sinks) {
        ReferenceStream& s = (*pReference)[name];
        s.bytes = pSink->Bytes();
        for (const SinkRecord& r : pSink->Records())
            if (r.kind == SinkRecord::Sample)
                s.offsets.push_back(static_cast<std::size_t>(r.llOffset));
        if (!s.offsets.empty())
            s.offsets.push_back(s.bytes.size());
        for (std::size_t i = 0; i < s.Count(); ++i)
            s.bySize.emplace(s.offsets[i + 1] - s.offsets[i], i);
    }
    pGraph->Release();
    for (auto& [name, pSink] : sinks)
        pSink->Release();
    pSplitter->NonDelegatingRelease();
    pSource->Release();
    return bOk;
}

unsigned long long ReferenceBytes(const Reference& reference)
{
    unsigned long long cb = 0;
    for (const auto& [name, s] : reference)
        cb += s.bytes.size();
    return cb;
}

// The scenarios. Each returns the bytes its sinks checked.
struct Context {
    std::string path;
    Reference reference;
    double dScale = 1.0;
    std::mt19937 rng{12};

    int Count(int n) const { return std::max(1, static_cast<int>(std::lround(n * dScale))); }
};

// A whole run after a scenario's treatment: everything from the start again.
void RunWholeAgain(CStressGraph& g, const Context& c)
{
    g.Graph()->Stop();
    for (CCheckingSink* pSink : g.Sinks())
        pSink->Boundary();
    const std::vector<long> before = [&] {
        std::vector<long> v;
        for (CCheckingSink* pSink : g.Sinks())
            v.push_back(pSink->Samples());
        return v;
    }();
    g.Seek(0);
    g.DrainEvents();
    if (g.Graph()->Run() != S_OK || g.WaitForEnd() != EC_COMPLETE)
        Fail("the run from the start did not complete");
    g.Graph()->Stop();
    for (std::size_t i = 0; i < g.Sinks().size(); ++i) {
        CCheckingSink* pSink = g.Sinks()[i];
        (void)c;
        if (pSink->Samples() - before[i] <= 0)
            Fail("a run from the start delivered nothing");
    }
}

unsigned long long Seeks(Context& c)
{
    CStressGraph g(c.reference, {});
    if (!g.Open(c.path))
        return 0;
    if (g.Graph()->Run() != S_OK)
        Fail("Run failed");
    const int n = c.Count(1000);
    // Anywhere in the stream, a little past its end now and then.
    const REFERENCE_TIME rtRange = std::max<REFERENCE_TIME>(g.Duration() * 11 / 10, UNITS);
    for (int i = 0; i < n; ++i) {
        const REFERENCE_TIME rt = static_cast<REFERENCE_TIME>(c.rng() % 1000) * (rtRange / 1000);
        if (FAILED(g.Seek(rt)))
            Fail("seek " + std::to_string(i) + " failed");
        if (c.rng() % 4 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(c.rng() % 2000));
    }
    RunWholeAgain(g, c);
    return g.BytesChecked();
}

unsigned long long Cycles(Context& c)
{
    CStressGraph g(c.reference, {});
    if (!g.Open(c.path))
        return 0;
    const int n = c.Count(300);
    for (int i = 0; i < n; ++i) {
        HRESULT hr = S_OK;
        switch (c.rng() % 3) {
        case 0:
            hr = g.Graph()->Stop();
            break;
        case 1:
            hr = g.Graph()->Pause();
            break;
        default:
            hr = g.Graph()->Run();
            break;
        }
        if (FAILED(hr))
            Fail("state change " + std::to_string(i) + " failed");
        if (c.rng() % 8 == 0)  // now and then from the start, so data keeps flowing
            g.Seek(0);
        std::this_thread::sleep_for(std::chrono::microseconds(c.rng() % 3000));
    }
    RunWholeAgain(g, c);
    return g.BytesChecked();
}

unsigned long long Reconnects(Context& c)
{
    CStressGraph g(c.reference, {});
    if (!g.Open(c.path))
        return 0;
    unsigned long long cb = 0;
    const int n = c.Count(100);
    for (int i = 0; i < n; ++i) {
        if (g.Graph()->Run() != S_OK)
            Fail("Run failed");
        std::this_thread::sleep_for(std::chrono::microseconds(c.rng() % 5000));
        g.Graph()->Stop();
        cb += g.BytesChecked();
        if (!g.Reconnect())
            return cb;
    }
    RunWholeAgain(g, c);
    return cb + g.BytesChecked();
}

unsigned long long SlowSink(Context& c)
{
    CStressGraph g(c.reference, {.perSample = std::chrono::microseconds(1000)});
    if (!g.Open(c.path))
        return 0;
    // A stretch of the stream, then the rest from the middle, at the sink's pace.
    if (g.Graph()->Run() != S_OK)
        Fail("Run failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(200 * c.dScale) + 10));
    g.Seek(static_cast<REFERENCE_TIME>(5) * UNITS);
    if (g.WaitForEnd() != EC_COMPLETE)
        Fail("the slow run did not complete");
    g.Graph()->Stop();
    return g.BytesChecked();
}

unsigned long long FailingSink(Context& c)
{
    CStressGraph g(c.reference, {.iFailAt = 40});
    if (!g.Open(c.path))
        return 0;
    if (g.Graph()->Run() != S_OK)
        Fail("Run failed");
    // The first sink refuses its 41st sample: the graph hears of it; the other
    // pins' streams go on unharmed.
    if (g.WaitForEnd() != EC_ERRORABORT)
        Fail("a sink's refusal did not reach the graph");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g.Graph()->Stop();
    if (g.Sinks().empty() || g.Sinks()[0]->Refused() == 0)
        Fail("the failing sink refused nothing");
    return g.BytesChecked();
}

unsigned long long Growing(Context& c)
{
    std::ifstream in(c.path, std::ios::binary);
    const Bytes whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("mpegsplit-stress-growing-" + std::to_string(getpid()) + ".mpg"))
                                 .string();
    const std::size_t cbFirst = std::min<std::size_t>(whole.size(), 65536);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(cbFirst));
    }
    // A file still being written: its final size is reported from the start,
    // and a read past what is there waits until the writer has written it.
    auto* pSource = new testkit::CFaultyFileSource();
    pSource->Grow(static_cast<LONGLONG>(whole.size()), static_cast<LONGLONG>(cbFirst));
    unsigned long long cb = 0;
    {
        CStressGraph g(c.reference, {}, pSource);
        // The probe at connection reads on past the first part: the writer is
        // under way before the graph is built.
        std::thread writer([&] {
                std::mt19937 rng(3);
                std::ofstream out(path, std::ios::binary | std::ios::app);
                for (std::size_t at = cbFirst; at < whole.size();) {
                    const std::size_t n = std::min<std::size_t>(whole.size() - at, 1 + rng() % 100000);
                    out.write(reinterpret_cast<const char*>(whole.data() + at), static_cast<std::streamsize>(n));
                    out.flush();
                    at += n;
                    pSource->Written(static_cast<LONGLONG>(at));
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
                }
            });
        if (g.Open(path)) {
            if (g.Graph()->Run() != S_OK)
                Fail("Run failed");
            if (g.WaitForEnd() != EC_COMPLETE)
                Fail("the growing file's run did not complete");
            g.Graph()->Stop();
            cb = g.BytesChecked();
            if (cb != ReferenceBytes(c.reference))
                Fail("the growing file delivered " + std::to_string(cb) + " bytes, not " +
                     std::to_string(ReferenceBytes(c.reference)));
        }
        writer.join();
    }
    std::filesystem::remove(path);
    return cb;
}

// Without a graph, as an application that connects filters itself does: the
// sinks stop, and the splitter, paused with its reader thread and queues
// running, loses its last reference.
unsigned long long Released(Context& c)
{
    unsigned long long cb = 0;
    const int n = c.Count(50);
    for (int i = 0; i < n; ++i) {
        HRESULT hr = S_OK;
        auto* pSource = new CFileSource(L"Source", &hr);
        auto* pSplitter = static_cast<CMpegSplitter*>(CMpegSplitter::CreateInstance(nullptr, &hr));
        pSplitter->NonDelegatingAddRef();
        std::vector<CCheckingSink*> sinks;
        if (pSource->Load(c.path.c_str()) != S_OK ||
            FAILED(pSource->OutputPin()->Connect(pSplitter->InputPin(), nullptr))) {
            Fail("cannot connect the splitter");
        } else {
            for (int iPin = 1; iPin < pSplitter->GetPinCount(); ++iPin) {
                CBasePin* pPin = pSplitter->GetPin(iPin);
                auto* pSink = new CCheckingSink(&c.reference.at(pPin->Name()), Narrow(pPin->Name()), {});
                sinks.push_back(pSink);
                if (FAILED(pPin->Connect(pSink->Pin(), nullptr)))
                    Fail("cannot connect a sink");
                pSink->Pause();
            }
            pSplitter->Pause();
            std::this_thread::sleep_for(std::chrono::microseconds(c.rng() % 5000));
            for (CCheckingSink* pSink : sinks)
                pSink->Stop();
        }
        pSplitter->NonDelegatingRelease();
        for (CCheckingSink* pSink : sinks) {
            cb += pSink->BytesChecked();
            if (pSink->Pin()->IsConnected())
                Fail("a sink is still connected to a released splitter");
            pSink->Release();
        }
        pSource->Release();
    }
    return cb;
}

struct Scenario {
    const char* name;
    unsigned long long (*run)(Context&);
};

const Scenario kScenarios[] = {
    {"seeks", Seeks},          {"cycles", Cycles},           {"reconnects", Reconnects}, {"slow-sink", SlowSink},
    {"failing-sink", FailingSink}, {"growing", Growing}, {"released", Released},
};

// The probe and the graph read their tuning from a registry file of their own.
void UseOwnRegistry()
{
    static const std::string s_path =
        (std::filesystem::temp_directory_path() / ("mpegsplit-stress-" + std::to_string(getpid()) + ".reg")).string();
    setenv("MPEGSPLIT_REGISTRY", s_path.c_str(), 1);
    std::atexit([] {
        std::filesystem::remove(s_path);
        std::filesystem::remove(s_path + ".lock");
    });
}

}  // namespace

int main(int argc, char** argv)
{
    Context c;
    c.path = MPEGSPLIT_STRESS_DEFAULT_FILE;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--scale" && i + 1 < argc) {
            c.dScale = std::atof(argv[++i]);
            if (!(c.dScale > 0)) {
                std::fprintf(stderr, "mpegsplit_stress: --scale needs a positive number\n");
                return 2;
            }
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (!arg.empty() && arg[0] != '-') {
            c.path = arg;
        } else {
            std::fprintf(stderr, "usage: mpegsplit_stress [--scale F] [--only NAME] [FILE]\n");
            return 2;
        }
    }
    UseOwnRegistry();
    if (!MakeReference(c.path, &c.reference) || c.reference.empty()) {
        std::fprintf(stderr, "mpegsplit_stress: no plain run of %s to compare with\n", c.path.c_str());
        return 1;
    }
    std::printf("%s: %zu pins, %llu bytes per plain run, scale %g\n", c.path.c_str(), c.reference.size(),
                ReferenceBytes(c.reference), c.dScale);
    for (const Scenario& s : kScenarios) {
        if (!only.empty() && only != s.name)
            continue;
        const int cBefore = g_cFailures.load();
        const Clock::time_point start = Clock::now();
        const unsigned long long cb = s.run(c);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%-13s %s  %llu bytes checked in %.1f s\n", s.name, g_cFailures.load() == cBefore ? "ok  " : "FAIL",
                    cb, seconds);
        std::fflush(stdout);
    }
    return g_cFailures.load() == 0 ? 0 : 1;
}
