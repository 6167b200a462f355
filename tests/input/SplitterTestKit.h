// A small world around the splitter filter base: an upstream source with
// IAsyncReader over a byte pattern whose every byte can be checked (it may grow,
// fail, or block a read until flushed), a graph that records events, a parser
// that checks every byte it is given against the pattern, a test filter with
// logging pins, and a downstream sink. All in namespace splittest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/BytePattern.h"
#include "common/EventLog.h"
#include "common/FakeAsyncSource.h"
#include "common/RecordingSink.h"
#include "filter/CBaseSplitterFilter.h"
#include "input/CSequentialAllocator.h"
#include "input/CSplitterInputPin.h"
#include "output/CSplitterOutputPin.h"
#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CBaseInputPin.h"
#include "baseclasses/CBasePin.h"
#include "baseclasses/CMemAllocator.h"
#include "baseclasses/COutputQueue.h"

namespace splittest {

using namespace testkit;
using CFakeSource = CFakeAsyncSource;
using CFakeGraph = CLoggingGraph;

// How the parser behaves; set before connecting.
struct ParserConfig {
    std::vector<std::wstring> pins{};  // output pins the probe asks for, in order
    HRESULT hrProbe = S_OK;
    LONG cbBuffer = 4096;             // buffer requirements
    LONG cBuffers = 16;
    LONG cbMaxTail = 6000;            // most bytes left unconsumed after a parse
    bool bNeverConsume = false;       // leave everything pending
    bool bDeliver = false;            // deliver consumed bytes to every pin as spans
    LONG cbSpan = 1000;               // span size of those deliveries
    unsigned randomStart = 7;         // starting state of the parser's random choices
    std::function<void(IByteSource*)> probeHook{};  // runs first in Probe
    int iFailParse = -1;              // this Parse (counted from 0) delivers one span and fails
    HRESULT hrParseFailure = E_FAIL;  // with this result
};

// Checks that every run it is given is the source pattern, contiguous from the
// first byte (the position is recovered from the data after each discard).
class CCheckingParser final : public CStreamParser {
public:
    CCheckingParser(ISplitterCallback* pCallback, const ParserConfig& config, CEventLog* pLog)
        : CStreamParser(pCallback), m_config(config), m_pLog(pLog), m_rng(config.randomStart)
    {
    }

    HRESULT Probe(IByteSource* pSource) override
    {
        if (m_config.probeHook)
            m_config.probeHook(pSource);
        pSource->Rewind(0);
        BYTE head[64];
        if (pSource->Read(head, sizeof head) == S_OK) {
            for (LONG i = 0; i < 64; ++i)
                if (head[i] != PatternByte(i))
                    Error("probe read the wrong bytes");
        }
        for (const std::wstring& name : m_config.pins) {
            IStreamSink* pSink = nullptr;
            const HRESULT hr = m_pCallback->CreateOutputPin(name.c_str(), &pSink);
            if (FAILED(hr))
                return hr;
            CMediaType mt;
            mt.SetType(&MEDIATYPE_Video);
            mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
            mt.SetFormatType(&FORMAT_None);
            pSink->AddMediaType(&mt);
            m_sinks.push_back(pSink);
        }
        return m_config.hrProbe;
    }
    void GetBufferRequirements(LONG* plBufferSize, LONG* plBufferCount) override
    {
        *plBufferSize = m_config.cbBuffer;
        *plBufferCount = m_config.cBuffers;
    }
    void UpdateDeliveryModes() override
    {
        // Every caller has just discarded the pending input.
        m_llExpected = kNotPattern;
        m_pLog->Add("UpdateDeliveryModes");
    }
    HRESULT Parse(const BYTE* pData, LONG lLength, LONG* plConsumed) override
    {
        *plConsumed = 0;
        const int iParse = m_cParse++;
        if (!Check(pData, lLength))
            return S_OK;
        if (iParse == m_config.iFailParse) {
            const LONG n = std::min(m_config.cbSpan, lLength);
            for (IStreamSink* pSink : m_sinks)
                pSink->Deliver(pData, n, m_llExpected * 10, TRUE);
            return m_config.hrParseFailure;
        }
        if (m_config.bNeverConsume)
            return S_OK;
        LONG keep = 0;
        if (m_config.cbMaxTail > 0)
            keep = static_cast<LONG>(m_rng() % static_cast<unsigned>(m_config.cbMaxTail + 1));
        if (keep > lLength)
            keep = lLength;
        Use(pData, lLength - keep, plConsumed);
        return S_OK;
    }
    HRESULT ParseAtEnd(const BYTE* pData, LONG lLength, LONG* plConsumed) override
    {
        *plConsumed = 0;
        m_pLog->Add("ParseAtEnd");
        if (Check(pData, lLength))
            Use(pData, lLength, plConsumed);
        return S_OK;
    }
    void Restart(LONGLONG llStart) override { m_pLog->Add("Restart " + std::to_string(llStart)); }

