/*
 * Turns the pull calls of a connected pin into checked reads of bytes that a subclass supplies.
 * The pin's reader forwards each call to the filter, where SyncRead and SyncReadAligned meet in
 * ReadChecked, which calls the subclass's ReadStream, CheckUnchanged and NoteRead in that order.
 * Request only checks and queues a sample; WaitForNext takes it back and does the read on the
 * calling thread. The request queue also holds the flush state that the reads consult, and
 * RequestAllocator sets the alignment that later sample reads are held to.
 */
#include "host/CAsyncSourceFilter.h"

#include <cstring>
#include <new>

#include "baseclasses/CMemAllocator.h"

namespace {

// KS results: a property set or id the source does not answer
// (HRESULT_FROM_WIN32 of ERROR_NOT_FOUND, ERROR_SET_NOT_FOUND).
constexpr HRESULT kPropIdUnsupported = static_cast<HRESULT>(0x80070490u);
constexpr HRESULT kPropSetUnsupported = static_cast<HRESULT>(0x80070492u);
// IKsPropertySet::QuerySupported: the value can be read.
constexpr DWORD kPropertySupportGet = 1;

// A 64-bit value for the property buffers; false when neither can take it.
bool WriteProperty(const void* pValue, LPVOID pInstanceData, DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData)
{
    constexpr DWORD cbValue = 8;
    bool bWritten = false;
    // Each buffer is judged by itself: with 4 bytes of instance data and 8 of property data, only
    // the second is written and the result is still true. The copy goes through memcpy, so neither
    // buffer has to be aligned for an 8-byte value.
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

}  // namespace

// CAsyncSourcePin

CAsyncSourcePin::CAsyncSourcePin(CAsyncSourceFilter* pSource, CCritSec* pLock, HRESULT* phr)
    : CBasePin(L"CAsyncSourcePin", pSource, pLock, phr, L"Output", PINDIR_OUTPUT),
      m_Reader(this, pSource),
      m_pSource(pSource)
{
}

HRESULT CAsyncSourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IAsyncReader)
        return GetInterface(static_cast<IAsyncReader*>(&m_Reader), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CAsyncSourcePin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    if (!m_pSource->IsLoaded())
        return VFW_E_TYPE_NOT_ACCEPTED;
    const CMediaType& mt = m_pSource->OutputType();
    // GUID_NULL in the proposed type acts as a wildcard, major type and subtype apart. A mismatch
    // gives S_FALSE, which SUCCEEDED lets through, so a caller has to compare with S_OK.
    const bool bMajor = pmt->majortype == GUID_NULL || pmt->majortype == mt.majortype;
    const bool bSub = pmt->subtype == GUID_NULL || pmt->subtype == mt.subtype;
    return bMajor && bSub ? S_OK : S_FALSE;
}

HRESULT CAsyncSourcePin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 0 || !m_pSource->IsLoaded())
        return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_pSource->OutputType());
}

HRESULT CAsyncSourcePin::CheckConnect(IPin* pPin)
{
    const HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr))
        return hr;
    return m_pSource->IsLoaded() ? S_OK : VFW_E_NOT_CONNECTED;
}

HRESULT CAsyncSourcePin::Active()
{
    // The subclass is told first, so whatever its OnActive prepares is in place before the base
    // class activates the pin.
    m_pSource->OnActive();
    return CBasePin::Active();
}

STDMETHODIMP CAsyncSourcePin::CReader::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                                        IMemAllocator** ppActual)
{
    return m_pSource->RequestAllocator(pPreferred, pProps, ppActual);
}

STDMETHODIMP CAsyncSourcePin::CReader::Request(IMediaSample* pSample, DWORD_PTR dwUser)
{
    return m_pSource->Request(pSample, dwUser);
}

STDMETHODIMP CAsyncSourcePin::CReader::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser)
{
    return m_pSource->WaitForNext(dwTimeout, ppSample, pdwUser);
}

STDMETHODIMP CAsyncSourcePin::CReader::SyncReadAligned(IMediaSample* pSample)
{
    return m_pSource->SyncReadAligned(pSample);
}

STDMETHODIMP CAsyncSourcePin::CReader::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    return m_pSource->SyncRead(llPosition, lLength, pBuffer);
}

STDMETHODIMP CAsyncSourcePin::CReader::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    return m_pSource->Length(pTotal, pAvailable);
}

STDMETHODIMP CAsyncSourcePin::CReader::BeginFlush()
{
    return m_pSource->BeginFlush();
}

STDMETHODIMP CAsyncSourcePin::CReader::EndFlush()
{
    return m_pSource->EndFlush();
}

// CAsyncSourceFilter

