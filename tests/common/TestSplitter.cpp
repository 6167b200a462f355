/*
 * Layers logging and recording over the splitter filter and its pins: the overrides note what
 * happens and then hand the call to the base class, unless a scripted failure stops an Active
 * first. Built from a config, the filter creates a scripted parser and logging pins that share one
 * event log; built from a result pointer alone, it uses the factory's parser and the plain pins.
 * Blocks arrive through Receive, which records them and may keep references under m_mutex, while a
 * test reads or drains that state through Blocks and ReleaseHeldBlocks.
 */
#include "common/TestSplitter.h"

#include <new>

#include "common/BytePattern.h"

namespace testkit {

std::string Narrow(LPCWSTR p)
{
    std::string s;
    // A null name gives an empty string. The cast suits plain ASCII names, as wider characters
    // lose their upper bits.
    for (; p && *p; ++p)
        s.push_back(static_cast<char>(*p));
    return s;
}

CLoggingInputPin::CLoggingInputPin(CBaseSplitterFilter* pFilter, HRESULT* phr, CEventLog* pLog)
    : CSplitterInputPin(pFilter, phr), m_pLog(pLog)
{
}

HRESULT CLoggingInputPin::Active()
{
    // Logged before the scripted failure is looked up, so a failed activation still leaves its
    // entry, while the base pin is never activated.
    m_pLog->Add("Input Active");
    const HRESULT hr = m_pLog->Failure("Input Active");
    return FAILED(hr) ? hr : CSplitterInputPin::Active();
}

HRESULT CLoggingInputPin::Inactive()
{
    m_pLog->Add("Input Inactive");
    return CSplitterInputPin::Inactive();
}

HRESULT CLoggingInputPin::Run(REFERENCE_TIME t)
{
    m_pLog->Add("Input Run");
    return CSplitterInputPin::Run(t);
}

CLoggingOutputPin::CLoggingOutputPin(CBaseSplitterFilter* pFilter, HRESULT* phr, LPCWSTR pName, CEventLog* pLog)
    : CSplitterOutputPin(pFilter, phr, pName), m_name(Narrow(pName)), m_pLog(pLog)
{
}

HRESULT CLoggingOutputPin::Active()
{
    m_pLog->Add(m_name + " Active");
    const HRESULT hr = m_pLog->Failure(m_name + " Active");
    return FAILED(hr) ? hr : CSplitterOutputPin::Active();
}

HRESULT CLoggingOutputPin::Inactive()
{
    m_pLog->Add(m_name + " Inactive");
    return CSplitterOutputPin::Inactive();
}

HRESULT CLoggingOutputPin::Run(REFERENCE_TIME t)
{
    m_pLog->Add(m_name + " Run");
    return CSplitterOutputPin::Run(t);
}

HRESULT CLoggingOutputPin::DeliverEndOfStream()
{
    m_pLog->Add(m_name + " EndOfStream");
    return CSplitterOutputPin::DeliverEndOfStream();
}

CTestSplitter::CTestSplitter(const ParserConfig& config, CEventLog* pLog)
    : CBaseSplitterFilter(L"CTestSplitter", nullptr, GUID_NULL, nullptr),
      m_bScripted(true),
      m_config(config),
      m_pLog(pLog ? pLog : &m_ownLog)
{
    AddRef();  // the test's reference
    HRESULT hr = S_OK;
    m_pInput = new CLoggingInputPin(this, &hr, m_pLog);
    // This constructor has no result parameter, so the pin's result is kept for InitResult.
    m_hrInit = hr;
    SetPushSource(1);
}

CTestSplitter::CTestSplitter(HRESULT* phr)
    : CBaseSplitterFilter(L"CTestSplitter", nullptr, GUID_NULL, phr), m_bScripted(false), m_pLog(&m_ownLog)
{
    AddRef();
    m_pInput = new (std::nothrow) CSplitterInputPin(this, phr);
}

CTestSplitter::~CTestSplitter()
{
    // Nothing may still run into this object once its own part goes.
    if (!IsStopped())
        m_pLog->Add("splitter destroyed while running");
    ReleaseHeldBlocks();
}

CStreamParser* CTestSplitter::CreateParser(ISplitterCallback* pCallback, const CMediaType* pmt)
{
    if (!m_bScripted)
        return ::CreateParser(pCallback, pmt);
    // Nothing here deletes the parser: m_pScripted only lets the test reach the one made last.
    m_pScripted = new CScriptedParser(pCallback, m_config, m_pLog);
    return m_pScripted;
}

HRESULT CTestSplitter::Receive(IMediaSample* pSample)
{
    BlockRecord r{};
    pSample->GetTime(&r.t1, &r.t2);
    r.bDiscontinuity = pSample->IsDiscontinuity() == S_OK;
    r.cb = pSample->GetActualDataLength();
    BYTE* p = nullptr;
    pSample->GetPointer(&p);
    // The position comes from the bytes themselves, so a test can compare it with the sample's
    // times.
    r.llPosition = LocatePattern(p, r.cb);
    mpegsplit::ComPtr<IMediaSample> pDrop;  // released outside the lock
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks.push_back(r);
        // With m_cHold at 2, the third block makes the size 3, so the oldest moves to pDrop and
        // the last two stay.
        if (m_cHold > 0) {
            m_held.emplace_back(pSample);
            if (m_held.size() > m_cHold) {
                pDrop = std::move(m_held.front());
                m_held.erase(m_held.begin());
            }
        }
    }
    // pDrop lives until this call has returned, so the oldest block is let go only after the base
    // has handled the new one.
    return CBaseSplitterFilter::Receive(pSample);
}

HRESULT CTestSplitter::EndOfStream()
{
    m_pLog->Add("EndOfStream");
    return CBaseSplitterFilter::EndOfStream();
}

void CTestSplitter::HoldBlocks(std::size_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // HoldBlocks(0) stops further keeping but releases nothing already held.
    m_cHold = n;
}

void CTestSplitter::ReleaseHeldBlocks()
{
    std::vector<mpegsplit::ComPtr<IMediaSample>> held;  // released outside the lock
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap empties the list under the lock; the references go when the local vector is
        // destroyed, after the inner scope has unlocked.
        held.swap(m_held);
        m_cHold = 0;
    }
}

std::vector<BlockRecord> CTestSplitter::Blocks()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocks;
}

CSplitterOutputPin* CTestSplitter::NewOutputPin(LPCWSTR pName, HRESULT* phr)
{
    if (!m_bScripted)
        return CBaseSplitterFilter::NewOutputPin(pName, phr);
    return new CLoggingOutputPin(this, phr, pName, m_pLog);
}

}  // namespace testkit