    // Read after the streaming thread has ended.
    std::vector<std::string> Errors() const { return m_errors; }
    LONGLONG BytesChecked() const { return m_llChecked; }
    LONGLONG BytesConsumed() const { return m_llConsumed; }
    // Stream positions at which a run began (after each discard).
    std::vector<LONGLONG> RunStarts() const { return m_runStarts; }
    // Where the next unconsumed byte lies (kNotPattern after a discard).
    LONGLONG Expected() const { return m_llExpected; }

private:
    void Error(const std::string& s)
    {
        if (m_errors.size() < 10)
            m_errors.push_back(s);
    }
    bool Check(const BYTE* p, LONG cb)
    {
        if (cb <= 0)
            return false;
        if (m_llExpected < 0) {
            const LONGLONG pos = LocatePattern(p, cb);
            if (pos == kNeedMore)
                return false;
            if (pos == kNotPattern) {
                Error("a run that is not the source");
                return false;
            }
            m_llExpected = pos;
            m_runStarts.push_back(pos);
        }
        for (LONG i = 0; i < cb; ++i) {
            if (p[i] != PatternByte(m_llExpected + i)) {
                Error("byte " + std::to_string(i) + " of a run of " + std::to_string(cb) + " at " +
                      std::to_string(m_llExpected) + " is wrong");
                m_llExpected = kNotPattern;
                return false;
            }
        }
        m_llChecked += cb;
        return true;
    }
    void Use(const BYTE* p, LONG cb, LONG* plConsumed)
    {
        if (m_config.bDeliver) {
            for (LONG at = 0; at < cb; at += m_config.cbSpan) {
                const LONG n = std::min(m_config.cbSpan, cb - at);
                for (IStreamSink* pSink : m_sinks)
                    pSink->Deliver(p + at, n, (m_llExpected + at) * 10, TRUE);
            }
        }
        *plConsumed = cb;
        m_llExpected += cb;
        m_llConsumed += cb;
    }

