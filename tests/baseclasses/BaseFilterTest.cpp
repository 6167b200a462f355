#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/EventLog.h"
#include "common/TestFilter.h"
#include "common/ScopedRegistry.h"
#include "winapi/runtime/FilterMapper.h"

using namespace testkit;

namespace {

// Puts a space before an entry only once the result has text, so {"A0", "A2"} becomes "A0 A2" and
// an empty log gives "".
std::string Joined(const std::vector<std::string>& log)
{
    std::string s;
    for (const std::string& entry : log)
        s += (s.empty() ? "" : " ") + entry;
    return s;
}

// A clock whose time and GetTime result are set by the test. The count starts at 0, so m_cRef is
// exactly the number of references others hold.
class CFakeClock final : public IReferenceClock {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IReferenceClock)
            return GetInterface(this, ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++m_cRef); }
    ULONG Release() override { return static_cast<ULONG>(--m_cRef); }  // lives on the stack
    // The time is written even when the result is a failure, so a caller has to go by the HRESULT
    // and not by the value.
    HRESULT GetTime(REFERENCE_TIME* pTime) override
    {
        *pTime = m_Now;
        return m_hrGetTime;
    }
    HRESULT AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override { return E_NOTIMPL; }
    HRESULT AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override { return E_NOTIMPL; }
    HRESULT Unadvise(DWORD_PTR) override { return E_NOTIMPL; }

    LONG m_cRef = 0;
    REFERENCE_TIME m_Now = 0;
    HRESULT m_hrGetTime = S_OK;
};

// Pins 0 and 2 connected, pin 1 not.
class BaseFilterTest : public ::testing::Test {
protected:
    // Both connected pins share the one peer pin. Each new filter starts with one reference, which
    // the fixture keeps in a raw pointer until TearDown.
    void SetUp() override
    {
        m_pFilter = new CTestFilter;
        m_pPeerFilter = new CTestFilter;
        m_pPeer = m_pPeerFilter->Add(new CTestPin(m_pPeerFilter, L"Peer", PINDIR_INPUT));
        for (int i = 0; i < 3; i++) {
            const std::wstring name = L"P" + std::to_wstring(i);
            m_Pins.push_back(m_pFilter->Add(new CTestPin(m_pFilter, name.c_str(), PINDIR_OUTPUT, i)));
        }
        m_Pins[0]->FakeConnect(m_pPeer);
        m_Pins[2]->FakeConnect(m_pPeer);
    }
    // Works from whatever state a test left behind. The pins are disconnected while both filters
    // are still held, since m_Pins and m_pPeer are plain pointers with no reference of their own.
    void TearDown() override
    {
        m_pFilter->ForceState(State_Stopped);
        for (CTestPin* pPin : m_Pins)
            pPin->FakeDisconnect();
        m_pFilter->Release();
        m_pPeerFilter->Release();
    }
    // Uses EXPECT because ASSERT macros can't be used in a function that returns a value. The
    // Running start value makes a GetState that writes nothing show up wherever another state is
    // expected.
    FILTER_STATE State()
    {
        FILTER_STATE state = State_Running;
        EXPECT_EQ(m_pFilter->GetState(0, &state), S_OK);
        return state;
    }
    // Expects the filter to be stopped on entry, and does nothing but clear the log for
    // State_Stopped. It runs with start time 1, so a later Run(5) can be told apart, and the
    // cleared log then holds only what the tested operation adds.
    void Reach(FILTER_STATE state)
    {
        if (state == State_Paused) {
            ASSERT_EQ(m_pFilter->Pause(), S_OK);
        }
        if (state == State_Running) {
            ASSERT_EQ(m_pFilter->Run(1), S_OK);
        }
        m_pFilter->m_Log.clear();
    }

    CTestFilter* m_pFilter = nullptr;
    CTestFilter* m_pPeerFilter = nullptr;
    CTestPin* m_pPeer = nullptr;
    std::vector<CTestPin*> m_Pins;
};

enum class Op { Stop, Pause, Run };

