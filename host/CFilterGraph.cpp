/*
 * Keeps a set of filters as one graph: it joins them, connects their pins exactly as asked, gives
 * them one clock, and starts, pauses and stops them together. Connecting pins, choosing a clock
 * and removing a filter require the stopped state. A start passes through paused, where the clock
 * and the renderers of the run are settled, before each filter is run with the same start time.
 * Filters report events from their own threads through Notify, which folds the renderers' ends
 * into one EC_COMPLETE that WaitForCompletion can find. m_csGraph guards filters, clock and state;
 * m_mutexEvents guards the event list and the renderer counts, and where both are needed it is
 * taken second.
 */
#include "host/CFilterGraph.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <new>

#include "baseclasses/MediaType.h"
#include "filter/SplitterEvents.h"
#include "host/ComPtr.h"

namespace {

using mpegsplit::ComPtr;

// IEnumFilters over a snapshot of the graph's filters, one reference on each.
// It starts with one reference, its creator's.
class CEnumFilters final : public IEnumFilters {
public:
    explicit CEnumFilters(std::vector<ComPtr<IBaseFilter>> filters, std::size_t position = 0)
        : m_filters(std::move(filters)), m_position(position)
    {
    }
    // A copy would duplicate the reference count along with the data; Clone makes a second
    // enumerator with a count of its own.
    CEnumFilters(const CEnumFilters&) = delete;
    CEnumFilters& operator=(const CEnumFilters&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumFilters) {
            *ppv = static_cast<IEnumFilters*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++m_cRef); }
    ULONG Release() override
    {
        // The count is kept in a local because the object may be gone by the return, so no member
        // may be read after the delete.
        const LONG cRef = --m_cRef;
        if (cRef == 0)
            delete this;
        return static_cast<ULONG>(cRef);
    }

    // Hands out up to cFilters filters, each with a reference the caller must release. With 2
    // left, a request for 3 stores 2, sets *pcFetched to 2 and returns S_FALSE. pcFetched may be
    // null only when one filter is asked for, since S_OK or S_FALSE then already tells the count.
    HRESULT Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) override
    {
        if (!ppFilter || (!pcFetched && cFilters != 1))
            return E_POINTER;
        ULONG cFetched = 0;
        while (cFetched < cFilters && m_position < m_filters.size())
            ppFilter[cFetched++] = ComPtr<IBaseFilter>(m_filters[m_position++]).detach();
        if (pcFetched)
            *pcFetched = cFetched;
        return cFetched == cFilters ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG cFilters) override
    {
        // Compared with what is left rather than added to m_position first, so a huge cFilters
        // cannot wrap the sum. Skipping 5 with 2 left stops at the end with S_FALSE.
        const std::size_t cLeft = m_filters.size() - m_position;
        if (cFilters > cLeft) {
            m_position = m_filters.size();
            return S_FALSE;
        }
        m_position += cFilters;
        return S_OK;
    }
    HRESULT Reset() override
    {
        m_position = 0;
        return S_OK;
    }
    // The clone copies the snapshot, a reference on each filter included, and the current
    // position; from there the two move independently.
    HRESULT Clone(IEnumFilters** ppEnum) override
    {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = new (std::nothrow) CEnumFilters(m_filters, m_position);
        return *ppEnum ? S_OK : E_OUTOFMEMORY;
    }

private:
    // Private, so that the object can end only through Release and cannot be placed on the stack.
    ~CEnumFilters() = default;

    std::vector<ComPtr<IBaseFilter>> m_filters;
    std::size_t m_position;
    std::atomic<LONG> m_cRef{1};
};

// The pins of a filter.
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* pFilter)
{
    // The pins are collected before a caller acts on them, so connecting or disconnecting does not
    // disturb a running enumeration. A failed EnumPins gives an empty list, and a failure in Next
    // ends the list at the pins found so far.
    std::vector<ComPtr<IPin>> pins;
    ComPtr<IEnumPins> pEnum;
    if (FAILED(pFilter->EnumPins(pEnum.put())) || !pEnum)
        return pins;
    for (;;) {
        ComPtr<IPin> pPin;
        ULONG cFetched = 0;
        if (pEnum->Next(1, pPin.put(), &cFetched) != S_OK || cFetched != 1 || !pPin)
            break;
        pins.push_back(std::move(pPin));
    }
    return pins;
}

