// A splitter filter over the real filter base, input pin and output pins, with a
// scripted parser: its probe creates the pins a test names, with the types it
// names, and its Parse hands each block to a script that delivers spans. Rig
// connects a CFakeSource to the splitter's input and, on request, each output
// pin to a CRecordingSink.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/RecordingSink.h"
#include "common/FakeAsyncSource.h"
#include "filter/CBaseSplitterFilter.h"
#include "input/CPullReader.h"
#include "input/CSequentialAllocator.h"
#include "input/CSplitterInputPin.h"
#include "output/CSplitterOutputPin.h"

namespace outtest {

using CFakeSource = testkit::CFakeAsyncSource;
using CFakeSourcePin = testkit::CFakeAsyncSourcePin;
using testkit::AllSamples;
using testkit::BatchSizes;
using testkit::CRecordingPin;
using testkit::CRecordingSink;
using testkit::EventRecord;
using testkit::SampleRecord;

// A pin the scripted parser creates at probe time, with the types it offers.
struct PinOffer {
    std::wstring name;
    std::vector<CMediaType> types;
};

// A type with a four-byte format whose first byte is tag.
inline CMediaType MakeType(const GUID& major, const GUID& sub, BYTE tag)
{
    CMediaType mt;
    mt.SetType(&major);
    mt.SetSubtype(&sub);
    mt.SetFormatType(&FORMAT_MPEG2Video);
    const BYTE format[4] = {tag, 0x22, 0x33, 0x44};
    mt.SetFormat(format, sizeof(format));
    return mt;
}
inline CMediaType VideoType(BYTE tag = 1)
{
    return MakeType(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, tag);
}
inline CMediaType AudioType(BYTE tag = 2)
{
    return MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO, tag);
}

class CScriptedParser;
// Called on the reader thread for every block: deliver spans through the sinks.
using ParseScript = std::function<void(CScriptedParser& parser, const BYTE* pData, LONG lLength)>;

class CScriptedParser : public CStreamParser {
public:
    // cRingBuffers: the input buffer count asked for (0: the parser default).
    CScriptedParser(ISplitterCallback* pCallback, std::vector<PinOffer> pins, ParseScript script,
                    LONG cRingBuffers = 0)
        : CStreamParser(pCallback), m_Pins(std::move(pins)), m_Script(std::move(script)), m_cRingBuffers(cRingBuffers)
    {
    }

    HRESULT Probe(IByteSource*) override
    {
        for (const PinOffer& pin : m_Pins) {
            IStreamSink* pSink = nullptr;
            const HRESULT hr = m_pCallback->CreateOutputPin(pin.name.c_str(), &pSink);
            if (FAILED(hr))
                return hr;
            for (const CMediaType& mt : pin.types)
                pSink->AddMediaType(&mt);
            m_Sinks.push_back(pSink);
        }
        return S_OK;
    }
    void GetBufferRequirements(LONG* plBufferSize, LONG* plBufferCount) override
    {
        CStreamParser::GetBufferRequirements(plBufferSize, plBufferCount);
        if (m_cRingBuffers > 0)
            *plBufferCount = m_cRingBuffers;
    }
    void UpdateDeliveryModes() override
    {
        for (IStreamSink* pSink : m_Sinks) {
            AM_MEDIA_TYPE mt{};
            pSink->GetConnectedType(&mt);
            FreeMediaType(mt);
        }
    }
    HRESULT Parse(const BYTE* pData, LONG lLength, LONG* plConsumed) override
    {
        if (m_Script)
            m_Script(*this, pData, lLength);
        *plConsumed = lLength;
        return S_OK;
    }
    HRESULT ParseAtEnd(const BYTE*, LONG lLength, LONG* plConsumed) override
    {
        *plConsumed = lLength;
        return S_OK;
    }
    void Restart(LONGLONG llStartPosition) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_Restarts.push_back(llStartPosition);
    }

    IStreamSink* Sink(std::size_t i) const { return m_Sinks.at(i); }
    std::vector<LONGLONG> Restarts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_Restarts;
    }

private:
    std::vector<PinOffer> m_Pins;
    ParseScript m_Script;
    LONG m_cRingBuffers;
    std::vector<IStreamSink*> m_Sinks;
    std::mutex m_mutex;
    std::vector<LONGLONG> m_Restarts;
};

