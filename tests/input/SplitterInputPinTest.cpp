#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/SplitterRig.h"
#include "baseclasses/Sync.h"
#include "common/TimedStream.h"

using namespace testkit;

TEST(SplitterInputPin, RefusesIMemInputPinSoNothingCanPush)
{
    CRig rig({.llSize = 1000}, {});
    CSplitterInputPin* pin = rig.Input();
    void* pv = &rig;
    EXPECT_EQ(pin->QueryInterface(IID_IMemInputPin, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    IPin* pPin = nullptr;
    ASSERT_EQ(pin->QueryInterface(IID_IPin, reinterpret_cast<void**>(&pPin)), S_OK);
    pPin->Release();
    EXPECT_EQ(pin->ReceiveCanBlock(), S_FALSE);
    ALLOCATOR_PROPERTIES props{};
    EXPECT_EQ(pin->GetAllocatorRequirements(&props), E_NOTIMPL);
}

TEST(SplitterInputPin, UpstreamWithoutAsyncReaderIsRefusedInCheckConnect)
{
    CRig rig({.llSize = 1000, .bAsyncReader = false}, {.pins = {L"Video"}});
    EXPECT_EQ(rig.Connect(), E_NOINTERFACE);
    EXPECT_FALSE(rig.Input()->IsConnected());
    EXPECT_EQ(rig.Input()->SequentialAllocator(), nullptr);
    EXPECT_EQ(rig.Input()->AsyncReader(), nullptr);
    EXPECT_EQ(rig.Splitter()->GetPinCount(), 1);
}

// The reader lends out blocks of the splitter's own ring: an upstream reader
// that insists on its own allocator would have other memory parsed as the
// ring's, so the connection is refused and nothing of it is kept.
TEST(SplitterInputPin, UpstreamInsistingOnItsOwnAllocatorIsRefused)
{
    CRig rig({.llSize = 100000, .bOwnAllocator = true}, {.pins = {L"Video"}});
    EXPECT_EQ(rig.Connect(), VFW_E_NO_ALLOCATOR);
    EXPECT_FALSE(rig.Input()->IsConnected());
    EXPECT_EQ(rig.Input()->AsyncReader(), nullptr);
}

struct PropertyCase {
    const char* name;
    bool bProperties;
    bool bAnswer;
    double dByteRate;
    LONGLONG llByteLimit;
    double dRate;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const PropertyCase& c, std::ostream* os) { *os << c.name; }

class UpstreamProperties : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(UpstreamProperties, ReportValuesOrDefaults)
{
    const PropertyCase& c = GetParam();
    CRig rig({.llSize = 1000,
              .bProperties = c.bProperties,
              .bPropertiesAnswer = c.bAnswer,
              .dByteRate = 2.5e6,
              .llByteLimit = 123456789,
              .dRate = 0.5},
             {});
    ASSERT_EQ(rig.Connect(), S_OK);
    EXPECT_EQ(rig.Splitter()->GetUpstreamByteRate(), c.dByteRate);
    EXPECT_EQ(rig.Splitter()->GetUpstreamByteLimit(), c.llByteLimit);
    EXPECT_EQ(rig.Splitter()->GetUpstreamRate(), c.dRate);
}

INSTANTIATE_TEST_SUITE_P(SplitterInputPin, UpstreamProperties,
                         ::testing::Values(PropertyCase{"NoPropertySet", false, false, 0.0, 0, 1.0},
                                           PropertyCase{"GetFailsUntouched", true, false, 0.0, 0, 1.0},
                                           PropertyCase{"GetAnswers", true, true, 2.5e6, 123456789, 0.5}),
                         [](const ::testing::TestParamInfo<PropertyCase>& info) { return std::string(info.param.name); });

// A source without a byte-rate property (the platform's own file source has no
// property set at all) would leave seeking and duration without a rate: the pin
// measures the stream's clock itself; a reported rate still wins.
TEST(SplitterInputPin, ByteRateIsMeasuredWhenUpstreamReportsNone)
{
    timed_stream::TimedStream stream{[](std::size_t i) -> std::optional<ULONGLONG> { return i * 900; },
                                     [](std::size_t) -> std::optional<ULONGLONG> { return std::nullopt; }};
    const std::vector<BYTE> data = stream.Build(600);  // 204800 bytes per second
    for (const bool bProperties : {false, true}) {
        SCOPED_TRACE(bProperties ? "property set that fails" : "no property set");
        CRig rig({.bProperties = bProperties, .bPropertiesAnswer = false, .pContent = &data}, {});
        ASSERT_EQ(rig.Connect(), S_OK);
        EXPECT_NEAR(rig.Splitter()->GetUpstreamByteRate(), 204800.0, 1.0);
    }
    CRig reported({.bProperties = true, .dByteRate = 5000.0, .pContent = &data}, {});
    ASSERT_EQ(reported.Connect(), S_OK);
    EXPECT_EQ(reported.Splitter()->GetUpstreamByteRate(), 5000.0);
}

TEST(SplitterInputPin, ReceiveWhileStoppedIsWrongStateAndNeverReachesFilter)
{
    CRig rig({.llSize = 1000}, {});
    ASSERT_EQ(rig.Connect(), S_OK);
    BYTE data[16] = {};
    HRESULT hr = S_OK;
    CMediaSample sample(L"stack sample", nullptr, &hr, data, sizeof data);
    EXPECT_EQ(rig.Input()->Receive(&sample), VFW_E_WRONG_STATE);
    EXPECT_TRUE(rig.Splitter()->Blocks().empty());
}

TEST(SplitterInputPin, ReceiveWhileFlushingStillReachesFilter)
{
    CRig rig({.llSize = 100}, {});  // one block, then the reader idles
    ASSERT_EQ(rig.Connect(), S_OK);
    ASSERT_EQ(rig.Pause(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("EndOfStream"));

    IMediaSample* pSample = nullptr;
    ASSERT_EQ(rig.Input()->SequentialAllocator()->GetBuffer(&pSample, nullptr, nullptr, 0), S_OK);
    pSample->SetActualDataLength(0);
    ASSERT_EQ(rig.Input()->BeginFlush(), S_OK);
    EXPECT_EQ(rig.Input()->Receive(pSample), S_OK);
    ASSERT_EQ(rig.Input()->EndFlush(), S_OK);
    pSample->Release();
    EXPECT_EQ(rig.Splitter()->Blocks().size(), 2u);
}

// The clock asks the upstream rate on its own thread, without the filter lock,
// while the input may disconnect: the query holds a reference of its own, so
// the property set outlives a Get that a disconnect overtakes.
TEST(SplitterInputPin, UpstreamQueryKeepsThePropertySetAliveAcrossADisconnect)
{
    CAMEvent evInGet(TRUE);
    CAMEvent evGo(TRUE);
    std::atomic<bool> bArmed{false};
    SourceConfig source{.llSize = 1000, .bProperties = true, .dRate = 0.5};
    source.propertyGetHook = [&] {
        if (bArmed.exchange(false)) {
            evInGet.Set();
            evGo.Wait();
        }
    };
    CRig rig(source, {});
    ASSERT_EQ(rig.Connect(), S_OK);
    rig.Log().Clear();  // the connection's own queries

    bArmed = true;
    double dRate = 0;
    std::thread clock([&] { dRate = rig.Splitter()->GetUpstreamRate(); });
    ASSERT_TRUE(evInGet.Wait(20000));
    ASSERT_EQ(rig.Source()->Pin()->Disconnect(), S_OK);
    ASSERT_EQ(rig.Input()->Disconnect(), S_OK);
    EXPECT_EQ(rig.Log().Count("property set released"), 0);
    evGo.Set();
    clock.join();

    EXPECT_EQ(dRate, 0.5);
    EXPECT_EQ(rig.Log().Only({"property Get returned", "property set released"}),
              (std::vector<std::string>{"property Get returned", "property set released"}));
    EXPECT_EQ(rig.Splitter()->GetUpstreamRate(), 1.0);
}
