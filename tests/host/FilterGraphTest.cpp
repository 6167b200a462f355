// The filter graph: state changes downstream first, the clock it takes from the
// splitter and hands to every filter, completion counted over the renderers,
// and the rules of adding, naming and connecting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/CMpegSplitter.h"
#include "common/HostPipeline.h"

namespace {

using namespace testkit;

// One list shared by all logged filters, so that the order of calls between different filters can
// be compared. SetUp empties it before each test.
std::vector<std::string> g_calls;

// Each filter kind notes its state changes before the base makes them.
template <typename TBase>
class CLogged : public TBase {
public:
    // The tag comes first and the remaining arguments go on to the base constructor. They are
    // taken by value, but a copied HRESULT pointer still points at the caller's variable, so the
    // base can report through it.
    template <typename... Args>
    explicit CLogged(const char* pszTag, Args... args) : TBase(args...), m_tag(pszTag)
    {
    }
    HRESULT Pause() override
    {
        g_calls.push_back(m_tag + " Pause");
        return TBase::Pause();
    }
    HRESULT Run(REFERENCE_TIME tStart) override
    {
        g_calls.push_back(m_tag + " Run");
        return TBase::Run(tStart);
    }
    HRESULT Stop() override
    {
        g_calls.push_back(m_tag + " Stop");
        return TBase::Stop();
    }

private:
    std::string m_tag;
};

class FilterGraphTest : public ::testing::Test {
protected:
    void SetUp() override { g_calls.clear(); }
    ScopedRegistry m_registry;
};

TEST_F(FilterGraphTest, StateChangesReachTheSinksFirstThenTheSplitterThenTheSource)
{
    HRESULT hr = S_OK;
    auto* pGraph = new CFilterGraph(&hr);
    // Added upstream first, so that list order alone would be the wrong order.
    auto* pSource = new CLogged<CFileSource>("source", L"CFileSource", &hr);
    auto* pSplitter = new CLogged<CTestSplitter>("splitter", &hr);
    ASSERT_EQ(S_OK, pSource->Load(SamplePath("wrap.vob").c_str()));
    ASSERT_EQ(S_OK, pGraph->AddFilter(pSource, L"Source"));
    ASSERT_EQ(S_OK, pGraph->AddFilter(pSplitter, L"Splitter"));
    ASSERT_EQ(S_OK, pGraph->ConnectFilters(pSource, pSplitter));
    std::vector<CSinkFilter*> sinks;
    // Pin 0 is skipped, as the pins from 1 on are the outputs to be connected. They exist only
    // after the source is connected. For wrap.vob the loop runs for 1 and 2, giving the two sinks
    // checked below.
    for (int i = 1; i < pSplitter->GetPinCount(); ++i) {
        auto* pSink = new CLogged<CSinkFilter>("sink", L"CSinkFilter", &hr);
        sinks.push_back(pSink);
        // The number keeps the names distinct. A repeated name would return VFW_S_DUPLICATE_NAME,
        // which is a success code but not S_OK, and the assertion would fail.
        ASSERT_EQ(S_OK, pGraph->AddFilter(pSink, (L"Sink " + std::to_wstring(i)).c_str()));
        ASSERT_EQ(S_OK, pGraph->Connect(pSplitter->GetPin(i), pSink->InputPin()));
    }
    ASSERT_EQ(2u, sinks.size());

    ASSERT_EQ(S_OK, pGraph->Run());
    LONG lCode = 0;
    // Waiting for the end before pausing lets the whole file play through, so the later state
    // changes meet a graph that has completed.
    EXPECT_EQ(S_OK, pGraph->WaitForCompletion(STREAM_TIMEOUT_MS, &lCode));
    EXPECT_EQ(EC_COMPLETE, lCode);
    ASSERT_EQ(S_OK, pGraph->Pause());
    ASSERT_EQ(S_OK, pGraph->Stop());
    const std::vector<std::string> expected = {
        "sink Pause", "sink Pause", "splitter Pause", "source Pause",  // Run from stopped pauses first
        "sink Run",   "sink Run",   "splitter Run",   "source Run",    //
        "sink Pause", "sink Pause", "splitter Pause", "source Pause",  //
        "sink Stop",  "sink Stop",  "splitter Stop",  "source Stop"};
    // Both sinks log the same tag, so the order between them is left open; only sinks before
    // splitter before source is fixed.
    EXPECT_EQ(expected, g_calls);

    // The graph goes first and drops its references; the test then gives up the ones it has held
    // since creating the filters.
    pGraph->Release();
    for (CSinkFilter* pSink : sinks)
        pSink->Release();
    pSplitter->Release();
    pSource->Release();
}

TEST_F(FilterGraphTest, SplitterClockBecomesEveryFiltersClockUntilTheSplitterLeaves)
{
    HRESULT hr = S_OK;
    auto* pGraph = new CFilterGraph(&hr);
    auto* pSource = new CFileSource(L"CFileSource", &hr);
    auto* pSplitter = new CMpegSplitter(nullptr, &hr);
    // The test takes its own reference by hand, matched by the Release at the end. It keeps the
    // splitter alive after RemoveFilter, when the graph no longer holds it.
    pSplitter->AddRef();
    auto* pSink = new CSinkFilter(L"CSinkFilter", &hr);
    ASSERT_EQ(S_OK, hr);
    ASSERT_EQ(S_OK, pSource->Load(SamplePath("dvd_target.vob").c_str()));
    ASSERT_EQ(S_OK, pGraph->AddFilter(pSource, L"Source"));
    ASSERT_EQ(S_OK, pGraph->AddFilter(pSplitter, L"Splitter"));
    ASSERT_EQ(S_OK, pGraph->AddFilter(pSink, L"Sink"));
    ASSERT_EQ(S_OK, pGraph->ConnectFilters(pSource, pSplitter));
    IPin* pVideo = nullptr;
    ASSERT_EQ(S_OK, CFilterGraph::FindPin(pSplitter, L"Video", &pVideo));
    ASSERT_EQ(S_OK, pGraph->Connect(pVideo, pSink->InputPin()));
    pVideo->Release();

    ASSERT_EQ(S_OK, pGraph->Run());
    IReferenceClock* pClock = nullptr;
    ASSERT_EQ(S_OK, pGraph->GetSyncSource(&pClock));
    ASSERT_NE(nullptr, pClock);
    IReferenceClock* pSplitterClock = nullptr;
    // The clock is asked for through QueryInterface, so that the comparison below is between two
    // pointers to the same interface.
    ASSERT_EQ(S_OK, pSplitter->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&pSplitterClock)));
    EXPECT_EQ(pSplitterClock, pClock);
    // The three filters have different classes, and a braced list needs one element type, hence
    // the casts to IBaseFilter.
    for (IBaseFilter* pFilter : {static_cast<IBaseFilter*>(pSource), static_cast<IBaseFilter*>(pSplitter),
                                 static_cast<IBaseFilter*>(pSink)}) {
        IReferenceClock* pFilterClock = nullptr;
        ASSERT_EQ(S_OK, pFilter->GetSyncSource(&pFilterClock));
        EXPECT_EQ(pClock, pFilterClock);
        SafeRelease(pFilterClock);
    }
    // The start time every filter got was read from that clock.
    REFERENCE_TIME rtNow = 0;
    // This reading is taken after Run, so it is an upper bound for the start time.
    pClock->GetTime(&rtNow);
    EXPECT_GT(pGraph->StreamStartTime(), 0);
    EXPECT_LE(pGraph->StreamStartTime(), rtNow);
    LONG lCode = 0;
    EXPECT_EQ(S_OK, pGraph->WaitForCompletion(STREAM_TIMEOUT_MS, &lCode));
    EXPECT_EQ(EC_COMPLETE, lCode);
    SafeRelease(pSplitterClock);
    SafeRelease(pClock);

    // Removal is refused while the graph runs; the same call succeeds once it has stopped.
    EXPECT_EQ(VFW_E_NOT_STOPPED, pGraph->RemoveFilter(pSplitter));
    ASSERT_EQ(S_OK, pGraph->Stop());
    ASSERT_EQ(S_OK, pGraph->RemoveFilter(pSplitter));
    // With the splitter gone, the graph must hold no clock, and the sink below must have lost it
    // too. A clock left behind would belong to a filter outside the graph.
    ASSERT_EQ(S_OK, pGraph->GetSyncSource(&pClock));
    EXPECT_EQ(nullptr, pClock);
    IReferenceClock* pSinkClock = nullptr;
    pSink->GetSyncSource(&pSinkClock);
    EXPECT_EQ(nullptr, pSinkClock);
    // Removing the splitter also breaks both of its connections, so the neighbours on either side
    // are left unconnected.
    EXPECT_FALSE(pSink->InputPin()->IsConnected());
    EXPECT_FALSE(pSource->OutputPin()->IsConnected());

    pGraph->Release();
    pSink->Release();
    pSplitter->Release();
    pSource->Release();
}