// The pin's peer, or null when it is not connected.
ComPtr<IPin> PeerOf(IPin* pPin)
{
    ComPtr<IPin> pPeer;
    if (FAILED(pPin->ConnectedTo(pPeer.put())))
        pPeer.reset();
    return pPeer;
}

// The filter a pin belongs to, or null.
ComPtr<IBaseFilter> FilterOf(IPin* pPin)
{
    PIN_INFO info{};
    if (FAILED(pPin->QueryPinInfo(&info)))
        return nullptr;
    // QueryPinInfo returns pFilter with a reference already added for the caller. Adopt takes that
    // one over; an ordinary ComPtr construction would add a second and leak the filter.
    return ComPtr<IBaseFilter>::Adopt(info.pFilter);
}

// The COM identity of an object, for comparing interfaces of one object.
ComPtr<IUnknown> IdentityOf(IUnknown* pUnk)
{
    // COM requires QueryInterface for IID_IUnknown to give the same pointer for an object each
    // time, while its other interfaces may lie at different addresses. Null in, or a failed query,
    // gives null, which callers must not take for a match.
    ComPtr<IUnknown> pIdentity;
    if (pUnk && FAILED(pUnk->QueryInterface(IID_IUnknown, pIdentity.put_void())))
        pIdentity.reset();
    return pIdentity;
}

// The codes that end a WaitForCompletion: the normal end, the two aborts and the splitter's read
// failure. Other events stay in the list and are passed over by the wait.
bool IsTerminalEvent(LONG lCode)
{
    return lCode == EC_COMPLETE || lCode == EC_ERRORABORT || lCode == EC_USERABORT ||
           lCode == EC_MPEGSPLIT_READ_FAILED;
}

}  // namespace

const char* GraphEventName(LONG lEventCode)
{
    // The splitter's own codes are looked up first; a null answer there passes the code on to the
    // general names.
    const char* name = SplitterEventName(lEventCode);
    return name ? name : EventCodeName(lEventCode);
}

CFilterGraph::CFilterGraph(HRESULT* phr) : CUnknown(L"CFilterGraph", nullptr, phr)
{
    // Takes the creator's reference, which the creator gives back with Release.
    NonDelegatingAddRef();
}

// Takes the graph apart in the order the filters need: streaming ends first, then the clock is
// withdrawn, then the connections are undone while both ends still exist. Only then does each
// filter leave and lose the graph's reference.
CFilterGraph::~CFilterGraph()
{
    CAutoLock lock(&m_csGraph);
    StopLocked();
    SetSyncSourceLocked(nullptr);
    for (FilterEntry& entry : m_filters)
        DisconnectPins(entry.pFilter.get());
    for (FilterEntry& entry : m_filters) {
        // By COM convention a filter keeps its graph pointer without a reference, so a filter that
        // someone else still holds must be told to drop it before the graph is gone.
        entry.pFilter->JoinFilterGraph(nullptr, nullptr);
        entry.pFilter.reset();
    }
    m_filters.clear();
}

HRESULT CFilterGraph::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IFilterGraph)
        return GetInterface(static_cast<IFilterGraph*>(this), ppv);
    if (riid == IID_IMediaEventSink)
        return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Filters

CFilterGraph::FilterEntry* CFilterGraph::FindEntry(IBaseFilter* pFilter)
{
    // Finds a filter by address or, failing that, by COM identity, so a different interface
    // pointer of the same object is recognised. The null check keeps two failed identity queries
    // from counting as equal. The result points into m_filters: it is valid only until that vector
    // changes, and needs m_csGraph held.
    const ComPtr<IUnknown> pIdentity = IdentityOf(pFilter);
    for (FilterEntry& entry : m_filters)
        if (entry.pFilter.get() == pFilter || (pIdentity && IdentityOf(entry.pFilter.get()) == pIdentity))
            return &entry;
    return nullptr;
}

