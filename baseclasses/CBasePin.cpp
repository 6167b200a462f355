/*
 * Implements the connection protocol shared by both pin directions, together with the pin's
 * identity and type queries. Connect searches for a type both pins accept and runs one
 * AttemptConnection per candidate, which calls the peer's ReceiveConnection. Derived pins take
 * part through virtual steps such as CheckConnect, CheckMediaType, CompleteConnect and
 * BreakConnect. m_Connected and m_mt describe the current connection, are set and cleared
 * together, and are changed by the protocol under m_pLock.
 */
#include "baseclasses/CBasePin.h"

#include <cwchar>
#include <new>

#include "baseclasses/CEnumMediaTypes.h"
#include "baseclasses/WideString.h"

namespace {

// A pin takes a new connection only while it has none and its filter is stopped.
HRESULT CheckCanConnect(const CBasePin& pin)
{
    // This test comes first, so a connected pin in a running filter reports
    // VFW_E_ALREADY_CONNECTED.
    if (pin.IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    if (!pin.IsStopped())
        return VFW_E_NOT_STOPPED;
    return S_OK;
}

// Results that say only "not this type": a more telling failure met while trying
// other types is reported in their place.
bool IsPlainRefusal(HRESULT hr)
{
    return hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED;
}

}  // namespace

CBasePin::CBasePin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr),
      m_pName(nullptr),
      m_Connected(nullptr),
      m_dir(dir),
      m_pLock(pLock),
      m_bRunTimeError(FALSE),
      m_bTryMyTypesFirst(FALSE),
      m_pFilter(pFilter),
      m_pQSink(nullptr),
      m_TypeVersion(1),
      m_tStart(0),
      m_tStop(MAX_TIME),
      m_dRate(1.0)
{
    if (pName) {
        m_pName = NewWideStringCopy(pName);
        // phr is written only on failure, so a caller has to initialise it before constructing the
        // pin.
        if (!m_pName && phr)
            *phr = E_OUTOFMEMORY;
    }
}

CBasePin::~CBasePin()
{
    // BreakConnect is not called here: the derived part is already destroyed, so its override
    // could not run. Derived pins release their own resources in their destructors.
    SafeRelease(m_Connected);
    delete[] m_pName;
}

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    // The casts matter because each interface base has its own position in the object; the pointer
    // handed out must be the one for the requested interface.
    if (riid == IID_IPin)
        return GetInterface(static_cast<IPin*>(this), ppv);
    if (riid == IID_IQualityControl)
        return GetInterface(static_cast<IQualityControl*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// IPin

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt)
{
    if (!pReceivePin)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    if (const HRESULT hrCan = CheckCanConnect(*this); FAILED(hrCan))
        return hrCan;
    HRESULT hr = S_OK;
    if (pmt) {
        // The deep copy owns its format block and frees it on every exit; a failed copy shows up
        // in hr.
        const CMediaType mt(*pmt, &hr);
        if (FAILED(hr))
            return hr;
        hr = AgreeMediaType(pReceivePin, &mt);
    } else {
        hr = AgreeMediaType(pReceivePin, nullptr);
    }
    // Flattens other success codes to S_OK, so callers may compare with S_OK.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt)
{
    if (pmt && !pmt->IsPartiallySpecified())
        return AttemptConnection(pReceivePin, pmt);

    // Keeps the most telling failure across both passes. If pass 0 ends with E_OUTOFMEMORY and
    // pass 1 with VFW_E_NO_ACCEPTABLE_TYPES, E_OUTOFMEMORY is returned; if both are telling, pass
    // 1 wins.
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    // With m_bTryMyTypesFirst FALSE, i = 0 gives true and the receiver's list, i = 1 gives false
    // and this pin's list. With TRUE the two swap. A list that cannot be enumerated is skipped.
    for (int i = 0; i < 2; i++) {
        // Pass 0 is the receiver's list unless this pin's types go first.
        const bool bReceiverTypes = (i == 0) != (m_bTryMyTypesFirst != FALSE);
        IEnumMediaTypes* pEnum = nullptr;
        HRESULT hr = bReceiverTypes ? pReceivePin->EnumMediaTypes(&pEnum) : EnumMediaTypes(&pEnum);
        if (SUCCEEDED(hr) && pEnum) {
            hr = TryMediaTypes(pReceivePin, pmt, pEnum);
            pEnum->Release();
            if (SUCCEEDED(hr))
                return S_OK;
            if (!IsPlainRefusal(hr) && hr != VFW_E_NO_ACCEPTABLE_TYPES)
                hrFailure = hr;
        }
    }
    return hrFailure;
}

HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum)
{
    HRESULT hr = pEnum->Reset();
    if (FAILED(hr))
        return hr;
    HRESULT hrFailure = S_OK;
    for (;;) {
        AM_MEDIA_TYPE* pCandidate = nullptr;
        ULONG cFetched = 0;
        hr = pEnum->Next(1, &pCandidate, &cFetched);
        // Any result but one fetched type ends the search, an enumerator error included; the
        // caller sees only what the attempts so far produced.
        if (hr != S_OK || cFetched != 1 || !pCandidate) {
            if (pCandidate)
                DeleteMediaType(pCandidate);
            return hrFailure == S_OK ? VFW_E_NO_ACCEPTABLE_TYPES : hrFailure;
        }
        HRESULT hrCopy = S_OK;
        const CMediaType candidate(*pCandidate, &hrCopy);
        // The candidate has its own copy of the format block, so the enumerator's structure can be
        // freed at once, before any of the exits below.
        DeleteMediaType(pCandidate);
        if (FAILED(hrCopy))
            return hrCopy;
        // A partial type acts as a filter here: the complete candidate is what gets proposed,
        // never pmt itself.
        if (!pmt || candidate.MatchesPartial(pmt)) {
            hr = AttemptConnection(pReceivePin, &candidate);
            if (SUCCEEDED(hr))
                return hr;
            // The first telling failure is kept. If three candidates fail with
            // VFW_E_TYPE_NOT_ACCEPTED, E_OUTOFMEMORY and VFW_E_NO_ALLOCATOR, the result is
            // E_OUTOFMEMORY.
            if (SUCCEEDED(hrFailure) && !IsPlainRefusal(hr))
                hrFailure = hr;
        }
    }
}

HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt)
{
    // Connect already holds this lock on the same thread, so m_pLock must allow nested entry.
    CAutoLock lock(m_pLock);
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    if (hr == S_OK) {
        // The peer is recorded before SetMediaType and CompleteConnect, so overrides of these
        // steps can use m_Connected.
        m_Connected = pReceivePin;
        m_Connected->AddRef();
        hr = SetMediaType(pmt);
        if (SUCCEEDED(hr)) {
            hr = pReceivePin->ReceiveConnection(this, pmt);
            if (SUCCEEDED(hr)) {
                hr = CompleteConnect(pReceivePin);
                if (SUCCEEDED(hr))
                    return hr;
                // The peer has already accepted and holds a reference to this pin, so it must be
                // told to let go. When ReceiveConnection itself fails, the peer undoes its own
                // side.
                pReceivePin->Disconnect();
            }
        }
    } else if (SUCCEEDED(hr) || IsPlainRefusal(hr)) {
        // A success code such as S_FALSE from CheckMediaType must not leave as success, since no
        // connection was made.
        hr = VFW_E_TYPE_NOT_ACCEPTED;
    }
    BreakConnect();
    SafeRelease(m_Connected);
    m_mt.InitMediaType();
    return hr;
}

STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt)
{
    if (!pConnector || !pmt)
        return E_POINTER;
    // When the connector is a CBasePin, it calls this from AttemptConnection with its own filter's
    // lock held, so the receiver's lock is taken second.
    CAutoLock lock(m_pLock);
    if (const HRESULT hrCan = CheckCanConnect(*this); FAILED(hrCan))
        return hrCan;
    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    const CMediaType mt(*pmt, &hr);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(&mt);
    if (hr != S_OK) {
        BreakConnect();
        return (SUCCEEDED(hr) || IsPlainRefusal(hr)) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
    }
    m_Connected = pConnector;
    m_Connected->AddRef();
    hr = SetMediaType(&mt);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr))
            return S_OK;
    }
    // The peer is dropped before BreakConnect here, the reverse of AttemptConnection, so a
    // BreakConnect override must cope with a null m_Connected.
    SafeRelease(m_Connected);
    m_mt.InitMediaType();
    BreakConnect();
    return hr;
}

STDMETHODIMP CBasePin::Disconnect()
{
    CAutoLock lock(m_pLock);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    // Only this side is undone; the peer keeps its reference until its own Disconnect is called.
    return DisconnectInternal();
}