    ParserConfig m_config;
    CEventLog* m_pLog;
    std::mt19937 m_rng;
    std::vector<IStreamSink*> m_sinks;
    int m_cParse = 0;
    LONGLONG m_llExpected = kNotPattern;
    LONGLONG m_llChecked = 0;
    LONGLONG m_llConsumed = 0;
    std::vector<LONGLONG> m_runStarts;
    std::vector<std::string> m_errors;
};

class CTestSplitter;

class CLoggingInputPin final : public CSplitterInputPin {
public:
    CLoggingInputPin(CBaseSplitterFilter* pFilter, HRESULT* phr, CEventLog* pLog)
        : CSplitterInputPin(pFilter, phr), m_pLog(pLog)
    {
    }
    HRESULT Active() override
    {
        m_pLog->Add("Input Active");
        const HRESULT hr = m_pLog->Failure("Input Active");
        return FAILED(hr) ? hr : CSplitterInputPin::Active();
    }
    HRESULT Inactive() override
    {
        m_pLog->Add("Input Inactive");
        return CSplitterInputPin::Inactive();
    }
    HRESULT Run(REFERENCE_TIME t) override
    {
        m_pLog->Add("Input Run");
        return CSplitterInputPin::Run(t);
    }

private:
    CEventLog* m_pLog;
};

inline std::string Narrow(LPCWSTR p)
{
    std::string s;
    for (; p && *p; ++p)
        s.push_back(static_cast<char>(*p));
    return s;
}

class CLoggingOutputPin final : public CSplitterOutputPin {
public:
    CLoggingOutputPin(CBaseSplitterFilter* pFilter, HRESULT* phr, LPCWSTR pName, CEventLog* pLog)
        : CSplitterOutputPin(pFilter, phr, pName), m_name(Narrow(pName)), m_pLog(pLog)
    {
    }
    HRESULT Active() override
    {
        m_pLog->Add(m_name + " Active");
        const HRESULT hr = m_pLog->Failure(m_name + " Active");
        return FAILED(hr) ? hr : CSplitterOutputPin::Active();
    }
    HRESULT Inactive() override
    {
        m_pLog->Add(m_name + " Inactive");
        return CSplitterOutputPin::Inactive();
    }
    HRESULT Run(REFERENCE_TIME t) override
    {
        m_pLog->Add(m_name + " Run");
        return CSplitterOutputPin::Run(t);
    }
    HRESULT DeliverEndOfStream() override
    {
        m_pLog->Add(m_name + " EndOfStream");
        return CSplitterOutputPin::DeliverEndOfStream();
    }

private:
    std::string m_name;
    CEventLog* m_pLog;
};

// One block as the filter received it.
struct BlockRecord {
    REFERENCE_TIME t1;
    REFERENCE_TIME t2;
    bool bDiscontinuity;
    LONG cb;
    LONGLONG llPosition;  // of its first byte in the source, or kNeedMore/kNotPattern
};

class CTestSplitter final : public CBaseSplitterFilter {
public:
    CTestSplitter(const ParserConfig& config, CEventLog* pLog)
        : CBaseSplitterFilter(L"CTestSplitter", nullptr, GUID_NULL, nullptr), m_config(config), m_pLog(pLog)
    {
        AddRef();  // the test's reference
        HRESULT hr = S_OK;
        m_pInput = new CLoggingInputPin(this, &hr, pLog);
        m_hrInit = hr;
        SetPushSource(1);
    }

    HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
    CStreamParser* CreateParser(ISplitterCallback* pCallback, const CMediaType*) override
    {
        m_pChecking = new CCheckingParser(pCallback, m_config, m_pLog);
        return m_pChecking;
    }
    CCheckingParser* CheckingParser() const { return m_pChecking; }

    HRESULT Receive(IMediaSample* pSample) override
    {
        BlockRecord r{};
        pSample->GetTime(&r.t1, &r.t2);
        r.bDiscontinuity = pSample->IsDiscontinuity() == S_OK;
        r.cb = pSample->GetActualDataLength();
        BYTE* p = nullptr;
        pSample->GetPointer(&p);
        r.llPosition = LocatePattern(p, r.cb);
        IMediaSample* pDrop = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_blocks.push_back(r);
            if (m_cHold > 0) {
                pSample->AddRef();
                m_held.push_back(pSample);
                if (m_held.size() > m_cHold) {
                    pDrop = m_held.front();
                    m_held.erase(m_held.begin());
                }
            }
        }
        if (pDrop)
            pDrop->Release();
        return CBaseSplitterFilter::Receive(pSample);
    }
    // Keeps the last n blocks referenced, as output samples held downstream
    // would: a flush or stop then cannot complete its decommit, and the next
    // commit keeps the ring where it was.
    void HoldBlocks(std::size_t n)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cHold = n;
    }
    void ReleaseHeldBlocks()
    {
        std::vector<IMediaSample*> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            held.swap(m_held);
            m_cHold = 0;
        }
        for (IMediaSample* p : held)
            p->Release();
    }
    ~CTestSplitter() override
    {
        // Nothing may still run into this object once its own part goes.
        if (!IsStopped())
            m_pLog->Add("splitter destroyed while running");
        ReleaseHeldBlocks();
    }
    HRESULT EndOfStream() override
    {
        m_pLog->Add("EndOfStream");
        return CBaseSplitterFilter::EndOfStream();
    }
    std::vector<BlockRecord> Blocks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocks;
    }

    LONG PinVersion() { return GetPinVersion(); }
    HRESULT InitResult() const { return m_hrInit; }

