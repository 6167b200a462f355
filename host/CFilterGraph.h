// CFilterGraph: the filter graph a host application builds around the splitter.
// It holds its filters (one counted reference each), connects their pins with
// the platform's connection protocol, changes their state in the platform's
// order, chooses the graph clock, and collects the events the filters post
// through its IMediaEventSink.
//
// State changes walk the filters downstream first (sinks, then the splitter,
// then the source), so that no filter delivers to one that is not ready for it.
// Run gives every filter the same start time, read from the graph clock (0
// without a clock); a run resumed after a pause starts later by the time spent
// paused, so stream times go on where they stopped.
//
// Events. EC_COMPLETE from a renderer (a filter with a connected input pin and no
// output pin) is counted: the graph queues its own EC_COMPLETE once
// every renderer of the run has reported one; a run started from stopped with
// no renderer at all completes at once (its EC_COMPLETE is queued by Run). Every other event is queued as it
// arrives (EC_ERRORABORT with its HRESULT, the splitter reader's 0x204, 0x205,
// 0x206, ...).
//
// Threads and locks: m_csGraph (the control lock) guards the filter list, the
// state and the clock; it is taken by the control operations and held while
// filters change state. m_mutexEvents guards the event queue and the completion
// count; Notify, called on any streaming thread (also while the control thread
// holds m_csGraph and waits for that thread), takes only m_mutexEvents, which is
// never held while a filter is called. Order: m_csGraph before m_mutexEvents.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "baseclasses/ComBase.h"
#include "baseclasses/Sync.h"
#include "host/ComPtr.h"
#include "winapi/Interfaces.h"

struct GraphEvent {
    LONG lEventCode;
    LONG_PTR lParam1;
    LONG_PTR lParam2;
};

// Name of an event a graph holding the splitter posts: the splitter's own
// ("read failed"), else the system's ("EC_COMPLETE"), else null.
const char* GraphEventName(LONG lEventCode);

class CFilterGraph : public CUnknown, public IFilterGraph, public IMediaEventSink {
public:
    // The graph starts with one reference, its creator's.
    explicit CFilterGraph(HRESULT* phr = nullptr);
    // Stops, drops the clock, disconnects and releases every filter.
    ~CFilterGraph() override;

    DECLARE_IUNKNOWN

    // IFilterGraph, IMediaEventSink, then CUnknown's.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IFilterGraph
    // Takes a reference and has the filter join the graph under the name (a
    // null name becomes "Filter"; a name in use gets a number appended and
    // VFW_S_DUPLICATE_NAME). The graph clock, if any, becomes the filter's.
    HRESULT AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override;
    // Only while stopped: disconnects the filter's pins (peers too), takes its
    // clock away from the graph if the graph used it, lets it leave the graph and
    // drops the reference. VFW_E_NOT_FOUND for a filter not in the graph.
    HRESULT RemoveFilter(IBaseFilter* pFilter) override;
    // A snapshot of the filters in the order they were added.
    HRESULT EnumFilters(IEnumFilters** ppEnum) override;
    HRESULT FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override;
    // Only while stopped, output pin to input pin, both of filters in this graph
    // (VFW_E_NOT_IN_GRAPH): the output pin's IPin::Connect, which agrees the type
    // (pmt null or partial) or tries exactly pmt.
    HRESULT ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override;
    // Disconnects the pin and its peer and connects them again with the same type.
    HRESULT Reconnect(IPin* ppin) override;
    // Only while stopped: disconnects this one pin (its peer stays as it is).
    HRESULT Disconnect(IPin* ppin) override;
    // The first filter (in the order added) that offers IReferenceClock gives
    // the graph clock; none: the graph runs without a clock.
    HRESULT SetDefaultSyncSource() override;

    // IMediaEventSink
    HRESULT Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override;