CAsyncSourceFilter::CAsyncSourceFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid, phr)
{
    HRESULT hr = S_OK;
    // The pin gets the filter's own lock, so connecting it and loading a source exclude each
    // other. The reference added below keeps it alive until the destructor.
    m_pPin = new (std::nothrow) CAsyncSourcePin(this, &m_csFilter, &hr);
    if (!m_pPin)
        hr = E_OUTOFMEMORY;
    else
        m_pPin->AddRef();
    // Written on failure only: a failure the base constructor may have stored in *phr is not
    // overwritten with success.
    if (FAILED(hr) && phr)
        *phr = hr;
}

CAsyncSourceFilter::~CAsyncSourceFilter()
{
    // Disconnecting comes first, while the filter's own reference still keeps the pin alive.
    DisconnectOutput();
    if (m_pPin) {
        m_pPin->Release();
        m_pPin = nullptr;
    }
}

void CAsyncSourceFilter::DisconnectOutput()
{
    if (m_pPin)
        m_pPin->Disconnect();
}

HRESULT CAsyncSourceFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IKsPropertySet)
        return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CAsyncSourceFilter::GetPin(int n)
{
    // The pointer comes back without an added reference; an index other than 0 gives null.
    return n == 0 ? m_pPin : nullptr;
}

// IKsPropertySet

