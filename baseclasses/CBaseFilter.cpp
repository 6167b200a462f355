/*
 * Keeps a filter's state and passes each state change on to its connected pins under the filter
 * lock. Pause activates the pins, Run pauses a stopped filter first so that they are active before
 * they run, and Stop makes them inactive. The subclass's GetPinCount and GetPin feed these walks
 * as well as FindPin. StreamTime and NotifyEvent work from the clock and the event sink that
 * SetSyncSource and JoinFilterGraph stored, and registration borrows a filter mapper for one call.
 */
#include "baseclasses/CBaseFilter.h"

#include <cwchar>
#include <new>

#include "baseclasses/CBasePin.h"
#include "baseclasses/CEnumPins.h"
#include "winapi/runtime/CoCreateInstance.h"
#include "baseclasses/WideString.h"

namespace {

// Calls f on each connected pin in pin order, up to the first missing pin. The
// result is the first failure (S_OK when none); with bStopAtFailure the pins
// after a failure are not called.
template <typename PinCall>
HRESULT ForConnectedPins(CBaseFilter* pFilter, bool bStopAtFailure, PinCall&& f)
{
    HRESULT hr = S_OK;
    const int cPins = pFilter->GetPinCount();
    for (int c = 0; c < cPins; c++) {
        CBasePin* pPin = pFilter->GetPin(c);
        if (!pPin)
            break;
        if (!pPin->IsConnected())
            continue;
        const HRESULT hrPin = f(pPin);
        // Only the first failure is kept: S_OK, E_FAIL, E_OUTOFMEMORY gives E_FAIL. A success code
        // such as S_FALSE is not passed on, so the walk then answers S_OK.
        if (FAILED(hrPin) && SUCCEEDED(hr)) {
            hr = hrPin;
            if (bStopAtFailure)
                break;
        }
    }
    return hr;
}

// Calls f with the filter mapper and the registration record; S_FALSE for a
// filter class without a record, the mapper's creation failure when it fails.
template <typename MapperCall>
HRESULT WithFilterMapper(const AMOVIESETUP_FILTER* pSetup, MapperCall&& f)
{
    if (!pSetup)
        return S_FALSE;
    IFilterMapper2* pMapper = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                        reinterpret_cast<void**>(&pMapper));
    if (FAILED(hr))
        return hr;
    const HRESULT hrCall = f(pMapper, *pSetup);
    // The mapper lives only for this call, whether it succeeds or not, so f must not keep the
    // pointer.
    pMapper->Release();
    return hrCall;
}

}  // namespace

CBaseFilter::CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* /*phr*/)
    : CUnknown(pName, pUnk),
      m_State(State_Stopped),
      m_pClock(nullptr),
      m_tStart(0),
      m_clsid(clsid),
      m_pLock(pLock),
      m_pName(nullptr),
      m_pGraph(nullptr),
      m_pSink(nullptr),
      m_PinVersion(1)
{
}

CBaseFilter::~CBaseFilter()
{
    delete[] m_pName;
    SafeRelease(m_pClock);
}

HRESULT CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IBaseFilter)
        return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    if (riid == IID_IMediaFilter)
        return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (riid == IID_IPersist)
        return GetInterface(static_cast<IPersist*>(this), ppv);
    if (riid == IID_IAMovieSetup)
        return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID)
{
    if (!pClsID)
        return E_POINTER;
    *pClsID = m_clsid;
    return S_OK;
}

STDMETHODIMP CBaseFilter::Stop()
{
    CAutoLock lock(m_pLock);
    HRESULT hr = S_OK;
    // Every pin is made inactive, whatever an earlier one answered.
    if (m_State != State_Stopped)
        hr = ForConnectedPins(this, false, [](CBasePin* pPin) { return pPin->Inactive(); });
    // Changed after the walk, so code that a pin runs in Inactive still sees the old state.
    m_State = State_Stopped;
    return hr;
}