bool CFilterGraph::NameInUse(const std::wstring& name)
{
    return std::any_of(m_filters.begin(), m_filters.end(),
                       [&name](const FilterEntry& entry) { return entry.name == name; });
}

// Joins a filter under a unique name. VFW_S_DUPLICATE_NAME is a success code: the filter is in the
// graph, but under a changed name. Adding the same object twice gives E_INVALIDARG.
HRESULT CFilterGraph::AddFilter(IBaseFilter* pFilter, LPCWSTR pName)
{
    if (!pFilter)
        return E_POINTER;
    CAutoLock lock(&m_csGraph);
    if (FindEntry(pFilter))
        return E_INVALIDARG;

    std::wstring name = pName && *pName ? pName : L"Filter";
    HRESULT hrName = S_OK;
    if (NameInUse(name)) {
        hrName = VFW_S_DUPLICATE_NAME;
        // Tries numbers from 1 until the name is free: three filters added without a name become
        // "Filter", "Filter 0001" and "Filter 0002". The buffer of 16 holds the space, the ten
        // digits of the largest int and the terminator.
        for (int n = 1;; ++n) {
            wchar_t suffix[16];
            std::swprintf(suffix, 16, L" %04d", n);
            if (!NameInUse(name + suffix)) {
                name += suffix;
                break;
            }
        }
    }

    // The vector grows before the filter joins, so the push_back below needs no reallocation once
    // the filter already points to this graph.
    m_filters.reserve(m_filters.size() + 1);
    const HRESULT hr = pFilter->JoinFilterGraph(this, name.c_str());
    if (FAILED(hr))
        return hr;
    m_filters.push_back(FilterEntry{ComPtr<IBaseFilter>(pFilter), name});
    // A filter added after the clock was set has missed SetSyncSourceLocked's round, so it gets
    // the clock here.
    if (m_pClock)
        pFilter->SetSyncSource(m_pClock.get());
    return hrName;
}

HRESULT CFilterGraph::RemoveFilter(IBaseFilter* pFilter)
{
    if (!pFilter)
        return E_POINTER;
    CAutoLock lock(&m_csGraph);
    FilterEntry* pEntry = FindEntry(pFilter);
    if (!pEntry)
        return VFW_E_NOT_FOUND;
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    // This extra reference keeps the filter alive past the erase below, which drops the graph's
    // own.
    const ComPtr<IBaseFilter> pOwn = pEntry->pFilter;

    DisconnectPins(pOwn.get());
    // A clock that belongs to the filter must not outlive its place in the graph.
    if (m_pClock) {
        // The clock may be another interface of the filter being removed, so identities are
        // compared rather than pointers. If they match, every filter is taken off that clock while
        // it still exists.
        const auto pFilterClock = pOwn.as<IReferenceClock>(IID_IReferenceClock);
        if (pFilterClock && IdentityOf(pFilterClock.get()) == IdentityOf(m_pClock.get()))
            SetSyncSourceLocked(nullptr);
    }
    pOwn->SetSyncSource(nullptr);
    pOwn->JoinFilterGraph(nullptr, nullptr);
    // The entry's index comes from its address, which still holds because nothing since FindEntry
    // has added or removed an entry.
    m_filters.erase(m_filters.begin() + (pEntry - m_filters.data()));
    return S_OK;
}