// Run from stopped goes through the paused state first, so the pins log "A0 A2" before "R0@5
// R2@5". Going from running to paused logs nothing, because the pins are already active. Pin 1 is
// not connected and so appears in no row.
TEST_F(BaseFilterTest, StateChangesWalkConnectedPinsOnly)
{
    struct Row {
        FILTER_STATE from;
        Op op;
        const char* log;
        FILTER_STATE to;
    };
    const Row rows[] = {
        {State_Stopped, Op::Pause, "A0 A2", State_Paused},
        {State_Stopped, Op::Run, "A0 A2 R0@5 R2@5", State_Running},
        {State_Paused, Op::Run, "R0@5 R2@5", State_Running},
        {State_Running, Op::Run, "", State_Running},
        {State_Paused, Op::Pause, "", State_Paused},
        {State_Running, Op::Pause, "", State_Paused},
        {State_Paused, Op::Stop, "I0 I2", State_Stopped},
        {State_Running, Op::Stop, "I0 I2", State_Stopped},
        {State_Stopped, Op::Stop, "", State_Stopped},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.from) + " op " + std::to_string(static_cast<int>(row.op)));
        Reach(row.from);
        const HRESULT hr = row.op == Op::Stop    ? m_pFilter->Stop()
                           : row.op == Op::Pause ? m_pFilter->Pause()
                                                 : m_pFilter->Run(5);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(Joined(m_pFilter->m_Log), row.log);
        EXPECT_EQ(State(), row.to);
        EXPECT_EQ(m_pFilter->IsActive(), row.to != State_Stopped);
        if (row.op == Op::Run) {
            EXPECT_EQ(m_pFilter->StartTime(), 5);  // recorded even when already running
        }
        // Reach needs a stopped filter for the next row, and the entries of this Stop must not
        // count towards it.
        ASSERT_EQ(m_pFilter->Stop(), S_OK);
        m_pFilter->m_Log.clear();
    }
}