HRESULT CBasePin::DisconnectInternal()
{
    if (!m_Connected)
        return S_FALSE;
    const HRESULT hr = BreakConnect();
    // A refusal from BreakConnect leaves m_Connected and m_mt untouched, so the pin still counts
    // as connected and Disconnect can be tried again.
    if (FAILED(hr))
        return hr;
    SafeRelease(m_Connected);
    m_mt.InitMediaType();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin)
{
    if (!pPin)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    *pPin = m_Connected;
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    m_Connected->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    if (!m_Connected) {
        // What a fresh CMediaType holds: null GUIDs, fixed-size samples of size 1.
        *pmt = AM_MEDIA_TYPE{};
        pmt->bFixedSizeSamples = TRUE;
        pmt->lSampleSize = 1;
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo)
{
    if (!pInfo)
        return E_POINTER;
    pInfo->pFilter = m_pFilter;
    if (m_pFilter)
        m_pFilter->AddRef();
    pInfo->achName[0] = L'\0';
    if (m_pName) {
        // wcsncpy adds no terminator when the source fills the count, so one is written by hand. A
        // name of exactly MAX_PIN_NAME characters loses its last one.
        std::wcsncpy(pInfo->achName, m_pName, MAX_PIN_NAME - 1);
        pInfo->achName[MAX_PIN_NAME - 1] = L'\0';
    }
    pInfo->dir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir)
{
    if (!pPinDir)
        return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id)
{
    if (!Id)
        return E_POINTER;
    *Id = nullptr;
    const WCHAR* pName = m_pName ? m_pName : L"";
    // The length includes the terminator: a three-character name gives cch 4 and an allocation of
    // 4 * sizeof(WCHAR) bytes. The caller frees it with CoTaskMemFree.
    const std::size_t cch = std::wcslen(pName) + 1;
    auto* pCopy = static_cast<WCHAR*>(CoTaskMemAlloc(cch * sizeof(WCHAR)));
    if (!pCopy)
        return E_OUTOFMEMORY;
    std::wmemcpy(pCopy, pName, cch);
    *Id = pCopy;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return E_POINTER;
    HRESULT hr = S_OK;
    // No lock is taken on this path, so CheckMediaType can run without the pin lock, unlike during
    // a connection.
    const CMediaType mt(*pmt, &hr);
    if (FAILED(hr))
        return hr;
    // Anything but S_OK refuses, a failure included: the answer is S_OK or S_FALSE.
    return CheckMediaType(&mt) == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    CEnumMediaTypes* pEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
    *ppEnum = pEnum;
    if (!pEnum)
        return E_OUTOFMEMORY;
    // This reference belongs to the caller, whose Release ends the enumerator's life.
    pEnum->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin** /*apPin*/, ULONG* /*nPin*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBasePin::EndOfStream()
{
    return S_OK;
}

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    // The values are only stored; passing the segment downstream is left to derived code.
    m_tStart = tStart;
    m_tStop = tStop;
    m_dRate = dRate;
    return S_OK;
}

// IQualityControl

STDMETHODIMP CBasePin::Notify(IBaseFilter* /*pSender*/, Quality /*q*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBasePin::SetSink(IQualityControl* piqc)
{
    CAutoLock lock(m_pLock);
    // The caller must keep the sink alive while it is set, since no reference holds it here.
    m_pQSink = piqc;
    return S_OK;
}

// Connection steps

HRESULT CBasePin::SetMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    return m_mt.Set(*pmt);
}

HRESULT CBasePin::CheckConnect(IPin* pPin)
{
    if (!pPin)
        return E_POINTER;
    // Starting from this pin's own direction means a peer that reports success without writing a
    // value is refused.
    PIN_DIRECTION pd = m_dir;
    const HRESULT hr = pPin->QueryDirection(&pd);
    if (FAILED(hr))
        return hr;
    return pd == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

HRESULT CBasePin::BreakConnect()
{
    return S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin* /*pReceivePin*/)
{
    return S_OK;
}

HRESULT CBasePin::Active()
{
    return S_OK;
}

HRESULT CBasePin::Inactive()
{
    return S_OK;
}

HRESULT CBasePin::Run(REFERENCE_TIME /*tStart*/)
{
    return S_OK;
}

HRESULT CBasePin::GetMediaType(int iPosition, CMediaType* /*pMediaType*/)
{
    // VFW_S_NO_MORE_ITEMS is a success code, so callers must compare with S_OK instead of using
    // SUCCEEDED: position 0 already gives it here, position -1 gives E_INVALIDARG.
    return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

LONG CBasePin::GetMediaTypeVersion()
{
    return m_TypeVersion;
}

void CBasePin::IncrementTypeVersion()
{
    // A derived pin calls this after its type list changes, so that enumerators already handed out
    // notice. The atomic add needs no pin lock.
    m_TypeVersion.fetch_add(1);
}
