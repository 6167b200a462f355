/*
 * Plays a parser under test control, in one of two ways. With a script, each block goes to the
 * script and counts as consumed. Without one, a block is first checked against the pattern at the
 * expected position, then all but a random tail is used, which moves that position on. Discarded
 * input makes the position unknown until the next check finds it in the data.
 */
#include "common/ScriptedParser.h"

#include <algorithm>

#include "common/BytePattern.h"

namespace testkit {

ParseScript SpansPerBlock(int n)
{
    return [n](CScriptedParser& parser, const BYTE* pData, LONG lLength) {
        // The division rounds down: 100 bytes in 3 spans gives 33 each and leaves the last byte
        // undelivered. n must not be 0.
        const LONG lSpan = lLength / n;
        for (int k = 0; k < n; ++k)
            parser.Sink(0)->Deliver(pData + k * lSpan, lSpan, k, TRUE);
    };
}

CScriptedParser::CScriptedParser(ISplitterCallback* pCallback, const ParserConfig& config, CEventLog* pLog)
    : CStreamParser(pCallback), m_config(config), m_pLog(pLog), m_rng(config.randomStart), m_llExpected(kNotPattern)
{
}

HRESULT CScriptedParser::Probe(IByteSource* pSource)
{
    if (m_config.probeHook)
        m_config.probeHook(pSource);
    // Only the unscripted kind expects the source to hold the pattern.
    if (!m_config.script) {
        pSource->Rewind(0);
        BYTE head[64];
        if (pSource->Read(head, sizeof head) == S_OK) {
            for (LONG i = 0; i < 64; ++i)
                if (head[i] != PatternByte(i))
                    Error("probe read the wrong bytes");
        }
    }
    std::vector<PinOffer> offers;
    for (const std::wstring& name : m_config.pins) {
        CMediaType mt;
        mt.SetType(&MEDIATYPE_Video);
        mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
        mt.SetFormatType(&FORMAT_None);
        offers.push_back({name, {mt}});
    }
    offers.insert(offers.end(), m_config.offers.begin(), m_config.offers.end());
    for (const PinOffer& pin : offers) {
        IStreamSink* pSink = nullptr;
        const HRESULT hr = m_pCallback->CreateOutputPin(pin.name.c_str(), &pSink);
        if (FAILED(hr))
            return hr;
        for (const CMediaType& mt : pin.types)
            pSink->AddMediaType(&mt);
        m_sinks.push_back(pSink);
    }
    // Returned after the pins are made, so a probe told to fail still leaves its sinks behind.
    return m_config.hrProbe;
}

void CScriptedParser::GetBufferRequirements(LONG* plBufferSize, LONG* plBufferCount)
{
    CStreamParser::GetBufferRequirements(plBufferSize, plBufferCount);
    if (m_config.cbBuffer > 0)
        *plBufferSize = m_config.cbBuffer;
    if (m_config.cBuffers > 0)
        *plBufferCount = m_config.cBuffers;
}

void CScriptedParser::UpdateDeliveryModes()
{
    for (IStreamSink* pSink : m_sinks) {
        AM_MEDIA_TYPE mt{};
        pSink->GetConnectedType(&mt);
        // The sink fills in a copy of its type, whose format block must be freed here.
        FreeMediaType(mt);
    }
    // Every caller has just discarded the pending input.
    m_llExpected = kNotPattern;
    m_pLog->Add("UpdateDeliveryModes");
}

HRESULT CScriptedParser::Parse(const BYTE* pData, LONG lLength, LONG* plConsumed)
{
    if (m_config.script) {
        m_config.script(*this, pData, lLength);
        *plConsumed = lLength;
        return S_OK;
    }
    *plConsumed = 0;
    // Counted before the check, so iFailParse also counts calls whose run is rejected.
    const int iParse = m_cParse++;
    if (!Check(pData, lLength))
        return S_OK;
    // The sinks get one span before the failure, and nothing is reported consumed.
    if (iParse == m_config.iFailParse) {
        const LONG n = std::min(m_config.cbSpan, lLength);
        for (IStreamSink* pSink : m_sinks)
            pSink->Deliver(pData, n, m_llExpected * 10, TRUE);
        return m_config.hrParseFailure;
    }
    if (m_config.bNeverConsume)
        return S_OK;
    LONG keep = 0;
    // A limit of 6000 gives a tail of 0 to 6000 bytes; one longer than the block is cut to it, and
    // nothing is consumed.
    if (m_config.cbMaxTail > 0)
        keep = static_cast<LONG>(m_rng() % static_cast<unsigned>(m_config.cbMaxTail + 1));
    if (keep > lLength)
        keep = lLength;
    Use(pData, lLength - keep, plConsumed);
    return S_OK;
}

HRESULT CScriptedParser::ParseAtEnd(const BYTE* pData, LONG lLength, LONG* plConsumed)
{
    if (m_config.script) {
        *plConsumed = lLength;
        return S_OK;
    }
    *plConsumed = 0;
    m_pLog->Add("ParseAtEnd");
    if (Check(pData, lLength))
        Use(pData, lLength, plConsumed);
    return S_OK;
}

void CScriptedParser::Restart(LONGLONG llStart)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_restarts.push_back(llStart);
    }
    m_pLog->Add("Restart " + std::to_string(llStart));
}

std::vector<LONGLONG> CScriptedParser::Restarts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_restarts;
}

void CScriptedParser::Error(const std::string& s)
{
    if (m_errors.size() < 10)
        m_errors.push_back(s);
}

bool CScriptedParser::Check(const BYTE* p, LONG cb)
{
    if (cb <= 0)
        return false;
    // Too few bytes to find the position is no error: nothing is consumed, and a later, longer run
    // can settle it.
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
            // Forgetting the position makes the next call search again and note a new run start.
            m_llExpected = kNotPattern;
            return false;
        }
    }
    // A tail left pending is counted again with the next run, so this total can exceed the bytes
    // consumed.
    m_llChecked += cb;
    return true;
}

void CScriptedParser::Use(const BYTE* p, LONG cb, LONG* plConsumed)
{
    if (m_config.bDeliver) {
        // With position 5000, cbSpan 1000 and 2500 bytes, the spans carry times 50000, 60000 and
        // 70000, the last holding 500 bytes. cbSpan must be positive for the loop to advance.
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

}  // namespace testkit
