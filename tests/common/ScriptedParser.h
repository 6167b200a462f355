// A parser whose behaviour a test sets. Its probe creates the pins the test
// names, with the types it names, and fails or succeeds as told. Without a
// script it checks that every run it is given is the source pattern of
// BytePattern.h, contiguous from the first byte (the position is recovered from
// the data after each discard), leaves a random tail unconsumed, and may
// deliver what it consumes to every pin (span k at time position × 10). With a
// script, Parse hands each block to the script, which delivers spans, and
// consumes it all.
#pragma once

#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "baseclasses/MediaType.h"
#include "common/EventLog.h"
#include "common/MediaTypes.h"
#include "parser/StreamParser.h"

namespace testkit {

// A pin the parser creates at probe time, with the types it offers.
struct PinOffer {
    std::wstring name;
    std::vector<CMediaType> types;
};

class CScriptedParser;
// Called on the reader thread for every block: deliver spans through the sinks.
using ParseScript = std::function<void(CScriptedParser& parser, const BYTE* pData, LONG lLength)>;

// Delivers n equal spans of each block to the first sink, span k at time k.
ParseScript SpansPerBlock(int n);

// How the parser behaves; set before connecting.
struct ParserConfig {
    std::vector<std::wstring> pins{};  // output pins (of an MPEG-2 video type) the probe asks for, in order
    HRESULT hrProbe = S_OK;
    LONG cbBuffer = 4096;             // buffer requirements (0: the parser default)
    LONG cBuffers = 16;               // (0: the parser default)
    LONG cbMaxTail = 6000;            // most bytes left unconsumed after a parse
    bool bNeverConsume = false;       // leave everything pending
    bool bDeliver = false;            // deliver consumed bytes to every pin as spans
    LONG cbSpan = 1000;               // span size of those deliveries
    unsigned randomStart = 7;         // starting state of the parser's random choices
    std::function<void(IByteSource*)> probeHook{};  // runs first in Probe
    int iFailParse = -1;              // this Parse (counted from 0) delivers one span and fails
    HRESULT hrParseFailure = E_FAIL;  // with this result
    std::vector<PinOffer> offers{};   // pins with their types, created after those of pins
    ParseScript script{};             // in place of the pattern check
};

class CScriptedParser final : public CStreamParser {
public:
    CScriptedParser(ISplitterCallback* pCallback, const ParserConfig& config, CEventLog* pLog);

    HRESULT Probe(IByteSource* pSource) override;
    void GetBufferRequirements(LONG* plBufferSize, LONG* plBufferCount) override;
    void UpdateDeliveryModes() override;
    HRESULT Parse(const BYTE* pData, LONG lLength, LONG* plConsumed) override;
    HRESULT ParseAtEnd(const BYTE* pData, LONG lLength, LONG* plConsumed) override;
    void Restart(LONGLONG llStart) override;

    IStreamSink* Sink(std::size_t i) const { return m_sinks.at(i); }
    // The start positions of every Restart, in order.
    std::vector<LONGLONG> Restarts();

    // Read after the streaming thread has ended.
    std::vector<std::string> Errors() const { return m_errors; }
    LONGLONG BytesChecked() const { return m_llChecked; }
    LONGLONG BytesConsumed() const { return m_llConsumed; }
    // Stream positions at which a run began (after each discard).
    std::vector<LONGLONG> RunStarts() const { return m_runStarts; }
    // Where the next unconsumed byte lies (kNotPattern after a discard).
    LONGLONG Expected() const { return m_llExpected; }

private:
    void Error(const std::string& s);
    bool Check(const BYTE* p, LONG cb);
    void Use(const BYTE* p, LONG cb, LONG* plConsumed);

    ParserConfig m_config;
    CEventLog* m_pLog;
    std::mt19937 m_rng;
    std::vector<IStreamSink*> m_sinks;
    int m_cParse = 0;
    LONGLONG m_llExpected;
    LONGLONG m_llChecked = 0;
    LONGLONG m_llConsumed = 0;
    std::vector<LONGLONG> m_runStarts;
    std::vector<std::string> m_errors;
    std::mutex m_mutex;  // guards m_restarts
    std::vector<LONGLONG> m_restarts;
};

}  // namespace testkit
