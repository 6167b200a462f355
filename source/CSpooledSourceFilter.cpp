#include "source/CSpooledSourceFilter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "baseclasses/CMemAllocator.h"
#include "host/InputIdentification.h"
#include "host/SourceStreamType.h"
#include "host/win32/CHandleSpoolInput.h"
#include "parser/CProgramStreamParser.h"
#include "parser/StreamTiming.h"
#include "source/SpooledSourceSetup.h"

namespace {

// Reported beyond what has arrived while the input is open: more than one read
// block of the splitter, so that its reader asks for the next one.
constexpr LONGLONG kHeadroom = 1 << 20;
// What Load waits for before it types the output (IdentifyInput's plenty).
constexpr LONGLONG kHeadBytes = 64 << 10;
// How long Load then waits for more, up to what the probe's look for streams
// that start late reads (ProbeScanBytes, a quarter of the memory bound at most):
// the probe sees as much of a fast input as it would of a file, and a live one
// is held back no longer than this.
constexpr auto kProbeWait = std::chrono::milliseconds(1000);

// KS results: a property set or id the source does not answer.
constexpr HRESULT kPropIdUnsupported = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr HRESULT kPropSetUnsupported = HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
// IKsPropertySet::QuerySupported: the value can be read.
constexpr DWORD kPropertySupportGet = 1;

// A 64-bit value for the property buffers; false when neither can take it.
bool WriteProperty(const void* pValue, LPVOID pInstanceData, DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData)
{
    constexpr DWORD cbValue = 8;
    bool bWritten = false;
    if (pInstanceData && cbInstanceData >= cbValue) {
        std::memcpy(pInstanceData, pValue, cbValue);
        bWritten = true;
    }
    if (pPropData && cbPropData >= cbValue) {
        std::memcpy(pPropData, pValue, cbValue);
        bWritten = true;
    }
    return bWritten;
}

// What has arrived in a spool, read without moving it on: the measurement's view.
class CArrivedBytes final : public IPositionedReader {
public:
    explicit CArrivedBytes(CSpool* pSpool) : m_pSpool(pSpool) {}
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override
    {
        return m_pSpool->ReadArrived(llPosition, cb, pBuffer, pcbRead, false);
    }

private:
    CSpool* m_pSpool;
};


}  // namespace

// CSpooledSourcePin

CSpooledSourcePin::CSpooledSourcePin(CSpooledSourceFilter* pSource, CCritSec* pLock, HRESULT* phr)
    : CBasePin(L"CSpooledSourcePin", pSource, pLock, phr, L"Output", PINDIR_OUTPUT),
      m_Reader(this, pSource),
      m_pSource(pSource)
{
}

HRESULT CSpooledSourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IAsyncReader)
        return GetInterface(static_cast<IAsyncReader*>(&m_Reader), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CSpooledSourcePin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    if (!m_pSource->IsLoaded())
        return VFW_E_TYPE_NOT_ACCEPTED;
    const CMediaType& mt = m_pSource->OutputType();
    const bool bMajor = pmt->majortype == GUID_NULL || pmt->majortype == mt.majortype;
    const bool bSub = pmt->subtype == GUID_NULL || pmt->subtype == mt.subtype;
    return bMajor && bSub ? S_OK : S_FALSE;
}

HRESULT CSpooledSourcePin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 0 || !m_pSource->IsLoaded())
        return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_pSource->OutputType());
}

HRESULT CSpooledSourcePin::CheckConnect(IPin* pPin)
{
    const HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr))
        return hr;
    return m_pSource->IsLoaded() ? S_OK : VFW_E_NOT_CONNECTED;
}

HRESULT CSpooledSourcePin::Active()
{
    m_pSource->StartReleasing();
    return CBasePin::Active();
}

STDMETHODIMP CSpooledSourcePin::CReader::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                                          IMemAllocator** ppActual)
{
    return m_pSource->RequestAllocator(pPreferred, pProps, ppActual);
}

STDMETHODIMP CSpooledSourcePin::CReader::Request(IMediaSample* pSample, DWORD_PTR dwUser)
{
    return m_pSource->Request(pSample, dwUser);
}

STDMETHODIMP CSpooledSourcePin::CReader::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser)
{
    return m_pSource->WaitForNext(dwTimeout, ppSample, pdwUser);
}

STDMETHODIMP CSpooledSourcePin::CReader::SyncReadAligned(IMediaSample* pSample)
{
    return m_pSource->SyncReadAligned(pSample);
}

STDMETHODIMP CSpooledSourcePin::CReader::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    return m_pSource->SyncRead(llPosition, lLength, pBuffer);
}

