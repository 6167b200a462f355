/*
 * Feeds an output pin from an input that may still be arriving, held in a CSpool. Load and
 * LoadHandle both end in LoadInput, which starts the spool, waits for its head, derives the media
 * type and byte rate from what has arrived, and only then stores the spool in m_pSpool. Reading,
 * length and progress calls go to that spool and answer VFW_E_NOT_CONNECTED while there is none.
 * The loading, query and memory calls share state under m_csFilter; ReadStream, Length and
 * OnActive do not take it here.
 */
#include "source/CSpooledSourceFilter.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <new>
#include <vector>

#include "host/InputIdentification.h"
#include "host/SourceStreamType.h"
#include "host/SpoolHeadWait.h"
#include "host/SpoolLength.h"
#include "host/win32/CHandleSpoolInput.h"
#include "parser/CProgramStreamParser.h"
#include "parser/StreamTiming.h"
#include "source/SpooledSourceSetup.h"

namespace {

// What Load waits for before it types the output (IdentifyInput's plenty).
constexpr LONGLONG kHeadBytes = 64 << 10;
// How long Load then waits for more, up to what the probe's look for streams
// that start late reads (ProbeScanBytes, a quarter of the memory bound at most):
// the probe sees as much of a fast input as it would of a file, and a live one
// is held back no longer than this.
constexpr auto kProbeWait = std::chrono::milliseconds(1000);

// What has arrived in a spool, read without moving it on: the measurement's view.
class CArrivedBytes final : public IPositionedReader {
public:
    explicit CArrivedBytes(CSpool* pSpool) : m_pSpool(pSpool) {}
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override
    {
        return m_pSpool->ReadArrived(llPosition, cb, pBuffer, pcbRead, false);
    }

private:
    // Borrowed: LoadInput's unique_ptr keeps the spool alive for as long as the measurement reads
    // through this.
    CSpool* m_pSpool;
};


}  // namespace

// CSpooledSourceFilter

CUnknown* CSpooledSourceFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    // When memory runs out the constructor never runs, so the caller gets null and *phr is not
    // written.
    return new (std::nothrow) CSpooledSourceFilter(pUnk, phr);
}

CSpooledSourceFilter::CSpooledSourceFilter(LPUNKNOWN pUnk, HRESULT* phr)
    : CAsyncSourceFilter(L"CSpooledSourceFilter", pUnk, CLSID_SpooledSource, phr)
{
}

CSpooledSourceFilter::~CSpooledSourceFilter()
{
    // The output is disconnected while the spool still exists, because ReadStream and Length reach
    // through m_pSpool.
    DisconnectOutput();
    m_pSpool.reset();
}