TEST_F(BaseFilterTest, PinFailuresAreReturnedFromTheStateChange)
{
    // Pause and Run stop at the first failing pin; Stop tells every pin.
    m_Pins[0]->m_hrActive = E_OUTOFMEMORY;
    // Pin 0 refuses, so pin 2 is not asked and the filter stays stopped.
    EXPECT_EQ(m_pFilter->Pause(), E_OUTOFMEMORY);
    EXPECT_EQ(Joined(m_pFilter->m_Log), "A0");
    EXPECT_EQ(State(), State_Stopped);
    m_pFilter->m_Log.clear();

    // Run on a stopped filter has to activate the pins first; that fails, so no R entry appears.
    EXPECT_EQ(m_pFilter->Run(5), E_OUTOFMEMORY);
    EXPECT_EQ(Joined(m_pFilter->m_Log), "A0");
    EXPECT_EQ(State(), State_Stopped);
    m_pFilter->m_Log.clear();

    m_Pins[0]->m_hrActive = S_OK;
    m_Pins[0]->m_hrRun = VFW_E_NOT_CONNECTED;
    // Activation now succeeds and only the run step fails. The filter therefore stays paused, the
    // last state it fully reached, and pin 2 is not told to run.
    EXPECT_EQ(m_pFilter->Run(5), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(Joined(m_pFilter->m_Log), "A0 A2 R0@5");
    EXPECT_EQ(State(), State_Paused);
    m_pFilter->m_Log.clear();

    m_Pins[0]->m_hrInactive = E_FAIL;
    m_Pins[2]->m_hrInactive = E_UNEXPECTED;
    // Both pins fail with different codes: the first one, E_FAIL, is returned, and the filter ends
    // up stopped all the same.
    EXPECT_EQ(m_pFilter->Stop(), E_FAIL);
    EXPECT_EQ(Joined(m_pFilter->m_Log), "I0 I2");
    EXPECT_EQ(State(), State_Stopped);
}

TEST_F(BaseFilterTest, StreamTimeIsClockTimeSinceTheStart)
{
    REFERENCE_TIME rt = 42;
    // Without a clock the caller's value is left as it was, here 42.
    EXPECT_EQ(m_pFilter->StreamTime(&rt), VFW_E_NO_CLOCK);
    EXPECT_EQ(rt, 42);

    CFakeClock clock;
    ASSERT_EQ(m_pFilter->SetSyncSource(&clock), S_OK);
    // One reference is the filter's; GetSyncSource adds a second that the caller has to release.
    EXPECT_EQ(clock.m_cRef, 1);
    IReferenceClock* pGot = nullptr;
    ASSERT_EQ(m_pFilter->GetSyncSource(&pGot), S_OK);
    EXPECT_EQ(pGot, &clock);
    EXPECT_EQ(clock.m_cRef, 2);
    pGot->Release();

    clock.m_Now = 1000;
    // Stream time is the clock minus the start time: 1000 - 300 = 700. With the clock at 200,
    // before the start, it is 200 - 300 = -100, so negative times are valid.
    ASSERT_EQ(m_pFilter->Run(300), S_OK);
    ASSERT_EQ(m_pFilter->StreamTime(&rt), S_OK);
    EXPECT_EQ(rt, 700);
    clock.m_Now = 200;
    ASSERT_EQ(m_pFilter->StreamTime(&rt), S_OK);
    EXPECT_EQ(rt, -100);
    clock.m_hrGetTime = E_FAIL;
    EXPECT_EQ(m_pFilter->StreamTime(&rt), E_FAIL);

    // The clock is a local that goes at the end of this test body, before TearDown releases the
    // filter, so the filter has to drop it here.
    ASSERT_EQ(m_pFilter->SetSyncSource(nullptr), S_OK);
    EXPECT_EQ(clock.m_cRef, 0);
    // pGot still points at the clock from the earlier call, so the null shows that the filter
    // writes it when it has no clock.
    ASSERT_EQ(m_pFilter->GetSyncSource(&pGot), S_OK);
    EXPECT_EQ(pGot, nullptr);

    // The filter lets go of its clock when it goes.
    auto* pOther = new CTestFilter;
    ASSERT_EQ(pOther->SetSyncSource(&clock), S_OK);
    pOther->Release();
    EXPECT_EQ(clock.m_cRef, 0);
}

TEST_F(BaseFilterTest, NotifyEventReachesTheGraphsEventSink)
{
    // Outside a graph there is no event sink to pass the event to.
    EXPECT_EQ(m_pFilter->NotifyEvent(EC_ERRORABORT, E_FAIL, 0), E_NOTIMPL);

    CLoggingGraph graph;
    ASSERT_EQ(m_pFilter->JoinFilterGraph(&graph, L"Splitter"), S_OK);
    EXPECT_EQ(graph.RefCount(), 0);  // the graph is not counted
    EXPECT_EQ(m_pFilter->NotifyEvent(EC_ERRORABORT, E_FAIL, 0), S_OK);
    // For EC_COMPLETE the filter puts its own IBaseFilter pointer in place of the second
    // parameter, so the 0 given here arrives as that pointer. EC_ERRORABORT passes through
    // unchanged.
    EXPECT_EQ(m_pFilter->NotifyEvent(EC_COMPLETE, S_OK, 0), S_OK);
    const std::vector<GraphEvent> expected = {
        {EC_ERRORABORT, E_FAIL, 0},
        {EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(m_pFilter))},
    };
    EXPECT_EQ(graph.Events(), expected);

    // Unlike the filter's own uncounted pointer, the graph in FILTER_INFO is counted, and the
    // caller has to release it.
    FILTER_INFO info;
    ASSERT_EQ(m_pFilter->QueryFilterInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, L"Splitter");
    EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(&graph));
    EXPECT_EQ(graph.RefCount(), 1);
    info.pGraph->Release();

    // Leaving the graph clears both the name and the pointer. It has to happen before the local
    // graph is destroyed, as the filter holds no reference that would keep it.
    ASSERT_EQ(m_pFilter->JoinFilterGraph(nullptr, nullptr), S_OK);
    EXPECT_EQ(m_pFilter->NotifyEvent(EC_ERRORABORT, E_FAIL, 0), E_NOTIMPL);
    ASSERT_EQ(m_pFilter->QueryFilterInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, L"");
    EXPECT_EQ(info.pGraph, nullptr);
    EXPECT_EQ(graph.Events().size(), 2u);
}

