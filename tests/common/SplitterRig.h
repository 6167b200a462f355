// The fake source, the test splitter and (on request) a recording sink pin per
// output pin, connected (or refused) in an event-logging graph and torn down in
// the right order. CRig runs over the checkable pattern with a ParserConfig and
// connects when the test says; CScriptedRig over counted bytes (byte i =
// i × 7 + 1) with a parse script, connected at once, its sinks never run.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "common/BytePattern.h"
#include "common/EventLog.h"
#include "common/FakeAsyncSource.h"
#include "common/RecordingFilter.h"
#include "common/ScriptedParser.h"
#include "common/TestSplitter.h"
#include "host/ComPtr.h"

namespace testkit {

constexpr LONG kBlock = 16384;  // the input buffer size the parser asks for by default

class CRig {
public:
    CRig(const SourceConfig& source, const ParserConfig& parser) : m_graph(&m_log)
    {
        Join(mpegsplit::ComPtr<CFakeAsyncSource>::Adopt(new CFakeAsyncSource(source, &m_log)), parser);
    }
    // The splitter goes first (it disconnects its pins from both sides), then
    // the source and the sink: the members' order.
    ~CRig()
    {
        if (m_pSink)
            m_pSink->Stop();
        if (m_pSplitter) {
            m_pSplitter->Stop();
            if (m_pSink)
                for (int i = 0; i < m_pSink->GetPinCount(); ++i)
                    m_pSink->Pin(i)->ReleaseKept();
        }
    }
    CRig(const CRig&) = delete;
    CRig& operator=(const CRig&) = delete;

    HRESULT Connect()
    {
        const CMediaType mt = CFakeAsyncSourcePin::StreamType();
        return m_pSource->Pin()->Connect(m_pSplitter->InputPin(), &mt);
    }
    // What the connection at construction gave (the scripted kind).
    HRESULT ConnectResult() const { return m_hrConnect; }

    // Connects the output pin at filter index n to a new sink pin.
    CRecordingPin* ConnectPin(int n)
    {
        if (!m_pSink) {
            m_pSink = mpegsplit::ComPtr<CRecordingFilter>::Adopt(new CRecordingFilter());
            m_pSink->JoinFilterGraph(&m_graph, L"sink");
        }
        CRecordingPin* pSinkPin = m_pSink->AddPin(Narrow(m_pSplitter->GetPin(n)->Name()), &m_log, m_sinkOptions);
        EXPECT_EQ(m_pSplitter->GetPin(n)->Connect(pSinkPin, nullptr), S_OK);
        if (m_downstream.size() <= static_cast<std::size_t>(n))
            m_downstream.resize(static_cast<std::size_t>(n) + 1, nullptr);
        m_downstream[static_cast<std::size_t>(n)] = pSinkPin;
        return pSinkPin;
    }
    // Connects output pin i (creation order) to a new sink pin.
    CRecordingPin* ConnectOutput(int i) { return ConnectPin(i + 1); }
    // The sink pin on output pin i.
    CRecordingPin* Downstream(int i) const { return m_downstream.at(static_cast<std::size_t>(i) + 1); }
    CSplitterOutputPin* Output(int i) { return m_pSplitter->Output(i); }
    // The seeking interface of output pin i (counted on the pin).
    IMediaSeeking* Seeking(int i)
    {
        IMediaSeeking* pSeeking = nullptr;
        Output(i)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking));
        return pSeeking;
    }

    // Gives back the test's reference on the splitter (its last) as it stands.
    void ReleaseSplitter() { m_pSplitter.reset(); }

    CEventLog& Log() { return m_log; }
    CFakeAsyncSource* Source() const { return m_pSource.get(); }
    CTestSplitter* Splitter() const { return m_pSplitter.get(); }
    CSplitterInputPin* Input() const { return m_pSplitter->InputPin(); }
    CPullReader* Reader() const { return m_pSplitter->InputPin()->Reader(); }
    CRecordingFilter* Sink() const { return m_pSink.get(); }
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

protected:
    // The scripted kind (CScriptedRig): its bytes, connected at once.
    struct Scripted {};
    CRig(Scripted, std::vector<BYTE> data, const ParserConfig& parser)
        : m_graph(&m_log), m_sinkOptions{.bCheckState = false, .bReceiveCanBlock = false}
    {
        Join(mpegsplit::ComPtr<CFakeAsyncSource>::Adopt(new CFakeAsyncSource(std::move(data), &m_log)), parser);
        m_hrConnect = Connect();
    }

private:
    void Join(mpegsplit::ComPtr<CFakeAsyncSource> pSource, const ParserConfig& parser)
    {
        m_pSource = std::move(pSource);
        m_pSplitter = mpegsplit::ComPtr<CTestSplitter>::Adopt(new CTestSplitter(parser, &m_log));
        m_pSplitter->JoinFilterGraph(&m_graph, L"splitter");
        m_pSource->JoinFilterGraph(&m_graph, L"source");
    }

    CEventLog m_log;
    CLoggingGraph m_graph;
    mpegsplit::ComPtr<CRecordingFilter> m_pSink;
    mpegsplit::ComPtr<CFakeAsyncSource> m_pSource;
    mpegsplit::ComPtr<CTestSplitter> m_pSplitter;
    RecordingPinOptions m_sinkOptions;
    std::vector<CRecordingPin*> m_downstream;
    HRESULT m_hrConnect = E_FAIL;
};

// The rig over counted bytes with a parse script, connected at once.
class CScriptedRig : public CRig {
public:
    // cRingBuffers: the input ring's buffer count (0: the parser default, 32).
    CScriptedRig(std::vector<PinOffer> pins, std::size_t cbSource, ParseScript script = {}, LONG cRingBuffers = 0)
        : CRig(Scripted{}, CountedBytes(cbSource),
               {.cbBuffer = 0, .cBuffers = cRingBuffers, .offers = std::move(pins), .script = std::move(script)})
    {
    }

private:
    static std::vector<BYTE> CountedBytes(std::size_t cb)
    {
        std::vector<BYTE> data(cb);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<BYTE>(i * 7 + 1);
        return data;
    }
};

}  // namespace testkit