STDMETHODIMP CBaseFilter::Pause()
{
    CAutoLock lock(m_pLock);
    // A running filter goes to State_Paused without any call to its pins, which have been active
    // since it left State_Stopped.
    if (m_State == State_Stopped) {
        const HRESULT hr = ForConnectedPins(this, true, [](CBasePin* pPin) { return pPin->Active(); });
        if (FAILED(hr))
            return hr;
    }
    m_State = State_Paused;
    return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(m_pLock);
    // Stored before the pins run, so that a StreamTime call made during their Run already counts
    // from the new start. On a filter that is running already, this is all that changes.
    m_tStart = tStart;
    if (m_State == State_Stopped) {
        // Pause takes m_pLock again on this thread, so the lock must allow re-entry.
        const HRESULT hr = Pause();
        if (FAILED(hr))
            return hr;
    }
    if (m_State != State_Running) {
        const HRESULT hr = ForConnectedPins(this, true, [tStart](CBasePin* pPin) { return pPin->Run(tStart); });
        if (FAILED(hr))
            return hr;
    }
    m_State = State_Running;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD /*dwMSecs*/, FILTER_STATE* State)
{
    if (!State)
        return E_POINTER;
    *State = m_State;
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock)
{
    CAutoLock lock(m_pLock);
    // Counting the new clock before releasing the old one keeps a clock that is set twice from
    // reaching zero in between.
    if (pClock)
        pClock->AddRef();
    IReferenceClock* pOld = m_pClock;
    m_pClock = pClock;
    if (pOld)
        pOld->Release();
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock)
{
    if (!pClock)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    *pClock = m_pClock;
    // Counted under the lock, so SetSyncSource cannot release the clock between the read and the
    // AddRef.
    if (m_pClock)
        m_pClock->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    // The nothrow form turns a failed allocation into null, which the caller then also finds in
    // *ppEnum.
    CEnumPins* pEnum = new (std::nothrow) CEnumPins(this, nullptr);
    *ppEnum = pEnum;
    if (!pEnum)
        return E_OUTOFMEMORY;
    pEnum->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin)
{
    if (!ppPin)
        return E_POINTER;
    *ppPin = nullptr;
    // Tested after *ppPin is cleared, so a null Id also leaves null there.
    if (!Id)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    const int cPins = GetPinCount();
    for (int c = 0; c < cPins; c++) {
        CBasePin* pPin = GetPin(c);
        if (!pPin)
            break;
        // A pin without a name never matches, and the comparison is case-sensitive: "Out" does not
        // find "out".
        if (pPin->Name() && std::wcscmp(pPin->Name(), Id) == 0) {
            *ppPin = pPin;
            pPin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo)
{
    if (!pInfo)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    pInfo->achName[0] = L'\0';
    if (m_pName) {
        // wcsncpy writes no terminator when the name has MAX_FILTER_NAME - 1 characters or more;
        // the next line ends the cut name.
        std::wcsncpy(pInfo->achName, m_pName, MAX_FILTER_NAME - 1);
        pInfo->achName[MAX_FILTER_NAME - 1] = L'\0';
    }
    pInfo->pGraph = m_pGraph;
    if (m_pGraph)
        m_pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName)
{
    CAutoLock lock(m_pLock);
    WCHAR* pNewName = nullptr;
    if (pGraph && pName) {
        // Copied before any member changes, so running out of memory leaves the previous graph,
        // sink and name in place.
        pNewName = NewWideStringCopy(pName);
        if (!pNewName)
            return E_OUTOFMEMORY;
    }
    m_pGraph = pGraph;
    // Cleared first, so that after leaving a graph, or joining one without an event sink,
    // NotifyEvent answers E_NOTIMPL.
    m_pSink = nullptr;
    if (pGraph) {
        // Kept without a reference: the graph holds the filter, so a counted
        // reference back would keep both alive.
        IMediaEventSink* pSink = nullptr;
        if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&pSink))) && pSink) {
            m_pSink = pSink;
            pSink->Release();
        }
    }
    // Freed only after the copy was made, so pName may be the very pointer that FilterName
    // returned. With a null graph pNewName is null and the name is dropped.
    delete[] m_pName;
    m_pName = pNewName;
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR* /*pVendorInfo*/)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBaseFilter::Register()
{
    return WithFilterMapper(GetSetupData(), [](IFilterMapper2* pMapper, const AMOVIESETUP_FILTER& setup) {
        REGFILTER2 rf2{};
        // Version 1 tells the mapper to read the pins through cPins and rgPins.
        rf2.dwVersion = 1;
        rf2.dwMerit = setup.dwMerit;
        rf2.cPins = setup.nPins;
        rf2.rgPins = setup.lpPin;
        // No category: the mapper files the filter under the legacy DirectShow filters.
        return pMapper->RegisterFilter(*setup.clsID, setup.strName, nullptr, nullptr, nullptr, &rf2);
    });
}

STDMETHODIMP CBaseFilter::Unregister()
{
    const HRESULT hr = WithFilterMapper(GetSetupData(), [](IFilterMapper2* pMapper, const AMOVIESETUP_FILTER& setup) {
        return pMapper->UnregisterFilter(nullptr, nullptr, *setup.clsID);
    });
    // A filter that is not registered is as unregistered as it can be.
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_OK : hr;
}

HRESULT CBaseFilter::StreamTime(REFERENCE_TIME* prtStream)
{
    if (!prtStream)
        return E_POINTER;
    // Read once, so the pointer tested is the pointer used.
    IReferenceClock* pClock = m_pClock;
    if (!pClock)
        return VFW_E_NO_CLOCK;
    // Times are in units of 100 nanoseconds: a clock at 50,000,000 and a start of 30,000,000 give
    // 20,000,000, two seconds into the stream. Before the start the result is negative.
    REFERENCE_TIME rtNow = 0;
    const HRESULT hr = pClock->GetTime(&rtNow);
    if (FAILED(hr))
        return hr;
    *prtStream = rtNow - m_tStart;
    return S_OK;
}

LONG CBaseFilter::GetPinVersion()
{
    return m_PinVersion;
}

void CBaseFilter::IncrementPinVersion()
{
    // The atomic add loses no increment when two threads change the pins at once.
    m_PinVersion.fetch_add(1);
}

const AMOVIESETUP_FILTER* CBaseFilter::GetSetupData()
{
    // With this default, Register and Unregister return S_FALSE without creating a mapper.
    return nullptr;
}

HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2)
{
    IMediaEventSink* pSink = m_pSink;
    if (!pSink)
        return E_NOTIMPL;
    // Replaces whatever the caller passed. The cast to IBaseFilter matters because the class has
    // several bases, and a plain this could be a different address from the interface pointer.
    if (EventCode == EC_COMPLETE)
        EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    return pSink->Notify(static_cast<LONG>(EventCode), EventParam1, EventParam2);
}