TEST_F(BaseFilterTest, EnumPinsAndFindPinHandOutCountedPins)
{
    IEnumPins* pEnum = nullptr;
    ASSERT_EQ(m_pFilter->EnumPins(&pEnum), S_OK);
    IPin* pins[4] = {};
    ULONG cFetched = 0;
    // Four pins are asked for and three exist, so the answer is S_FALSE with the three still
    // handed out.
    ASSERT_EQ(pEnum->Next(4, pins, &cFetched), S_FALSE);
    ASSERT_EQ(cFetched, 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(pins[i], static_cast<IPin*>(m_Pins[static_cast<std::size_t>(i)]));
        EXPECT_EQ(m_Pins[static_cast<std::size_t>(i)]->Refs(), 2);  // the filter's and the one handed out
        pins[i]->Release();
    }

    // A pin added after the enumerator began puts it out of step until Reset.
    m_Pins.push_back(m_pFilter->Add(new CTestPin(m_pFilter, L"P3", PINDIR_OUTPUT, 3)));
    // Reset takes in P3, so the next addition, P4, is what puts the enumerator out of step again.
    ASSERT_EQ(pEnum->Reset(), S_OK);
    m_Pins.push_back(m_pFilter->Add(new CTestPin(m_pFilter, L"P4", PINDIR_OUTPUT, 4)));
    EXPECT_EQ(pEnum->Next(1, pins, &cFetched), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(pEnum->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
    IEnumPins* pClone = nullptr;
    EXPECT_EQ(pEnum->Clone(&pClone), VFW_E_ENUM_OUT_OF_SYNC);
    ASSERT_EQ(pEnum->Reset(), S_OK);
    // Five pins now exist. Skipping four leaves the last, index 4, for Next, and a further Skip
    // finds nothing and gives S_FALSE.
    EXPECT_EQ(pEnum->Skip(4), S_OK);
    // The fetched count may be null when just one pin is asked for.
    ASSERT_EQ(pEnum->Next(1, pins, nullptr), S_OK);
    EXPECT_EQ(pins[0], static_cast<IPin*>(m_Pins[4]));
    pins[0]->Release();
    EXPECT_EQ(pEnum->Skip(1), S_FALSE);
    pEnum->Release();

    IPin* pFound = nullptr;
    ASSERT_EQ(m_pFilter->FindPin(L"P1", &pFound), S_OK);
    EXPECT_EQ(pFound, static_cast<IPin*>(m_Pins[1]));
    EXPECT_EQ(m_Pins[1]->Refs(), 2);
    pFound->Release();
    // Names are matched whole: "P" begins every pin's name but finds none. The out pointer, still
    // set from the last call, is cleared.
    EXPECT_EQ(m_pFilter->FindPin(L"P", &pFound), VFW_E_NOT_FOUND);
    EXPECT_EQ(pFound, nullptr);
}

TEST_F(BaseFilterTest, FilterAnswersItsInterfacesAndIdentity)
{
    struct {
        const char* name;
        const GUID* iid;
        HRESULT expected;
    } const queries[] = {{"IBaseFilter", &IID_IBaseFilter, S_OK}, {"IMediaFilter", &IID_IMediaFilter, S_OK},
                         {"IPersist", &IID_IPersist, S_OK},       {"IAMovieSetup", &IID_IAMovieSetup, S_OK},
                         {"IUnknown", &IID_IUnknown, S_OK},       {"IPin", &IID_IPin, E_NOINTERFACE}};
    for (const auto& q : queries) {
        SCOPED_TRACE(q.name);
        IUnknown* pUnk = nullptr;
        EXPECT_EQ(m_pFilter->QueryInterface(*q.iid, reinterpret_cast<void**>(&pUnk)), q.expected);
        EXPECT_EQ(pUnk != nullptr, q.expected == S_OK);
        if (pUnk)
            pUnk->Release();
    }
    // Each successful query added a reference and its Release took it back, leaving the fixture's
    // one.
    EXPECT_EQ(m_pFilter->Refs(), 1);

    // Starts as something other than GUID_NULL, so the check below shows that GetClassID wrote the
    // value.
    CLSID clsid = IID_IPin;
    ASSERT_EQ(m_pFilter->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, GUID_NULL);
    LPWSTR pVendor = nullptr;
    EXPECT_EQ(m_pFilter->QueryVendorInfo(&pVendor), E_NOTIMPL);
    const LONG version = m_pFilter->GetPinVersion();
    m_pFilter->IncrementPinVersion();
    EXPECT_EQ(m_pFilter->GetPinVersion(), version + 1);
}

constexpr GUID CLSID_SetupFilter = {0x5E7A9C01, 0x4B2D, 0x4F11, {0x9A, 0x33, 1, 2, 3, 4, 5, 6}};
const REGPINTYPES kSetupTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM}};
// The flags are, in order, rendered, output, zero and many. The second pin is an output that may
// be absent and lists no media types, so its type count is 0 with a null pointer.
const REGFILTERPINS kSetupPins[] = {
    {const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kSetupTypes},
    {const_cast<LPWSTR>(L"Video Output"), FALSE, TRUE, TRUE, FALSE, &CLSID_NULL, nullptr, 0, nullptr},
};
// The 2 is the length of kSetupPins and has to change with it.
const AMOVIESETUP_FILTER kSetup = {&CLSID_SetupFilter, L"Setup Filter", 0, 2, kSetupPins};