// Delivers n equal spans of each block to the first sink, span k at time k.
inline ParseScript SpansPerBlock(int n)
{
    return [n](CScriptedParser& parser, const BYTE* pData, LONG lLength) {
        const LONG lSpan = lLength / n;
        for (int k = 0; k < n; ++k)
            parser.Sink(0)->Deliver(pData + k * lSpan, lSpan, k, TRUE);
    };
}

class CTestSplitter : public CBaseSplitterFilter {
public:
    // The test holds the one reference the filter starts with.
    CTestSplitter(std::vector<PinOffer> pins, ParseScript script, LONG cRingBuffers = 0)
        : CBaseSplitterFilter(L"CTestSplitter", nullptr, GUID_NULL, nullptr),
          m_Pins(std::move(pins)),
          m_Script(std::move(script)),
          m_cRingBuffers(cRingBuffers)
    {
        AddRef();
        HRESULT hr = S_OK;
        m_pInput = new CSplitterInputPin(this, &hr);
        SetPushSource(1);
    }

    HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
    CStreamParser* CreateParser(ISplitterCallback* pCallback, const CMediaType*) override
    {
        m_pScripted = new CScriptedParser(pCallback, m_Pins, m_Script, m_cRingBuffers);
        return m_pScripted;
    }

    CScriptedParser* Scripted() const { return m_pScripted; }
    // Output pin i (creation order).
    CSplitterOutputPin* Output(int i) { return static_cast<CSplitterOutputPin*>(GetPin(i + 1)); }
    CPullReader* Reader() { return InputPin()->Reader(); }

private:
    std::vector<PinOffer> m_Pins;
    ParseScript m_Script;
    LONG m_cRingBuffers;
    CScriptedParser* m_pScripted = nullptr;
};

constexpr LONG kBlock = 16384;  // the input buffer size the parser asks for

// Source → splitter → (on request) one recording sink per output pin.
class Rig {
public:
    // cRingBuffers: the input ring's buffer count (0: the parser default, 32).
    Rig(std::vector<PinOffer> pins, std::size_t cbSource, ParseScript script = {}, LONG cRingBuffers = 0)
    {
        std::vector<BYTE> data(cbSource);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<BYTE>(i * 7 + 1);
        m_pSource = new CFakeSource(std::move(data));
        m_pSplitter = new CTestSplitter(std::move(pins), std::move(script), cRingBuffers);
        const CMediaType mt = CFakeSourcePin::StreamType();
        m_hrConnect = m_pSource->Pin()->Connect(m_pSplitter->InputPin(), &mt);
    }
    ~Rig()
    {
        m_pSplitter->Stop();
        for (CRecordingSink* pSink : m_Sinks)
            if (pSink)
                pSink->Pin()->ReleaseKept();
        // The filter disconnects its pins (peers first) as it goes.
        m_pSplitter->Release();
        for (CRecordingSink* pSink : m_Sinks)
            if (pSink)
                pSink->Release();
        m_pSource->Release();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    HRESULT ConnectResult() const { return m_hrConnect; }
    CTestSplitter* Splitter() const { return m_pSplitter; }
    CFakeSource* Source() const { return m_pSource; }
    CSplitterOutputPin* Output(int i) { return m_pSplitter->Output(i); }

    // Connects output pin i to a new recording sink; its pin.
    CRecordingPin* ConnectOutput(int i)
    {
        if (m_Sinks.size() <= static_cast<std::size_t>(i))
            m_Sinks.resize(static_cast<std::size_t>(i) + 1, nullptr);
        auto* pSink = new CRecordingSink;
        m_Sinks[static_cast<std::size_t>(i)] = pSink;
        // The sink is never run: its pin takes samples in any state.
        CRecordingPin* pPin = pSink->AddPin("In", nullptr, {.bCheckState = false, .bReceiveCanBlock = false});
        EXPECT_EQ(S_OK, Output(i)->Connect(pPin, nullptr));
        return pPin;
    }
    CRecordingPin* Downstream(int i) const { return m_Sinks.at(static_cast<std::size_t>(i))->Pin(); }

    // The seeking interface of output pin i (counted on the pin).
    IMediaSeeking* Seeking(int i)
    {
        IMediaSeeking* pSeeking = nullptr;
        Output(i)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking));
        return pSeeking;
    }

private:
    CFakeSource* m_pSource = nullptr;
    CTestSplitter* m_pSplitter = nullptr;
    std::vector<CRecordingSink*> m_Sinks;
    HRESULT m_hrConnect = E_FAIL;
};

}  // namespace outtest