// Nothing in the graph would ever report an end, so a wait for completion
// would never return.
TEST_F(FilterGraphTest, GraphWithoutRendererCompletesAtOnce)
{
    HRESULT hr = S_OK;
    auto* pGraph = new CFilterGraph(&hr);
    auto* pSource = new CFileSource(L"source", &hr);
    ASSERT_EQ(S_OK, pSource->Load(SamplePath("dvd_target.vob").c_str()));
    ASSERT_EQ(S_OK, pGraph->AddFilter(pSource, L"Source"));
    ASSERT_EQ(S_OK, pGraph->Run());
    // Starts at a value that is no expected result, so EC_COMPLETE below must have been written by
    // the wait.
    LONG lCode = -1;
    // A timeout of 0 does not wait, so the completion must already be there when Run returns.
    EXPECT_EQ(S_OK, pGraph->WaitForCompletion(0, &lCode));
    EXPECT_EQ(EC_COMPLETE, lCode);
    // Once per run from stopped.
    EXPECT_EQ(S_OK, pGraph->Pause());
    EXPECT_EQ(S_OK, pGraph->Run());
    // Going to pause and back to running is not a new run from stopped, so no second completion is
    // reported and the wait times out with E_ABORT.
    EXPECT_EQ(E_ABORT, pGraph->WaitForCompletion(0, &lCode));
    pGraph->Stop();
    pGraph->Release();
    pSource->Release();
}