// The setup pointer can be changed, so one filter can be tested both with a setup record and
// without.
class CSetupFilter : public CTestFilter {
public:
    const AMOVIESETUP_FILTER* GetSetupData() override { return m_pSetup; }
    const AMOVIESETUP_FILTER* m_pSetup = &kSetup;
};

TEST(BaseFilterSetupTest, RegisterWritesTheSetupRecordAndUnregisterRemovesIt)
{
    ScopedRegistry registry;
    ASSERT_TRUE(registry.IsReady());

    auto* pFilter = new CSetupFilter;
    ASSERT_EQ(pFilter->Register(), S_OK);
    std::vector<RegisteredFilter> filters;
    // Expecting exactly one filter relies on the registry holding none when the test begins.
    ASSERT_EQ(ListRegisteredFilters(&filters), S_OK);
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].clsid, CLSID_SetupFilter);
    EXPECT_EQ(filters[0].name, L"Setup Filter");
    EXPECT_EQ(filters[0].merit, 0u);
    ASSERT_EQ(filters[0].pins.size(), 2u);
    EXPECT_EQ(filters[0].pins[0].name, L"Input");
    ASSERT_EQ(filters[0].pins[0].types.size(), 1u);
    EXPECT_EQ(filters[0].pins[0].types[0].subType, MEDIASUBTYPE_MPEG2_PROGRAM);
    EXPECT_TRUE(filters[0].pins[1].bOutput);

    ASSERT_EQ(pFilter->Unregister(), S_OK);
    ASSERT_EQ(ListRegisteredFilters(&filters), S_OK);
    EXPECT_TRUE(filters.empty());
    EXPECT_EQ(pFilter->Unregister(), S_OK);  // nothing left to remove

    // With no setup data there is nothing to write or remove, which is reported as S_FALSE, a
    // success code, and not as an error.
    pFilter->m_pSetup = nullptr;
    EXPECT_EQ(pFilter->Register(), S_FALSE);
    EXPECT_EQ(pFilter->Unregister(), S_FALSE);
    pFilter->Release();
}

}  // namespace
