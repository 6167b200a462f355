// A splitter filter over the real filter base, input pin and output pins. Its
// parser is a CScriptedParser set by a ParserConfig, or (constructed with only
// a result) the one the factory picks for the input subtype. Its pins log their
// state calls ("Input Active", "Video EndOfStream") to the event log, where a
// test can also make one fail; it records every block it receives and can keep
// the last blocks referenced, as output samples held downstream would.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/EventLog.h"
#include "common/ScriptedParser.h"
#include "filter/CBaseSplitterFilter.h"
#include "host/ComPtr.h"
#include "input/CPullReader.h"
#include "input/CSplitterInputPin.h"
#include "output/CSplitterOutputPin.h"

namespace testkit {

class CLoggingInputPin final : public CSplitterInputPin {
public:
    CLoggingInputPin(CBaseSplitterFilter* pFilter, HRESULT* phr, CEventLog* pLog);
    HRESULT Active() override;
    HRESULT Inactive() override;
    HRESULT Run(REFERENCE_TIME t) override;

private:
    CEventLog* m_pLog;
};

class CLoggingOutputPin final : public CSplitterOutputPin {
public:
    CLoggingOutputPin(CBaseSplitterFilter* pFilter, HRESULT* phr, LPCWSTR pName, CEventLog* pLog);
    HRESULT Active() override;
    HRESULT Inactive() override;
    HRESULT Run(REFERENCE_TIME t) override;
    HRESULT DeliverEndOfStream() override;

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

class CTestSplitter : public CBaseSplitterFilter {
public:
    // The test holds the one reference the filter starts with. Without a log
    // the filter keeps one of its own. The filter is a push source.
    CTestSplitter(const ParserConfig& config, CEventLog* pLog = nullptr);
    // The smallest concrete splitter: every input type is let through to the
    // probe, and the parser is the one the factory picks for the input subtype.
    explicit CTestSplitter(HRESULT* phr);
    ~CTestSplitter() override;

    HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
    CStreamParser* CreateParser(ISplitterCallback* pCallback, const CMediaType* pmt) override;
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;

    // The scripted parser (null with the factory's parsers).
    CScriptedParser* ScriptedParser() const { return m_pScripted; }
    // Output pin i (creation order).
    CSplitterOutputPin* Output(int i) { return static_cast<CSplitterOutputPin*>(GetPin(i + 1)); }
    CPullReader* Reader() { return InputPin()->Reader(); }

    // Keeps the last n blocks referenced, as output samples held downstream
    // would: a flush or stop then cannot complete its decommit, and the next
    // commit keeps the ring where it was.
    void HoldBlocks(std::size_t n);
    void ReleaseHeldBlocks();
    std::vector<BlockRecord> Blocks();

    LONG PinVersion() { return GetPinVersion(); }
    HRESULT InitResult() const { return m_hrInit; }

protected:
    CSplitterOutputPin* NewOutputPin(LPCWSTR pName, HRESULT* phr) override;

private:
    const bool m_bScripted;
    HRESULT m_hrInit = S_OK;
    ParserConfig m_config;
    CEventLog m_ownLog;
    CEventLog* m_pLog;
    CScriptedParser* m_pScripted = nullptr;
    std::mutex m_mutex;  // guards what follows
    std::vector<BlockRecord> m_blocks;
    std::size_t m_cHold = 0;
    std::vector<mpegsplit::ComPtr<IMediaSample>> m_held;
};

std::string Narrow(LPCWSTR p);

}  // namespace testkit
