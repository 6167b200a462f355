// CBaseFilter: the filter base class. It keeps the filter state, the stream start
// time, the reference clock and the graph it joined, walks its pins on state
// changes, enumerates and finds them, posts events to the graph and registers the
// filter through the filter mapper.
#pragma once

#include <atomic>

#include "baseclasses/ComBase.h"
#include "winapi/Interfaces.h"
#include "baseclasses/Sync.h"
#include "winapi/WinTypes.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
public:
    // pLock is the filter lock: it guards the state, the clock and the graph
    // pointers, and every pin of the filter takes it too. It must outlive the
    // filter. No failure is reported through phr.
    CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr = nullptr);
    // Releases the clock; the graph and its event sink were never counted.
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN

    // IBaseFilter, IMediaFilter, IPersist and IAMovieSetup, then CUnknown's.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    STDMETHODIMP GetClassID(CLSID* pClsID) override;

    // IMediaFilter
    // Calls Inactive on every connected pin (all of them, the first failure is
    // returned) and the state becomes State_Stopped whatever they answer.
    STDMETHODIMP Stop() override;
    // From State_Stopped: Active on every connected pin in index order; the first
    // failure is returned and leaves the state unchanged. Then State_Paused.
    STDMETHODIMP Pause() override;
    // Records tStart as the stream start. From State_Stopped, Pause first (its
    // failure is returned). Unless already running: Run(tStart) on every connected
    // pin in index order, the first failure returned (the state stays as it was).
    // Then State_Running.
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    // The state never is intermediate here: S_OK at once.
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
    // Keeps one reference on the new clock (null allowed) and drops the old one.
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    // The clock with one reference added, or null; S_OK either way.
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;

    // IBaseFilter
    // A CEnumPins over GetPin; pins come out with one reference each.
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    // The pin whose Name() equals Id, with one reference; VFW_E_NOT_FOUND.
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    // The name given by JoinFilterGraph (empty before) and the graph with one
    // reference (null when the filter is in no graph).
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    // Keeps pGraph and its IMediaEventSink without counting them (the graph owns
    // the filter) and a copy of pName. A null graph leaves the graph.
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    // E_NOTIMPL.
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // IAMovieSetup
    // Registers GetSetupData's record through IFilterMapper2 (S_FALSE when the
    // filter has none). The record's pins are version-1 REGFILTERPINS.
    STDMETHODIMP Register() override;
    // Unregisters the filter class from the filter mapper (S_FALSE without a record;
    // S_OK when it was not registered).
    STDMETHODIMP Unregister() override;

    // Clock time minus the stream start; VFW_E_NO_CLOCK without a clock, the
    // clock's failure when it fails. Takes no lock, so that streaming threads may
    // call it while the control thread holds the filter lock and waits for them;
    // the clock is changed only while the filter is stopped.
    virtual HRESULT StreamTime(REFERENCE_TIME* prtStream);

    // The pin-list version: enumerators compare it to notice pins added or removed.
    virtual LONG GetPinVersion();
    void IncrementPinVersion();

    // Pins by index from 0; GetPin gives no reference, null out of range.
    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int n) = 0;

    // The registration record of the filter class; null here.
    virtual const AMOVIESETUP_FILTER* GetSetupData();

    BOOL IsActive() const { return m_State != State_Stopped; }
    BOOL IsStopped() const { return m_State == State_Stopped; }
    FILTER_STATE State() const { return m_State; }

    // Posts an event to the graph's IMediaEventSink: E_NOTIMPL when the filter is
    // in no graph. EC_COMPLETE carries this filter (IBaseFilter*) as its second
    // parameter, as the graph expects.
    HRESULT NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);

    IFilterGraph* GetFilterGraph() const { return m_pGraph; }
    // Name given by JoinFilterGraph, null before.
    LPCWSTR FilterName() const { return m_pName; }

protected:
    // Atomic because streaming threads test it (CheckStreaming, IsStopped) while
    // the control thread changes it under the filter lock.
    std::atomic<FILTER_STATE> m_State;
    IReferenceClock* m_pClock;  // counted; null for no clock
    std::atomic<REFERENCE_TIME> m_tStart;  // stream start given to Run
    CLSID m_clsid;
    CCritSec* m_pLock;
    WCHAR* m_pName;             // owned copy of the name given by JoinFilterGraph
    IFilterGraph* m_pGraph;     // not counted
    IMediaEventSink* m_pSink;   // the graph's, not counted
    std::atomic<LONG> m_PinVersion;
};