STDMETHODIMP CSpooledSourcePin::CReader::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    return m_pSource->Length(pTotal, pAvailable);
}

STDMETHODIMP CSpooledSourcePin::CReader::BeginFlush() { return m_pSource->BeginFlush(); }

STDMETHODIMP CSpooledSourcePin::CReader::EndFlush() { return m_pSource->EndFlush(); }

// CSpooledSourceFilter

CUnknown* CSpooledSourceFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    return new (std::nothrow) CSpooledSourceFilter(pUnk, phr);
}

CSpooledSourceFilter::CSpooledSourceFilter(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(L"CSpooledSourceFilter", pUnk, &m_csFilter, CLSID_SpooledSource, phr)
{
    HRESULT hr = S_OK;
    m_pPin = new (std::nothrow) CSpooledSourcePin(this, &m_csFilter, &hr);
    if (!m_pPin)
        hr = E_OUTOFMEMORY;
    else
        m_pPin->AddRef();
    if (FAILED(hr) && phr)
        *phr = hr;
}

CSpooledSourceFilter::~CSpooledSourceFilter()
{
    if (m_pPin) {
        m_pPin->Disconnect();
        m_pPin->Release();
        m_pPin = nullptr;
    }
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
    if (riid == IID_IKsPropertySet)
        return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CSpooledSourceFilter::GetPin(int n) { return n == 0 ? m_pPin : nullptr; }

STDMETHODIMP CSpooledSourceFilter::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* /*pmt*/)
{
    if (!pszFileName)
        return E_POINTER;
    CAutoLock lock(&m_csFilter);
    if (m_pPin && m_pPin->IsConnected())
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
    if (m_pPin && m_pPin->IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    std::unique_ptr<ISpoolInput> pInput;
    bool bWriterWaits = true;
    const HRESULT hr = CHandleSpoolInput::OfHandle(hInput, &pInput, &bWriterWaits);
    if (FAILED(hr))
        return hr;
    return LoadInput(std::move(pInput), bWriterWaits, pszName ? pszName : L"");
}

HRESULT CSpooledSourceFilter::LoadInput(std::unique_ptr<ISpoolInput> pInput, bool bWriterWaits, LPCOLESTR pszName)
{
    // The input loaded before goes first: its thread stops.
    m_pSpool.reset();
    m_name.clear();
    m_dByteRate = 0.0;
    SpoolLimits limits;
    if (m_cbMemory > 0)
        limits.cbMemory = static_cast<std::size_t>(m_cbMemory);
    std::unique_ptr<CSpool> pSpool(new (std::nothrow) CSpool(std::move(pInput), bWriterWaits, limits));
    if (!pSpool)
        return E_OUTOFMEMORY;
    HRESULT hr = pSpool->Start();
    LONGLONG llArrived = 0;
    if (SUCCEEDED(hr))
        hr = pSpool->WaitForBytes(kHeadBytes, nullptr, &llArrived);
    const LONGLONG cbProbe =
        std::min<LONGLONG>(CProgramStreamParser::ProbeScanBytes(), static_cast<LONGLONG>(limits.cbMemory / 4));
    if (SUCCEEDED(hr) && cbProbe > llArrived && !pSpool->Ended()) {
        const auto deadline = std::chrono::steady_clock::now() + kProbeWait;
        hr = pSpool->WaitForBytes(
            cbProbe, [&]() -> HRESULT { return std::chrono::steady_clock::now() < deadline ? S_OK : S_FALSE; },
            &llArrived);
    }
    if (FAILED(hr))
        return hr;
    if (llArrived == 0 && FAILED(pSpool->ReadFailure()))
        return pSpool->ReadFailure();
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
    m_dByteRate = SUCCEEDED(MeasureStreamTiming(&arrived, llArrived, &timing)) ? timing.dByteRate : 0.0;
    m_pSpool = std::move(pSpool);
    m_pPin->IncrementTypeVersion();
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
    if (cbMemory > static_cast<ULONGLONG>(SIZE_MAX))
        return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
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

STDMETHODIMP CSpooledSourceFilter::Set(REFGUID /*guidPropSet*/, DWORD /*dwPropID*/, LPVOID /*pInstanceData*/,
                                       DWORD /*cbInstanceData*/, LPVOID /*pPropData*/, DWORD /*cbPropData*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CSpooledSourceFilter::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                                       LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned)
{
    if (guidPropSet != GUID_NULL)
        return kPropSetUnsupported;
    if (pcbReturned)
        *pcbReturned = 0;
    bool bWritten = false;
    switch (dwPropID) {
    case 6: {
        const double dRate = m_dByteRate;
        if (dRate <= 0.0)
            return kPropIdUnsupported;
        bWritten = WriteProperty(&dRate, pInstanceData, cbInstanceData, pPropData, cbPropData);
        break;
    }
    case 7: {
        const LONGLONG llLimit = 0;
        bWritten = WriteProperty(&llLimit, pInstanceData, cbInstanceData, pPropData, cbPropData);
        break;
    }
    case 8: {
        const double dRate = 1.0;
        bWritten = WriteProperty(&dRate, pInstanceData, cbInstanceData, pPropData, cbPropData);
        break;
    }
    default:
        return kPropIdUnsupported;
    }
    if (!bWritten)
        return E_INVALIDARG;
    if (pcbReturned)
        *pcbReturned = 8;
    return S_OK;
}

STDMETHODIMP CSpooledSourceFilter::QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport)
{
    if (pTypeSupport)
        *pTypeSupport = 0;
    if (guidPropSet != GUID_NULL)
        return kPropSetUnsupported;
    if ((dwPropID != 6 && dwPropID != 7 && dwPropID != 8) || (dwPropID == 6 && m_dByteRate <= 0.0))
        return kPropIdUnsupported;
    if (pTypeSupport)
        *pTypeSupport = kPropertySupportGet;
    return S_OK;
}

void CSpooledSourceFilter::StartReleasing()
{
    if (m_pSpool)
        m_pSpool->StartReleasing();
}

// Reading

HRESULT CSpooledSourceFilter::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                               IMemAllocator** ppActual)
{
    if (!ppActual || !pProps)
        return E_POINTER;
    *ppActual = nullptr;
    ALLOCATOR_PROPERTIES request = *pProps;
    // The spool copies into any buffer; a larger power of two asked for is kept.
    if (request.cbAlign <= 1)
        request.cbAlign = 1;
    request.cbPrefix = 0;

    HRESULT hr = E_FAIL;
    if (pPreferred) {
        ALLOCATOR_PROPERTIES actual{};
        hr = pPreferred->SetProperties(&request, &actual);
        if (SUCCEEDED(hr)) {
            m_lAlign = actual.cbAlign > 0 ? actual.cbAlign : 1;
            pPreferred->AddRef();
            *ppActual = pPreferred;
            return S_OK;
        }
    }
    // The preferred allocator refused (or there was none): one of our own.
    HRESULT hrNew = S_OK;
    CMemAllocator* pOwn = new (std::nothrow) CMemAllocator(L"CSpooledSourceFilter allocator", nullptr, &hrNew);
    if (!pOwn)
        return E_OUTOFMEMORY;
    IMemAllocator* pAllocator = pOwn;
    pAllocator->AddRef();
    ALLOCATOR_PROPERTIES actual{};
    if (SUCCEEDED(hrNew))
        hrNew = pAllocator->SetProperties(&request, &actual);
    if (FAILED(hrNew)) {
        pAllocator->Release();
        return pPreferred ? hr : hrNew;
    }
    m_lAlign = actual.cbAlign > 0 ? actual.cbAlign : 1;
    *ppActual = pAllocator;
    return S_OK;
}

HRESULT CSpooledSourceFilter::SampleRange(IMediaSample* pSample, LONGLONG* pllStart, LONG* pcb)
{
    REFERENCE_TIME rtStart = 0;
    REFERENCE_TIME rtStop = 0;
    const HRESULT hr = pSample->GetTime(&rtStart, &rtStop);
    if (FAILED(hr))
        return hr;
    if (rtStart < 0 || rtStop < rtStart)
        return E_INVALIDARG;
    const LONGLONG llStart = rtStart / UNITS;
    const LONGLONG llLength = rtStop / UNITS - llStart;
    if (llLength > pSample->GetSize())
        return VFW_E_BUFFER_OVERFLOW;
    if (m_lAlign > 1 && llStart % m_lAlign != 0)
        return VFW_E_BADALIGN;
    *pllStart = llStart;
    *pcb = static_cast<LONG>(llLength);
    return S_OK;
}

HRESULT CSpooledSourceFilter::ReadSpool(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    if (!m_pSpool)
        return VFW_E_NOT_CONNECTED;
    return m_pSpool->Read(llPosition, cb, pBuffer, pcbRead,
                          [this]() -> HRESULT { return IsFlushing() ? VFW_E_WRONG_STATE : S_OK; });
}

HRESULT CSpooledSourceFilter::SyncReadAligned(IMediaSample* pSample)
{
    if (!pSample)
        return E_POINTER;
    if (IsFlushing())
        return VFW_E_WRONG_STATE;
    LONGLONG llStart = 0;
    LONG cb = 0;
    HRESULT hr = SampleRange(pSample, &llStart, &cb);
    if (FAILED(hr))
        return hr;
    BYTE* pBuffer = nullptr;
    hr = pSample->GetPointer(&pBuffer);
    if (FAILED(hr))
        return hr;
    LONG cbRead = 0;
    hr = ReadSpool(llStart, cb, pBuffer, &cbRead);
    if (FAILED(hr))
        return hr;
    // A read that a flush cut short is no end of the input.
    if (IsFlushing())
        return VFW_E_WRONG_STATE;
    pSample->SetActualDataLength(cbRead);
    return cbRead == cb ? S_OK : S_FALSE;
}

HRESULT CSpooledSourceFilter::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    if (!pBuffer && lLength > 0)
        return E_POINTER;
    if (llPosition < 0 || lLength < 0)
        return E_INVALIDARG;
    if (IsFlushing())
        return VFW_E_WRONG_STATE;
    LONG cbRead = 0;
    const HRESULT hr = ReadSpool(llPosition, lLength, pBuffer, &cbRead);
    if (FAILED(hr))
        return hr;
    if (IsFlushing())
        return VFW_E_WRONG_STATE;
    return cbRead == lLength ? S_OK : S_FALSE;
}

HRESULT CSpooledSourceFilter::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    if (!pTotal || !pAvailable)
        return E_POINTER;
    if (!m_pSpool)
        return VFW_E_NOT_CONNECTED;
    // The end first: bytes that arrive after the look are not counted twice.
    const bool bEnded = m_pSpool->Ended();
    const LONGLONG llArrived = m_pSpool->Arrived();
    *pAvailable = llArrived;
    *pTotal = llArrived + (bEnded ? 0 : kHeadroom);
    return S_OK;
}

HRESULT CSpooledSourceFilter::Request(IMediaSample* pSample, DWORD_PTR dwUser)
{
    if (!pSample)
        return E_POINTER;
    LONGLONG llStart = 0;
    LONG cb = 0;
    const HRESULT hr = SampleRange(pSample, &llStart, &cb);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> lock(m_mutexRequests);
    if (m_lFlushDepth > 0)
        return VFW_E_WRONG_STATE;
    try {
        m_requests.push_back(PendingRequest{pSample, dwUser, S_OK});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_cvRequests.notify_all();
    return S_OK;
}

HRESULT CSpooledSourceFilter::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser)
{
    if (!ppSample || !pdwUser)
        return E_POINTER;
    *ppSample = nullptr;
    *pdwUser = 0;
    PendingRequest request{};
    {
        std::unique_lock<std::mutex> lock(m_mutexRequests);
        auto ready = [this] { return !m_requests.empty() || m_lFlushDepth > 0; };
        if (dwTimeout == INFINITE) {
            m_cvRequests.wait(lock, ready);
        } else if (!m_cvRequests.wait_for(lock, std::chrono::milliseconds(dwTimeout), ready)) {
            return VFW_E_TIMEOUT;
        }
        if (m_requests.empty())
            return VFW_E_WRONG_STATE;  // flushing, nothing pending
        request = m_requests.front();
        m_requests.pop_front();
        if (m_lFlushDepth > 0 && SUCCEEDED(request.hrCancelled))
            request.hrCancelled = VFW_E_WRONG_STATE;
    }
    *ppSample = request.pSample;
    *pdwUser = request.dwUser;
    if (FAILED(request.hrCancelled))
        return request.hrCancelled;
    return SyncReadAligned(request.pSample);
}

HRESULT CSpooledSourceFilter::BeginFlush()
{
    std::lock_guard<std::mutex> lock(m_mutexRequests);
    ++m_lFlushDepth;
    for (PendingRequest& request : m_requests)
        request.hrCancelled = VFW_E_WRONG_STATE;
    m_cvRequests.notify_all();
    return S_OK;
}

HRESULT CSpooledSourceFilter::EndFlush()
{
    std::lock_guard<std::mutex> lock(m_mutexRequests);
    if (m_lFlushDepth == 0)
        return S_FALSE;
    --m_lFlushDepth;
    return S_OK;
}

BOOL CSpooledSourceFilter::IsFlushing()
{
    std::lock_guard<std::mutex> lock(m_mutexRequests);
    return m_lFlushDepth > 0 ? TRUE : FALSE;
}