HRESULT CFilterGraph::EnumFilters(IEnumFilters** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    CAutoLock lock(&m_csGraph);
    std::vector<ComPtr<IBaseFilter>> filters;
    for (const FilterEntry& entry : m_filters)
        filters.push_back(entry.pFilter);
    *ppEnum = new (std::nothrow) CEnumFilters(std::move(filters));
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

HRESULT CFilterGraph::FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter)
{
    if (!pName || !ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;
    CAutoLock lock(&m_csGraph);
    for (const FilterEntry& entry : m_filters) {
        // An exact comparison, case included. AddFilter keeps names distinct, so at most one entry
        // matches.
        if (entry.name == pName) {
            *ppFilter = ComPtr<IBaseFilter>(entry.pFilter).detach();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

void CFilterGraph::DisconnectPins(IBaseFilter* pFilter)
{
    // IPin::Disconnect clears only the side it is called on, so both ends are told. pPeer holds a
    // reference, which keeps the other pin alive through both calls. Unconnected pins are skipped.
    for (const ComPtr<IPin>& pPin : PinsOf(pFilter)) {
        if (const ComPtr<IPin> pPeer = PeerOf(pPin.get())) {
            pPeer->Disconnect();
            pPin->Disconnect();
        }
    }
}

// Connection

HRESULT CFilterGraph::ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt)
{
    if (!ppinOut || !ppinIn)
        return E_POINTER;
    CAutoLock lock(&m_csGraph);
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    // Each direction starts as the wrong one, so a pin that reports success without writing an
    // answer is refused rather than accepted by chance.
    PIN_DIRECTION dirOut = PINDIR_INPUT;
    PIN_DIRECTION dirIn = PINDIR_OUTPUT;
    if (FAILED(ppinOut->QueryDirection(&dirOut)) || FAILED(ppinIn->QueryDirection(&dirIn)) ||
        dirOut != PINDIR_OUTPUT || dirIn != PINDIR_INPUT)
        return VFW_E_INVALID_DIRECTION;
    // Both pins must belong to filters of this graph; otherwise state changes would reach only one
    // end of the connection.
    for (IPin* pPin : {ppinOut, ppinIn}) {
        const ComPtr<IBaseFilter> pFilter = FilterOf(pPin);
        if (!pFilter || !FindEntry(pFilter.get()))
            return VFW_E_NOT_IN_GRAPH;
    }
    // The output pin leads the negotiation. With a null pmt the two pins find a type between
    // themselves.
    return ppinOut->Connect(ppinIn, pmt);
}

HRESULT CFilterGraph::Connect(IPin* ppinOut, IPin* ppinIn)
{
    return ConnectDirect(ppinOut, ppinIn, nullptr);
}

// Connects the first free output that the downstream filter's first free input accepts. Only that
// one input is tried, and one connection is made per call. The graph lock is not held across the
// search; ConnectDirect takes it for each attempt and checks the state itself.
HRESULT CFilterGraph::ConnectFilters(IBaseFilter* pUpstream, IBaseFilter* pDownstream, const AM_MEDIA_TYPE* pmt)
{
    if (!pUpstream || !pDownstream)
        return E_POINTER;
    const std::vector<ComPtr<IPin>> outs = PinsOf(pUpstream);
    const std::vector<ComPtr<IPin>> ins = PinsOf(pDownstream);
    HRESULT hr = VFW_E_CANNOT_CONNECT;
    auto isFree = [](IPin* pPin, PIN_DIRECTION dir) {
        // Starts as the opposite direction, so a pin that leaves it unwritten does not count as
        // free.
        PIN_DIRECTION d = dir == PINDIR_INPUT ? PINDIR_OUTPUT : PINDIR_INPUT;
        const bool bConnected = static_cast<bool>(PeerOf(pPin));
        return SUCCEEDED(pPin->QueryDirection(&d)) && d == dir && !bConnected;
    };
    IPin* pIn = nullptr;
    for (const ComPtr<IPin>& pPin : ins)
        if (!pIn && isFree(pPin.get(), PINDIR_INPUT))
            pIn = pPin.get();
    if (pIn) {
        for (const ComPtr<IPin>& pOut : outs) {
            if (!isFree(pOut.get(), PINDIR_OUTPUT))
                continue;
            const HRESULT hrTry = ConnectDirect(pOut.get(), pIn, pmt);
            if (SUCCEEDED(hrTry)) {
                hr = hrTry;
                break;
            }
            // Keeps the first specific failure. If the first output fails with
            // VFW_E_TYPE_NOT_ACCEPTED and the second with VFW_E_NO_ALLOCATOR, the caller sees the
            // former; VFW_E_CANNOT_CONNECT remains when there was no pair to try.
            if (hr == VFW_E_CANNOT_CONNECT)
                hr = hrTry;
        }
    }
    return hr;
}

HRESULT CFilterGraph::FindPin(IBaseFilter* pFilter, LPCWSTR pName, IPin** ppPin)
{
    if (!pFilter || !pName || !ppPin)
        return E_POINTER;
    return pFilter->FindPin(pName, ppPin);
}

// Breaks a connection and makes it again with the same media type, starting from either end. If
// the new attempt fails, the two pins stay disconnected and its error is returned.
HRESULT CFilterGraph::Reconnect(IPin* ppin)
{
    if (!ppin)
        return E_POINTER;
    CAutoLock lock(&m_csGraph);
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    const ComPtr<IPin> pPeer = PeerOf(ppin);
    if (!pPeer)
        return VFW_E_NOT_CONNECTED;
    AM_MEDIA_TYPE mt{};
    // The type has to be fetched while the pins are still connected, as a disconnected pin has
    // none to give. The copy may own a format block, which FreeMediaType releases below.
    HRESULT hr = ppin->ConnectionMediaType(&mt);
    if (FAILED(hr))
        return hr;
    PIN_DIRECTION dir = PINDIR_INPUT;
    ppin->QueryDirection(&dir);
    IPin* pOut = dir == PINDIR_OUTPUT ? ppin : pPeer.get();
    IPin* pIn = dir == PINDIR_OUTPUT ? pPeer.get() : ppin;
    pIn->Disconnect();
    pOut->Disconnect();
    // ConnectDirect locks m_csGraph again on the same thread, so that lock must allow its owner to
    // enter twice.
    hr = ConnectDirect(pOut, pIn, &mt);
    FreeMediaType(mt);
    return hr;
}

HRESULT CFilterGraph::Disconnect(IPin* ppin)
{
    if (!ppin)
        return E_POINTER;
    CAutoLock lock(&m_csGraph);
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    // Only the given pin is told; its peer needs a call of its own.
    return ppin->Disconnect();
}

// Clock

HRESULT CFilterGraph::SetSyncSourceLocked(IReferenceClock* pClock)
{
    // The old clock goes only once no filter uses it any more.
    const ComPtr<IReferenceClock> pOld = std::exchange(m_pClock, ComPtr<IReferenceClock>(pClock));
    HRESULT hr = S_OK;
    for (FilterEntry& entry : m_filters) {
        // A refusal does not stop the round: the remaining filters still get the clock, m_pClock
        // stays the new one, and the first failure is returned. A null pClock takes the clock away
        // from them.
        const HRESULT hrFilter = entry.pFilter->SetSyncSource(pClock);
        if (FAILED(hrFilter) && SUCCEEDED(hr))
            hr = hrFilter;
    }
    return hr;
}

HRESULT CFilterGraph::SetSyncSource(IReferenceClock* pClock)
{
    CAutoLock lock(&m_csGraph);
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    // Set for a null clock too: running without a clock is then the caller's choice, and
    // PrepareStartLocked does not pick one.
    m_bClockChosen = TRUE;
    return SetSyncSourceLocked(pClock);
}

HRESULT CFilterGraph::GetSyncSource(IReferenceClock** ppClock)
{
    if (!ppClock)
        return E_POINTER;
    CAutoLock lock(&m_csGraph);
    *ppClock = ComPtr<IReferenceClock>(m_pClock).detach();
    return S_OK;
}

HRESULT CFilterGraph::SetDefaultSyncSource()
{
    CAutoLock lock(&m_csGraph);
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    m_bClockChosen = TRUE;
    // The first filter, in the order they were added, that offers IReferenceClock supplies the
    // clock. With none, the graph has no clock.
    for (FilterEntry& entry : m_filters)
        if (const auto pClock = entry.pFilter.as<IReferenceClock>(IID_IReferenceClock))
            return SetSyncSourceLocked(pClock.get());
    return SetSyncSourceLocked(nullptr);
}

REFERENCE_TIME CFilterGraph::ClockTimeLocked()
{
    // Without a clock, or when it fails, the time is 0, so a run without a clock starts at 0.
    REFERENCE_TIME rtNow = 0;
    if (m_pClock && FAILED(m_pClock->GetTime(&rtNow)))
        rtNow = 0;
    return rtNow;
}

REFERENCE_TIME CFilterGraph::StreamStartTime()
{
    CAutoLock lock(&m_csGraph);
    return m_rtStart;
}

// State

std::vector<IBaseFilter*> CFilterGraph::PeerFilters(IBaseFilter* pFilter, PIN_DIRECTION dir)
{
    std::vector<IBaseFilter*> peers;
    for (const ComPtr<IPin>& pPin : PinsOf(pFilter)) {
        PIN_DIRECTION d = PINDIR_INPUT;
        if (FAILED(pPin->QueryDirection(&d)) || d != dir)
            continue;
        const ComPtr<IPin> pPeer = PeerOf(pPin.get());
        if (!pPeer)
            continue;
        // Lists the graph's own pointer for the peer, not the one its pin returned, so that one
        // filter compares equal by address in the lists built from this. The pointers carry no
        // reference and are good only while m_csGraph is held. A filter reached through two pins
        // appears twice.
        if (const ComPtr<IBaseFilter> pPeerFilter = FilterOf(pPeer.get()))
            if (FilterEntry* pEntry = FindEntry(pPeerFilter.get()))
                peers.push_back(pEntry->pFilter.get());
    }
    return peers;
}

bool CFilterGraph::IsRenderer(IBaseFilter* pFilter)
{
    // A filter that passes data on (a splitter, even with its outputs unused)
    // reports no completion of its own.
    const std::vector<ComPtr<IPin>> pins = PinsOf(pFilter);
    const bool bHasOutput = std::any_of(pins.begin(), pins.end(), [](const ComPtr<IPin>& pPin) {
        PIN_DIRECTION d = PINDIR_INPUT;
        return SUCCEEDED(pPin->QueryDirection(&d)) && d == PINDIR_OUTPUT;
    });
    // An input connected within the graph is required as well: a filter that receives no data
    // reports no end, and counting it would hold back the run's EC_COMPLETE.
    return !bHasOutput && !PeerFilters(pFilter, PINDIR_INPUT).empty();
}

// The order for starting and stopping: receivers are ready before their source sends, and a stop
// reaches them first, releasing a sender blocked in them. A source feeding a splitter with an
// audio and a video renderer gives audio, video, splitter, source.
std::vector<IBaseFilter*> CFilterGraph::DownstreamFirst()
{
    std::vector<IBaseFilter*> order;
    std::vector<IBaseFilter*> visiting;
    // Depth first along the output connections; a filter is listed after all
    // filters downstream of it. A cycle (never built by the protocol) is cut.
    auto visit = [&](auto& self, IBaseFilter* pFilter) -> void {
        // "order" holds finished filters, which stops a filter reached by two paths from being
        // listed twice; "visiting" holds the current path, which is what cuts a cycle.
        if (std::find(order.begin(), order.end(), pFilter) != order.end() ||
            std::find(visiting.begin(), visiting.end(), pFilter) != visiting.end())
            return;
        visiting.push_back(pFilter);
        for (IBaseFilter* pDown : PeerFilters(pFilter, PINDIR_OUTPUT))
            self(self, pDown);
        visiting.pop_back();
        order.push_back(pFilter);
    };
    for (const FilterEntry& entry : m_filters)
        visit(visit, entry.pFilter.get());
    return order;
}

HRESULT CFilterGraph::PrepareStartLocked()
{
    // Only when nobody has chosen a clock, and only once: later starts keep what was settled here.
    if (!m_bClockChosen) {
        m_bClockChosen = TRUE;
        for (FilterEntry& entry : m_filters) {
            if (const auto pClock = entry.pFilter.as<IReferenceClock>(IID_IReferenceClock)) {
                SetSyncSourceLocked(pClock.get());
                break;
            }
        }
    }
    // The pins are questioned before m_mutexEvents is taken, so no filter code is called while
    // that mutex is held and a filter reporting an event cannot be blocked by it.
    std::vector<IBaseFilter*> renderers;
    for (const FilterEntry& entry : m_filters)
        if (IsRenderer(entry.pFilter.get()))
            renderers.push_back(entry.pFilter.get());
    std::lock_guard<std::mutex> lock(m_mutexEvents);
    m_renderers = std::move(renderers);
    m_completed.clear();
    // A start from stopped is a new run: an end of an earlier run that nobody
    // waited for must not be taken for this run's (the events stay listed).
    m_iWaitCursor = m_events.size();
    // Events arrive on streaming threads, where a failed allocation has no one
    // to report to: a run's usual events (ends, errors, a few per seek) fit in
    // what is reserved here.
    constexpr std::size_t kEventsPerRun = 64;
    // A failure here comes before any filter has been paused, so PauseLocked can return it with
    // the graph still stopped.
    try {
        m_completed.reserve(m_renderers.size());
        m_events.reserve(m_events.size() + kEventsPerRun);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CFilterGraph::StopLocked()
{
    HRESULT hr = S_OK;
    // Each filter is stopped even if an earlier one fails; the first failure is returned and the
    // state becomes stopped regardless. m_mutexEvents is not held during these calls, so a
    // streaming thread can finish its Notify while its filter waits for it to end.
    for (IBaseFilter* pFilter : DownstreamFirst()) {
        const HRESULT hrFilter = pFilter->Stop();
        if (FAILED(hrFilter) && SUCCEEDED(hr))
            hr = hrFilter;
    }
    m_state = State_Stopped;
    m_bRunPaused = FALSE;
    std::lock_guard<std::mutex> lock(m_mutexEvents);
    m_renderers.clear();
    m_completed.clear();
    return hr;
}

HRESULT CFilterGraph::PauseLocked()
{
    if (m_state == State_Paused)
        return S_OK;
    if (m_state == State_Stopped) {
        const HRESULT hr = PrepareStartLocked();
        if (FAILED(hr))
            return hr;
    }
    // Only a pause out of running records the time. From stopped there is no earlier run to
    // continue, and the next Run sets a fresh start time.
    if (m_state == State_Running) {
        m_rtPausedAt = ClockTimeLocked();
        m_bRunPaused = TRUE;
    }
    for (IBaseFilter* pFilter : DownstreamFirst()) {
        const HRESULT hr = pFilter->Pause();
        // One refusal stops the whole graph, including the filters already paused, so it is not
        // left half started.
        if (FAILED(hr)) {
            StopLocked();
            return hr;
        }
    }
    m_state = State_Paused;
    return S_OK;
}

HRESULT CFilterGraph::Pause()
{
    CAutoLock lock(&m_csGraph);
    return PauseLocked();
}

HRESULT CFilterGraph::Run()
{
    CAutoLock lock(&m_csGraph);
    if (m_state == State_Running)
        return S_OK;
    const bool bFromStopped = m_state == State_Stopped;
    if (bFromStopped) {
        const HRESULT hr = PauseLocked();
        if (FAILED(hr))
            return hr;
    }
    // Read after the filters are paused, so the time they took to get ready does not count as
    // stream time.
    const REFERENCE_TIME rtNow = ClockTimeLocked();
    // The start time moves on by the length of the pause, so stream time resumes where it stood.
    // Started at 1000, paused at 5000 and resumed at 8000, the new start is 4000: stream time is
    // 8000 - 4000 = 4000, as it was at the pause (5000 - 1000).
    if (m_bRunPaused)
        m_rtStart += rtNow - m_rtPausedAt;
    else
        m_rtStart = rtNow;
    m_bRunPaused = FALSE;
    for (IBaseFilter* pFilter : DownstreamFirst()) {
        const HRESULT hr = pFilter->Run(m_rtStart);
        if (FAILED(hr)) {
            StopLocked();
            return hr;
        }
    }
    m_state = State_Running;
    if (bFromStopped) {
        // No renderer will ever report an end: the run is complete at once.
        std::lock_guard<std::mutex> lock(m_mutexEvents);
        if (m_renderers.empty()) {
            m_events.push_back(GraphEvent{EC_COMPLETE, S_OK, 0});
            m_cvEvents.notify_all();
        }
    }
    return S_OK;
}

HRESULT CFilterGraph::Stop()
{
    CAutoLock lock(&m_csGraph);
    return StopLocked();
}

FILTER_STATE CFilterGraph::State()
{
    CAutoLock lock(&m_csGraph);
    return m_state;
}

// Events

HRESULT CFilterGraph::Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2)
{
    std::lock_guard<std::mutex> lock(m_mutexEvents);
    if (EventCode == EC_COMPLETE && !m_renderers.empty()) {
        // The second parameter is the reporting filter. It is only compared by address with
        // m_renderers, not called through.
        auto* pFilter = reinterpret_cast<IBaseFilter*>(EventParam2);
        if (std::find(m_renderers.begin(), m_renderers.end(), pFilter) == m_renderers.end())
            return S_OK;  // not a renderer of this run: nothing to count
        // Room for every renderer was reserved at the start.
        if (std::find(m_completed.begin(), m_completed.end(), pFilter) == m_completed.end())
            m_completed.push_back(pFilter);
        // With two renderers, the first end is counted and swallowed, a repeat from the same one
        // changes nothing, and the second renderer's end lets a single EC_COMPLETE through. The
        // count then starts over, so another round of ends, after a seek for instance, is reported
        // again.
        if (m_completed.size() < m_renderers.size())
            return S_OK;
        m_completed.clear();
        EventParam1 = S_OK;
        EventParam2 = 0;
    }
    try {
        m_events.push_back(GraphEvent{EventCode, EventParam1, EventParam2});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;  // past the reserved room, on a streaming thread
    }
    m_cvEvents.notify_all();
    return S_OK;
}

HRESULT CFilterGraph::WaitForCompletion(DWORD msTimeout, LONG* pEvCode)
{
    if (!pEvCode)
        return E_POINTER;
    *pEvCode = 0;
    std::unique_lock<std::mutex> lock(m_mutexEvents);
    // An index rather than an iterator, because the list may be reallocated by Notify while the
    // wait has released the mutex.
    std::size_t iFound = 0;
    auto found = [this, &iFound] {
        for (std::size_t i = m_iWaitCursor; i < m_events.size(); ++i) {
            if (IsTerminalEvent(m_events[i].lEventCode)) {
                iFound = i;
                return true;
            }
        }
        return false;
    };
    // The list is searched before any waiting, so an end that arrived since the start is found at
    // once. On a timeout the result is E_ABORT, *pEvCode stays 0 and the cursor does not move.
    if (msTimeout == INFINITE) {
        m_cvEvents.wait(lock, found);
    } else if (!m_cvEvents.wait_for(lock, std::chrono::milliseconds(msTimeout), found)) {
        return E_ABORT;
    }
    *pEvCode = m_events[iFound].lEventCode;
    // The event stays listed, but the next call looks only beyond it and so does not return the
    // same end twice.
    m_iWaitCursor = iFound + 1;
    return S_OK;
}

std::vector<GraphEvent> CFilterGraph::GetEvents()
{
    std::lock_guard<std::mutex> lock(m_mutexEvents);
    // A copy made under the mutex, so the caller can walk it while events keep arriving. Reading
    // removes nothing.
    return m_events;
}

LONG CFilterGraph::CountEvents(LONG lEventCode)
{
    std::lock_guard<std::mutex> lock(m_mutexEvents);
    // Counts entries as listed, so the ends of a run's two renderers, merged by Notify, count as
    // one EC_COMPLETE.
    return static_cast<LONG>(std::count_if(m_events.begin(), m_events.end(),
                                           [lEventCode](const GraphEvent& e) { return e.lEventCode == lEventCode; }));
}