TEST_F(FilterGraphTest, NamesConnectionRulesAndCompletionTimeOut)
{
    HRESULT hr = S_OK;
    auto* pGraph = new CFilterGraph(&hr);
    auto* pFirst = new CSinkFilter(L"first", &hr);
    auto* pSecond = new CSinkFilter(L"second", &hr);
    auto* pOutside = new CFileSource(L"outside", &hr);
    ASSERT_EQ(S_OK, pOutside->Load(SamplePath("dvd_target.vob").c_str()));

    EXPECT_EQ(S_OK, pGraph->AddFilter(pFirst, L"Sink"));
    // A duplicate name is no failure: the filter is added under a changed name, "Sink 0001", which
    // the lookup below uses.
    EXPECT_EQ(VFW_S_DUPLICATE_NAME, pGraph->AddFilter(pSecond, L"Sink"));
    // The same filter cannot be added twice, not even under a new name.
    EXPECT_EQ(E_INVALIDARG, pGraph->AddFilter(pFirst, L"Again"));
    IBaseFilter* pFound = nullptr;
    ASSERT_EQ(S_OK, pGraph->FindFilterByName(L"Sink 0001", &pFound));
    EXPECT_EQ(static_cast<IBaseFilter*>(pSecond), pFound);
    SafeRelease(pFound);
    EXPECT_EQ(VFW_E_NOT_FOUND, pGraph->FindFilterByName(L"Nothing", &pFound));

    IEnumFilters* pEnum = nullptr;
    ASSERT_EQ(S_OK, pGraph->EnumFilters(&pEnum));
    IBaseFilter* apFilters[3] = {};
    ULONG cFetched = 0;
    // Three are asked for but the graph holds two: S_FALSE says the request was not filled, and
    // cFetched tells how many entries are valid and must be released.
    EXPECT_EQ(S_FALSE, pEnum->Next(3, apFilters, &cFetched));
    EXPECT_EQ(2u, cFetched);
    for (ULONG i = 0; i < cFetched; ++i)
        apFilters[i]->Release();
    pEnum->Release();

    // Both pins must belong to filters of the graph, in the right directions.
    EXPECT_EQ(VFW_E_NOT_IN_GRAPH, pGraph->ConnectDirect(pOutside->OutputPin(), pFirst->InputPin(), nullptr));
    // Both filters are in the graph now, but both pins are inputs.
    EXPECT_EQ(VFW_E_INVALID_DIRECTION, pGraph->ConnectDirect(pFirst->InputPin(), pSecond->InputPin(), nullptr));

    LONG lCode = -1;
    // On a timeout the code is set to 0, replacing the -1 from above.
    EXPECT_EQ(E_ABORT, pGraph->WaitForCompletion(0, &lCode));
    EXPECT_EQ(0, lCode);
    // A filter's error is an end for the waiter.
    pGraph->Notify(EC_ERRORABORT, E_FAIL, 0);
    EXPECT_EQ(S_OK, pGraph->WaitForCompletion(0, &lCode));
    EXPECT_EQ(EC_ERRORABORT, lCode);
    // The wait before took the event with it, so an error is reported once and the next wait times
    // out.
    EXPECT_EQ(E_ABORT, pGraph->WaitForCompletion(0, &lCode));

    EXPECT_EQ(S_OK, pGraph->RemoveFilter(pFirst));
    EXPECT_EQ(VFW_E_NOT_FOUND, pGraph->RemoveFilter(pFirst));
    // A removed filter must no longer point to the graph. The pointer is expected to be null, so
    // there is no reference to release here.
    FILTER_INFO info{};
    pFirst->QueryFilterInfo(&info);
    EXPECT_EQ(nullptr, info.pGraph);

    pGraph->Release();
    pFirst->Release();
    pSecond->Release();
    pOutside->Release();
}

}  // namespace