STDMETHODIMP CAsyncSourceFilter::Set(REFGUID /*guidPropSet*/, DWORD /*dwPropID*/, LPVOID /*pInstanceData*/,
                                     DWORD /*cbInstanceData*/, LPVOID /*pPropData*/, DWORD /*cbPropData*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CAsyncSourceFilter::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                                     LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned)
{
    // An unknown set returns before *pcbReturned is touched; from here on, a failure leaves it at
    // 0, and only a value really written sets it to 8.
    if (guidPropSet != GUID_NULL)
        return kPropSetUnsupported;
    if (pcbReturned)
        *pcbReturned = 0;
    bool bWritten = false;
    switch (dwPropID) {
    case 6: {
        const double dRate = ByteRate();
        // An unknown rate is reported as an unsupported property rather than as a rate of zero,
        // which a caller might divide by.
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

STDMETHODIMP CAsyncSourceFilter::QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport)
{
    if (pTypeSupport)
        *pTypeSupport = 0;
    if (guidPropSet != GUID_NULL)
        return kPropSetUnsupported;
    if (dwPropID != 6 && dwPropID != 7 && dwPropID != 8)
        return kPropIdUnsupported;
    // Keeps this answer in step with Get, which refuses property 6 under the same condition. The
    // rate is asked for anew, so the answer can change once it becomes known.
    if (dwPropID == 6 && ByteRate() <= 0.0)
        return kPropIdUnsupported;
    if (pTypeSupport)
        *pTypeSupport = kPropertySupportGet;
    return S_OK;
}

// Reading

HRESULT CAsyncSourceFilter::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                             IMemAllocator** ppActual)
{
    if (!ppActual || !pProps)
        return E_POINTER;
    *ppActual = nullptr;

    // The adjustments are made to a copy; the caller's structure keeps what it asked for.
    ALLOCATOR_PROPERTIES request = *pProps;
    // The reads copy into any buffer; a larger power of two asked for is kept.
    if (request.cbAlign <= 1)
        request.cbAlign = 1;
    request.cbPrefix = 0;

    HRESULT hr = E_FAIL;
    if (pPreferred) {
        ALLOCATOR_PROPERTIES actual{};
        hr = pPreferred->SetProperties(&request, &actual);
        if (SUCCEEDED(hr)) {
            // The alignment the allocator granted counts, not the one requested, since SampleRange
            // checks starts against it. Values below 1 become 1, which turns that check off.
            m_lAlign = actual.cbAlign > 0 ? actual.cbAlign : 1;
            pPreferred->AddRef();
            *ppActual = pPreferred;
            return S_OK;
        }
    }

    // The preferred allocator refused (or there was none): one of our own.
    HRESULT hrNew = S_OK;
    CMemAllocator* pOwn = new (std::nothrow) CMemAllocator(L"CAsyncSourceFilter allocator", nullptr, &hrNew);
    if (!pOwn)
        return E_OUTOFMEMORY;
    IMemAllocator* pAllocator = pOwn;
    // This one reference passes to the caller through *ppActual on success; on the failure paths
    // Release gives it up, and the allocator goes with it.
    pAllocator->AddRef();
    if (FAILED(hrNew)) {
        pAllocator->Release();
        return hrNew;
    }
    ALLOCATOR_PROPERTIES actual{};
    hrNew = pAllocator->SetProperties(&request, &actual);
    if (FAILED(hrNew)) {
        pAllocator->Release();
        // When both allocators refuse, the caller gets the error of the one it offered; without an
        // offer, that of the filter's own.
        return pPreferred ? hr : hrNew;
    }
    m_lAlign = actual.cbAlign > 0 ? actual.cbAlign : 1;
    *ppActual = pAllocator;
    return S_OK;
}

// Sample times carry byte positions scaled by UNITS (10,000,000). A start of 20,480,000,000 and a
// stop of 40,960,000,000 name bytes 2048 up to 4096, so 2048 bytes. With an alignment of 512 that
// start passes (2048 % 512 is 0), while a start at byte 2050 fails with VFW_E_BADALIGN. The
// outputs are written only when every check has passed.
HRESULT CAsyncSourceFilter::SampleRange(IMediaSample* pSample, LONGLONG* pllStart, LONG* pcb)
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
    // Besides protecting the buffer, this bound makes the cast to LONG below lossless, because
    // GetSize itself returns a LONG.
    if (llLength > pSample->GetSize())
        return VFW_E_BUFFER_OVERFLOW;
    const LONG lAlign = m_lAlign;
    if (lAlign > 1 && llStart % lAlign != 0)
        return VFW_E_BADALIGN;
    *pllStart = llStart;
    *pcb = static_cast<LONG>(llLength);
    return S_OK;
}

// The flush state is asked for twice because a flush may begin between the two looks. The first
// decides whether a short count can be held against the source, the second whether the caller may
// see the result at all. A read that got all its bytes still fails when a flush has begun by the
// end.
HRESULT CAsyncSourceFilter::ReadChecked(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    HRESULT hr = ReadStream(llPosition, cb, pBuffer, pcbRead);
    // A read that a flush cut short says nothing about the source.
    if (SUCCEEDED(hr) && !IsFlushing())
        hr = CheckUnchanged(llPosition, cb, *pcbRead);
    if (FAILED(hr))
        return hr;
    // Called before the flush verdict, so the subclass also learns of reads whose result is then
    // withheld.
    NoteRead(llPosition, cb, *pcbRead);
    // A read that a flush cut short is no end of the source.
    return IsFlushing() ? VFW_E_WRONG_STATE : S_OK;
}

HRESULT CAsyncSourceFilter::SyncReadAligned(IMediaSample* pSample)
{
    if (!pSample)
        return E_POINTER;
    // Spares a read that ReadChecked would reject anyway; a flush that begins after this line is
    // caught there.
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
    hr = ReadChecked(llStart, cb, pBuffer, &cbRead);
    if (FAILED(hr))
        return hr;
    // Set only after a successful read. If 2048 bytes were wanted and the source ended after 512,
    // the sample's length becomes 512 and the result is S_FALSE.
    pSample->SetActualDataLength(cbRead);
    return cbRead == cb ? S_OK : S_FALSE;
}

HRESULT CAsyncSourceFilter::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    // A null buffer is accepted for a length of zero, where nothing has to be stored.
    if (!pBuffer && lLength > 0)
        return E_POINTER;
    if (llPosition < 0 || lLength < 0)
        return E_INVALIDARG;
    if (IsFlushing())
        return VFW_E_WRONG_STATE;
    LONG cbRead = 0;
    const HRESULT hr = ReadChecked(llPosition, lLength, pBuffer, &cbRead);
    if (FAILED(hr))
        return hr;
    return cbRead == lLength ? S_OK : S_FALSE;
}

HRESULT CAsyncSourceFilter::Request(IMediaSample* pSample, DWORD_PTR dwUser)
{
    if (!pSample)
        return E_POINTER;
    LONGLONG llStart = 0;
    LONG cb = 0;
    // The range is worked out only to refuse a bad sample before it is queued. The values are
    // dropped, and SyncReadAligned derives them again from the sample, so its times must stay
    // unchanged until WaitForNext takes it. Flushing is left to Add, which tests it under the
    // queue's lock.
    const HRESULT hr = SampleRange(pSample, &llStart, &cb);
    if (FAILED(hr))
        return hr;
    return m_requests.Add(pSample, dwUser);
}

HRESULT CAsyncSourceFilter::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser)
{
    if (!ppSample || !pdwUser)
        return E_POINTER;
    *ppSample = nullptr;
    *pdwUser = 0;
    CAsyncRequestQueue::Request request{};
    // The time-out limits the wait for a queued request, not the read that follows. When it
    // passes, the outputs keep the null and zero set above.
    const HRESULT hr = m_requests.Take(dwTimeout, &request);
    if (FAILED(hr))
        return hr;
    *ppSample = request.pSample;
    *pdwUser = request.dwUser;
    // The sample and its user value are already handed out here, so the caller gets its sample
    // back even when the request was cancelled or the read below fails.
    if (FAILED(request.hrCancelled))
        return request.hrCancelled;
    return SyncReadAligned(request.pSample);
}

HRESULT CAsyncSourceFilter::BeginFlush()
{
    return m_requests.BeginFlush();
}

HRESULT CAsyncSourceFilter::EndFlush()
{
    return m_requests.EndFlush();
}

BOOL CAsyncSourceFilter::IsFlushing()
{
    return m_requests.IsFlushing();
}

BOOL CAsyncSourceFilter::WaitForFlush(DWORD dwTimeout)
{
    // Lets a ReadStream that waits for more bytes pause in steps and stop as soon as TRUE comes
    // back.
    return m_requests.WaitForFlush(dwTimeout);
}