HRESULT CSpooledSourceFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IFileSourceFilter)
        return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    if (riid == IID_ISpooledSource)
        return GetInterface(static_cast<ISpooledSource*>(this), ppv);
    return CAsyncSourceFilter::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSpooledSourceFilter::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* /*pmt*/)
{
    if (!pszFileName)
        return E_POINTER;
    CAutoLock lock(&m_csFilter);
    // Refused before anything is opened, so the spool that feeds the connection and the type
    // agreed for it stay as they are.
    if (OutputPin() && OutputPin()->IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    std::unique_ptr<ISpoolInput> pInput;
    bool bWriterWaits = true;
    const HRESULT hr = CHandleSpoolInput::OpenName(pszFileName, &pInput, &bWriterWaits);
    if (FAILED(hr))
        return hr;
    return LoadInput(std::move(pInput), bWriterWaits, pszFileName);
}

STDMETHODIMP CSpooledSourceFilter::LoadHandle(HANDLE hInput, LPCOLESTR pszName)
{
    CAutoLock lock(&m_csFilter);
    if (OutputPin() && OutputPin()->IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    std::unique_ptr<ISpoolInput> pInput;
    bool bWriterWaits = true;
    const HRESULT hr = CHandleSpoolInput::OfHandle(hInput, &pInput, &bWriterWaits);
    if (FAILED(hr))
        return hr;
    // The name only labels the input for GetCurFile here, so null is accepted, unlike in Load,
    // which opens by it.
    return LoadInput(std::move(pInput), bWriterWaits, pszName ? pszName : L"");
}

// Called with m_csFilter held, which also covers the wait for the head. After a failure the filter
// has no spool: the old one is gone and the new one dies with the local pointer.
HRESULT CSpooledSourceFilter::LoadInput(std::unique_ptr<ISpoolInput> pInput, bool bWriterWaits, LPCOLESTR pszName)
{
    // The input loaded before goes first: its thread stops.
    m_pSpool.reset();
    m_name.clear();
    m_dByteRate = 0.0;
    SpoolLimits limits;
    // 0 keeps the default bound of SpoolLimits.
    if (m_cbMemory > 0)
        limits.cbMemory = static_cast<std::size_t>(m_cbMemory);
    std::unique_ptr<CSpool> pSpool(new (std::nothrow) CSpool(std::move(pInput), bWriterWaits, limits));
    if (!pSpool)
        return E_OUTOFMEMORY;
    // With a 64 MiB bound, for example, the probe waits for 16 MiB at most.
    const LONGLONG cbProbe =
        std::min<LONGLONG>(CProgramStreamParser::ProbeScanBytes(), static_cast<LONGLONG>(limits.cbMemory / 4));
    HRESULT hr = pSpool->Start();
    LONGLONG llArrived = 0;
    if (SUCCEEDED(hr))
        hr = WaitForSpoolHead(*pSpool, kHeadBytes, cbProbe, kProbeWait, nullptr, &llArrived);
    if (FAILED(hr))
        return hr;
    // An input that failed before its first byte fails the load; one that failed later is still
    // loaded with what it delivered.
    if (llArrived == 0 && FAILED(pSpool->ReadFailure()))
        return pSpool->ReadFailure();
    // 10,000 bytes arrived give a head of 10,000; 5 MiB arrived give 65,536, so the size always
    // fits the LONG below.
    std::vector<BYTE> head(static_cast<std::size_t>(std::min(llArrived, kHeadBytes)));
    LONG cbHead = 0;
    hr = pSpool->ReadArrived(0, static_cast<LONG>(head.size()), head.data(), &cbHead, false);
    if (FAILED(hr))
        return hr;
    try {
        m_name = pszName;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_mtOutput = SourceStreamType(IdentifyInput(head.data(), static_cast<std::size_t>(cbHead)), head.data(),
                                  static_cast<std::size_t>(cbHead));
    // The rate over the probe's bytes: released bytes cannot be measured later.
    CArrivedBytes arrived(pSpool.get());
    StreamTiming timing;
    // A failed measurement does not fail the load; the rate just stays 0.0, meaning unknown.
    m_dByteRate = SUCCEEDED(MeasureStreamTiming(&arrived, llArrived, &timing)) ? timing.dByteRate : 0.0;
    // Stored only after every step that can return a failure.
    m_pSpool = std::move(pSpool);
    // Makes media type enumerators handed out earlier out of date, since m_mtOutput has changed.
    OutputPin()->IncrementTypeVersion();
    return S_OK;
}

STDMETHODIMP CSpooledSourceFilter::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt)
{
    if (!ppszFileName)
        return E_POINTER;
    *ppszFileName = nullptr;
    CAutoLock lock(&m_csFilter);
    if (!m_pSpool)
        return E_FAIL;
    // Counts the terminator: a name of 4 characters takes 5 × 2 = 10 bytes. The caller frees them
    // with CoTaskMemFree.
    const std::size_t cb = (m_name.size() + 1) * sizeof(WCHAR);
    *ppszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc(cb));
    if (!*ppszFileName)
        return E_OUTOFMEMORY;
    std::wmemcpy(*ppszFileName, m_name.c_str(), m_name.size() + 1);
    if (pmt)
        return CopyMediaType(pmt, &m_mtOutput);
    return S_OK;
}

STDMETHODIMP CSpooledSourceFilter::GetProgress(LONGLONG* pllArrived, BOOL* pbEnded, BOOL* pbReaderWaiting)
{
    CAutoLock lock(&m_csFilter);
    CSpool* pSpool = m_pSpool.get();
    if (!pSpool)
        return VFW_E_NOT_CONNECTED;
    // Each result is optional; a null pointer skips it.
    if (pllArrived)
        *pllArrived = pSpool->Arrived();
    if (pbEnded)
        *pbEnded = pSpool->Ended() ? TRUE : FALSE;
    if (pbReaderWaiting)
        *pbReaderWaiting = pSpool->ReaderWaiting() ? TRUE : FALSE;
    return S_OK;
}

STDMETHODIMP CSpooledSourceFilter::SetSpoolMemory(ULONGLONG cbMemory)
{
    // Where size_t has 32 bits, a bound of 2^32 would be cut to 0 in LoadInput and is refused
    // here.
    if (cbMemory > static_cast<ULONGLONG>(SIZE_MAX))
        return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    // Read by the next LoadInput; a spool already running keeps its limits.
    m_cbMemory = cbMemory;
    return S_OK;
}

STDMETHODIMP CSpooledSourceFilter::GetSpoolUse(ULONGLONG* pcbPeakMemory, ULONGLONG* pcbSpilled)
{
    CAutoLock lock(&m_csFilter);
    CSpool* pSpool = m_pSpool.get();
    if (!pSpool)
        return VFW_E_NOT_CONNECTED;
    if (pcbPeakMemory)
        *pcbPeakMemory = pSpool->PeakMemoryHeld();
    if (pcbSpilled)
        *pcbSpilled = pSpool->BytesSpilled();
    return S_OK;
}

void CSpooledSourceFilter::OnActive()
{
    // Releasing waits until the filter goes active, so that the head is still there for reads made
    // before then.
    if (m_pSpool)
        m_pSpool->StartReleasing();
}

// Reading

HRESULT CSpooledSourceFilter::ReadStream(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    if (!m_pSpool)
        return VFW_E_NOT_CONNECTED;
    // The read may wait for input, so m_csFilter is not held, which would block GetProgress
    // meanwhile. The callback tells the spool of a flush, with VFW_E_WRONG_STATE as the reason to
    // give up.
    return m_pSpool->Read(llPosition, cb, pBuffer, pcbRead,
                          [this]() -> HRESULT { return IsFlushing() ? VFW_E_WRONG_STATE : S_OK; });
}

HRESULT CSpooledSourceFilter::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    if (!pTotal || !pAvailable)
        return E_POINTER;
    if (!m_pSpool)
        return VFW_E_NOT_CONNECTED;
    return SpoolLength(*m_pSpool, pTotal, pAvailable);
}
