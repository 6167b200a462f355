// The graph gives back every reference it takes: on the filters it holds, the
// pins and peers it walks, the clock it chooses and the enumerators and filters
// it hands out, so that a filter's count is where it was once the graph is gone.
#include <gtest/gtest.h>

#include "common/HostPipeline.h"
#include "filter/CMpegSplitter.h"
#include "host/CFileSource.h"
#include "host/CFilterGraph.h"
#include "host/CSinkFilter.h"
#include "host/ComPtr.h"

namespace {

using mpegsplit::ComPtr;
using testkit::SamplePath;

// Reads a reference count without changing it: AddRef raises it by one and Release returns what is
// left, so a count of 2 goes to 3 and comes back as 2.
template <typename T>
ULONG ReferencesOn(T* p)
{
    p->AddRef();
    return p->Release();
}

TEST(FilterGraphReferencesTest, EveryReferenceTakenIsGivenBack)
{
    HRESULT hr = S_OK;
    const auto source = ComPtr<CFileSource>::Adopt(new CFileSource(L"CFileSource", &hr));
    // The source and the sink are adopted with the reference they are created with; the splitter
    // goes through the plain constructor instead, since it starts without one.
    const ComPtr<CMpegSplitter> splitter(new CMpegSplitter(nullptr, &hr));
    const auto sink = ComPtr<CSinkFilter>::Adopt(new CSinkFilter(L"CSinkFilter", &hr));
    ASSERT_EQ(S_OK, hr);
    ASSERT_EQ(S_OK, source->Load(SamplePath("dvd_target.vob").c_str()));
    // Each number includes the reference held by the smart pointer above. That one is also there
    // at the second reading, so only equality matters, not the value.
    const ULONG before[] = {ReferencesOn(source.get()), ReferencesOn(splitter.get()), ReferencesOn(sink.get())};
    {
        // The graph and every pointer obtained from it live in this inner scope. They are
        // destroyed in reverse order at its end, the graph last, before the counts are read again.
        const auto graph = ComPtr<CFilterGraph>::Adopt(new CFilterGraph(&hr));
        ASSERT_EQ(S_OK, graph->AddFilter(source.get(), L"Source"));
        ASSERT_EQ(S_OK, graph->AddFilter(splitter.get(), L"Splitter"));
        ASSERT_EQ(S_OK, graph->AddFilter(sink.get(), L"Sink"));
        ASSERT_EQ(S_OK, graph->ConnectFilters(source.get(), splitter.get()));
        ComPtr<IPin> video;
        ASSERT_EQ(S_OK, CFilterGraph::FindPin(splitter.get(), L"Video", video.put()));
        ASSERT_EQ(S_OK, graph->Connect(video.get(), sink->InputPin()));
        ASSERT_EQ(S_OK, graph->Reconnect(video.get()));
        // The sink's input pin is already connected, so this must fail. The failing path walks
        // pins as well and has to give them back.
        EXPECT_EQ(VFW_E_CANNOT_CONNECT, graph->ConnectFilters(splitter.get(), sink.get()));

        ComPtr<IEnumFilters> filters;
        ASSERT_EQ(S_OK, graph->EnumFilters(filters.put()));
        ComPtr<IEnumFilters> clone;
        ASSERT_EQ(S_OK, filters->Clone(clone.put()));
        IBaseFilter* apFilters[4] = {};
        ULONG cFetched = 0;
        // Four are asked for and three are in the graph, so the call returns S_FALSE with cFetched
        // at 3.
        EXPECT_EQ(S_FALSE, clone->Next(4, apFilters, &cFetched));
        ASSERT_EQ(3u, cFetched);
        // Each fetched pointer carries a reference; the temporary adopts it and releases it at
        // once.
        for (ULONG i = 0; i < cFetched; ++i)
            ComPtr<IBaseFilter>::Adopt(apFilters[i]);
        ComPtr<IBaseFilter> found;
        ASSERT_EQ(S_OK, graph->FindFilterByName(L"Splitter", found.put()));

        ASSERT_EQ(S_OK, graph->SetDefaultSyncSource());
        ComPtr<IReferenceClock> clock;
        ASSERT_EQ(S_OK, graph->GetSyncSource(clock.put()));
        EXPECT_TRUE(clock);
        ASSERT_EQ(S_OK, graph->Pause());
        // The graph must be stopped before a filter can be removed.
        ASSERT_EQ(S_OK, graph->Stop());
        // The splitter takes its clock away with it.
        ASSERT_EQ(S_OK, graph->RemoveFilter(splitter.get()));
    }
    const ULONG after[] = {ReferencesOn(source.get()), ReferencesOn(splitter.get()), ReferencesOn(sink.get())};
    EXPECT_EQ(before[0], after[0]) << "source";
    EXPECT_EQ(before[1], after[1]) << "splitter";
    EXPECT_EQ(before[2], after[2]) << "sink";
}

}  // namespace