protected:
    CSplitterOutputPin* NewOutputPin(LPCWSTR pName, HRESULT* phr) override
    {
        return new CLoggingOutputPin(this, phr, pName, m_pLog);
    }

private:
    HRESULT m_hrInit = S_OK;
    ParserConfig m_config;
    CEventLog* m_pLog;
    CCheckingParser* m_pChecking = nullptr;
    std::mutex m_mutex;
    std::vector<BlockRecord> m_blocks;
    std::size_t m_cHold = 0;
    std::vector<IMediaSample*> m_held;
};

// The graph, the source and the splitter, connected (or refused), torn down in
// the right order.
class CRig {
public:
    CRig(const SourceConfig& source, const ParserConfig& parser) : m_graph(&m_log)
    {
        m_pSource = new CFakeSource(source, &m_log);
        m_pSplitter = new CTestSplitter(parser, &m_log);
        m_pSplitter->JoinFilterGraph(&m_graph, L"splitter");
        m_pSource->JoinFilterGraph(&m_graph, L"source");
    }
    ~CRig()
    {
        if (m_pSink) {
            m_pSink->Stop();
        }
        if (m_pSplitter) {
            m_pSplitter->Stop();
            m_pSplitter->Release();  // disconnects its pins from both sides
        }
        m_pSource->Release();
        if (m_pSink)
            m_pSink->Release();
    }
    CRig(const CRig&) = delete;
    CRig& operator=(const CRig&) = delete;

    HRESULT Connect()
    {
        CMediaType mt;
        mt.SetType(&MEDIATYPE_Stream);
        mt.SetSubtype(&MEDIASUBTYPE_MPEG2_PROGRAM);
        mt.SetFormatType(&FORMAT_None);
        return m_pSource->Pin()->Connect(m_pSplitter->InputPin(), &mt);
    }
    // Connects the output pin at filter index n to a new sink pin.
    CRecordingPin* ConnectOutput(int n)
    {
        if (!m_pSink) {
            m_pSink = new CRecordingSink();
            m_pSink->JoinFilterGraph(&m_graph, L"sink");
        }
        CRecordingPin* pSinkPin = m_pSink->AddPin(Narrow(m_pSplitter->GetPin(n)->Name()), &m_log);
        EXPECT_EQ(m_pSplitter->GetPin(n)->Connect(pSinkPin, nullptr), S_OK);
        return pSinkPin;
    }

    // Gives back the test's reference on the splitter (its last) as it stands.
    void ReleaseSplitter()
    {
        m_pSplitter->Release();
        m_pSplitter = nullptr;
    }

    CEventLog& Log() { return m_log; }
    CFakeSource* Source() const { return m_pSource; }
    CTestSplitter* Splitter() const { return m_pSplitter; }
    CSplitterInputPin* Input() const { return m_pSplitter->InputPin(); }
    CPullReader* Reader() const { return m_pSplitter->InputPin()->Reader(); }
    CRecordingSink* Sink() const { return m_pSink; }
    // Pause and Run the sink with the splitter, as a graph would.
    HRESULT Run()
    {
        if (m_pSink)
            m_pSink->Run(0);
        return m_pSplitter->Run(0);
    }
    HRESULT Pause()
    {
        if (m_pSink)
            m_pSink->Pause();
        return m_pSplitter->Pause();
    }
    HRESULT Stop()
    {
        if (m_pSink)
            m_pSink->Stop();
        return m_pSplitter->Stop();
    }

private:
    CEventLog m_log;
    CFakeGraph m_graph;
    CFakeSource* m_pSource = nullptr;
    CTestSplitter* m_pSplitter = nullptr;
    CRecordingSink* m_pSink = nullptr;
};

}  // namespace splittest