    // Connection helpers.
    // ConnectDirect with no type.
    HRESULT Connect(IPin* ppinOut, IPin* ppinIn);
    // The first unconnected output pin of pUpstream that connects to the first
    // unconnected input pin of pDownstream; VFW_E_CANNOT_CONNECT when none does.
    HRESULT ConnectFilters(IBaseFilter* pUpstream, IBaseFilter* pDownstream, const AM_MEDIA_TYPE* pmt = nullptr);
    // The pin of a filter with the given name, with one reference; VFW_E_NOT_FOUND.
    static HRESULT FindPin(IBaseFilter* pFilter, LPCWSTR pName, IPin** ppPin);

    // Control. A failing filter stops the whole graph and its failure is returned.
    HRESULT Run();
    HRESULT Pause();
    // Every filter is stopped; the first failure is returned.
    HRESULT Stop();
    FILTER_STATE State();

    // The graph clock: every filter gets it (null for none). Choosing it stops
    // the default choice made at the first start.
    HRESULT SetSyncSource(IReferenceClock* pClock);
    HRESULT GetSyncSource(IReferenceClock** ppClock);
    // The start time the last Run gave the filters.
    REFERENCE_TIME StreamStartTime();

    // Waits until EC_COMPLETE, EC_ERRORABORT, EC_USERABORT or 0x204 (read failed)
    // arrives after the one the last call returned and since the graph last
    // started from stopped (the events before the call count too: a completion
    // that came first is found at once). S_OK with the code in *pEvCode; E_ABORT
    // and 0 on time-out (milliseconds, INFINITE allowed).
    HRESULT WaitForCompletion(DWORD msTimeout, LONG* pEvCode);
    // Every event queued so far, in order.
    std::vector<GraphEvent> GetEvents();
    // How many queued events have the code.
    LONG CountEvents(LONG lEventCode);

private:
    struct FilterEntry {
        mpegsplit::ComPtr<IBaseFilter> pFilter;
        std::wstring name;
    };

    // Under m_csGraph.
    FilterEntry* FindEntry(IBaseFilter* pFilter);
    bool NameInUse(const std::wstring& name);
    // The filters ordered so that every filter comes before the filters upstream
    // of it; no references added.
    std::vector<IBaseFilter*> DownstreamFirst();
    // The filters connected to pFilter's pins of the given direction; no
    // references added (the graph holds them).
    std::vector<IBaseFilter*> PeerFilters(IBaseFilter* pFilter, PIN_DIRECTION dir);
    bool IsRenderer(IBaseFilter* pFilter);
    // Stops every filter, records the stopped state; the first failure.
    HRESULT StopLocked();
    HRESULT PauseLocked();
    // The preparation of a start from stopped: the clock chosen, the renderers
    // counted and room made for the run's events, so that a streaming thread's
    // Notify needs no memory; E_OUTOFMEMORY when there is none.
    HRESULT PrepareStartLocked();
    HRESULT SetSyncSourceLocked(IReferenceClock* pClock);
    REFERENCE_TIME ClockTimeLocked();
    void DisconnectPins(IBaseFilter* pFilter);

    CCritSec m_csGraph;
    std::vector<FilterEntry> m_filters;
    FILTER_STATE m_state = State_Stopped;
    mpegsplit::ComPtr<IReferenceClock> m_pClock;
    BOOL m_bClockChosen = FALSE;       // set by the application or by the first start
    REFERENCE_TIME m_rtStart = 0;      // start time given to Run
    REFERENCE_TIME m_rtPausedAt = 0;   // clock time of the pause that ended a run
    BOOL m_bRunPaused = FALSE;         // paused after running: Run resumes

    std::mutex m_mutexEvents;
    std::condition_variable m_cvEvents;
    std::vector<GraphEvent> m_events;
    std::size_t m_iWaitCursor = 0;              // WaitForCompletion looks from here
    std::vector<IBaseFilter*> m_renderers;      // of the current run; not counted
    std::vector<IBaseFilter*> m_completed;      // renderers that reported EC_COMPLETE
};
