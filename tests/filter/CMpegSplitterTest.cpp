// The MPEG splitter filter: its property set, the interfaces it answers, the
// input type check, the parser choice and the life of its clock.
#include <gtest/gtest.h>

#include <string>

#include "common/RecordingSink.h"
#include "common/ScopedRegistry.h"
#include "filter/CMpegSplitter.h"
#include "filter/MpegSplitterSetup.h"
#include "host/CFileSource.h"
#include "input/CSequentialAllocator.h"
#include "input/CSplitterInputPin.h"
#include "output/CStreamClock.h"
#include "parser/CProgramStreamParser.h"
#include "parser/CSystemStreamParser.h"
#include "baseclasses/CBasePin.h"

namespace {

// Not a property set of the filter's.
constexpr GUID kOtherSet = MEDIATYPE_Stream;

// The filter as the class factory creates it; the test holds one reference.
class SplitterTest : public ::testing::Test {
protected:
    // A fatal assertion here skips the test body, but TearDown still runs, so it has to cope with
    // a filter or property set that was never obtained.
    void SetUp() override
    {
        ASSERT_TRUE(m_registry.IsReady());
        HRESULT hr = S_OK;
        m_pFilter = static_cast<CMpegSplitter*>(CMpegSplitter::CreateInstance(nullptr, &hr));
        ASSERT_NE(m_pFilter, nullptr);
        ASSERT_EQ(hr, S_OK);
        // A new base-class object starts with a count of zero. This takes the test's reference, as
        // a class factory would, and must come before any QueryInterface whose release could
        // otherwise drop the count to zero and delete the filter.
        m_pFilter->NonDelegatingAddRef();
        ASSERT_EQ(m_pFilter->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&m_pProps)), S_OK);
    }
    void TearDown() override
    {
        // The property set is a reference on the filter too, so both must go for the filter to be
        // destroyed. The clock test releases them itself and nulls m_pFilter, which the check
        // below allows for.
        SafeRelease(m_pProps);
        if (m_pFilter)
            m_pFilter->NonDelegatingRelease();
    }

    // A member of the fixture, so each test has its own, and it outlives the filter that TearDown
    // releases.
    ScopedRegistry m_registry;
    CMpegSplitter* m_pFilter = nullptr;
    IKsPropertySet* m_pProps = nullptr;
};

TEST_F(SplitterTest, NewFilterHasOnlyItsInputPinItsClockAndThePushSourceFlagOn)
{
    // Output pins appear only once a connection has been probed, so an unconnected filter counts
    // its input pin alone.
    EXPECT_EQ(m_pFilter->GetPinCount(), 1);
    EXPECT_NE(m_pFilter->InputPin(), nullptr);
    EXPECT_EQ(m_pFilter->GetPin(0), static_cast<CBasePin*>(m_pFilter->InputPin()));
    EXPECT_NE(m_pFilter->Clock(), nullptr);
    EXPECT_TRUE(m_pFilter->IsPushSource());
    EXPECT_EQ(m_pFilter->GetSetupData(), &sudMpegSplitter);
}

// Set's value travels in the instance length: the data pointers are null here
// (with lengths that would make a reader of them fail) and must not be read.
struct SetCase {
    const char* name;
    // Given to SetPushSource before the call, so that each case starts from the opposite of the
    // change it expects, or from the value that must survive.
    LONG lInitialFlag;
    GUID set;
    DWORD dwId;
    DWORD cbInstance;
    HRESULT hr;
    BOOL bFlagAfter;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class PropertySetTest : public SplitterTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(PropertySetTest, SetChangesOnlyThePushSourceFlagOfItsOwnSet)
{
    const SetCase& c = GetParam();
    m_pFilter->SetPushSource(c.lInitialFlag);
    EXPECT_EQ(m_pProps->Set(c.set, c.dwId, nullptr, c.cbInstance, nullptr, 64), c.hr);
    EXPECT_EQ(m_pFilter->IsPushSource(), c.bFlagAfter);
}

// The length 0x80000000 has only its top bit set and is negative when read as a LONG, so it would
// expose a test for "greater than zero" where any nonzero value has to count as on. The case with
// another set passes id 1 and length 0, which would clear the flag if the set were not checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertySetTest,
    ::testing::Values(SetCase{"Id1LengthZeroTurnsTheFlagOff", 1, GUID_NULL, 1, 0, S_OK, FALSE},
                      SetCase{"Id1LengthOneTurnsItOnAgain", 0, GUID_NULL, 1, 1, S_OK, TRUE},
                      SetCase{"Id1AnyNonzeroLengthTurnsItOn", 0, GUID_NULL, 1, 0x80000000u, S_OK, TRUE},
                      SetCase{"Id2HasNoEffectOnAnOnFlag", 1, GUID_NULL, 2, 0, S_OK, TRUE},
                      SetCase{"Id2HasNoEffectOnAnOffFlag", 0, GUID_NULL, 2, 1, S_OK, FALSE},
                      SetCase{"AnotherSetFails", 1, kOtherSet, 1, 0, E_FAIL, TRUE}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

// Id 2 switches direct delivery, off by default, the same way: the value is the
// instance length; the push-source flag stays as it is.
TEST_F(SplitterTest, Id2SwitchesDirectDeliveryAndNothingElse)
{
    EXPECT_FALSE(m_pFilter->IsDirectDelivery());
    EXPECT_EQ(m_pProps->Set(GUID_NULL, 2, nullptr, 1, nullptr, 0), S_OK);
    EXPECT_TRUE(m_pFilter->IsDirectDelivery());
    EXPECT_TRUE(m_pFilter->IsPushSource());
    // The reverse direction: clearing the push-source flag with id 1 must leave direct delivery
    // on.
    EXPECT_EQ(m_pProps->Set(GUID_NULL, 1, nullptr, 0, nullptr, 0), S_OK);
    EXPECT_TRUE(m_pFilter->IsDirectDelivery());
    // Length 0 would switch direct delivery off if the set were ignored, so the flag still being
    // on shows that the failed call changed nothing.
    EXPECT_EQ(m_pProps->Set(kOtherSet, 2, nullptr, 0, nullptr, 0), E_FAIL);
    EXPECT_TRUE(m_pFilter->IsDirectDelivery());
    EXPECT_EQ(m_pProps->Set(GUID_NULL, 2, nullptr, 0, nullptr, 0), S_OK);
    EXPECT_FALSE(m_pFilter->IsDirectDelivery());
}

TEST_F(SplitterTest, GetSucceedsForAnySetAndWritesNothing)
{
    // A marker value, so that any write shows, even one of zero.
    DWORD returned = 0xABCD;
    EXPECT_EQ(m_pProps->Get(GUID_NULL, 1, nullptr, 8, nullptr, 8, &returned), S_OK);
    EXPECT_EQ(m_pProps->Get(kOtherSet, 9, nullptr, 8, nullptr, 8, &returned), S_OK);
    EXPECT_EQ(returned, 0xABCDu);
    EXPECT_TRUE(m_pFilter->IsPushSource());
}

struct SupportCase {
    const char* name;
    GUID set;
    DWORD dwId;
    HRESULT hr;
    DWORD dwSupport;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const SupportCase& c, std::ostream* os) { *os << c.name; }

class QuerySupportedTest : public SplitterTest, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(QuerySupportedTest, SupportIsWrittenFirstAndOnlyId1CanBeRead)
{
    const SupportCase& c = GetParam();
    // Starts with all bits set, so an expected 0 proves that the word was written, on the failing
    // path as well.
    DWORD support = 0xFFFFFFFFu;
    EXPECT_EQ(m_pProps->QuerySupported(c.set, c.dwId, &support), c.hr);
    EXPECT_EQ(support, c.dwSupport);
}

// An unknown id in the filter's own set is no error: it gives S_OK with no support bits. Only a
// different set gives E_FAIL.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuerySupportedTest,
    ::testing::Values(SupportCase{"Id1IsReadable", GUID_NULL, 1, S_OK, KSPROPERTY_SUPPORT_GET},
                      SupportCase{"Id2IsWritable", GUID_NULL, 2, S_OK, KSPROPERTY_SUPPORT_SET},
                      SupportCase{"Id7IsUnsupported", GUID_NULL, 7, S_OK, 0},
                      SupportCase{"Id0IsUnsupported", GUID_NULL, 0, S_OK, 0},
                      SupportCase{"AnotherSetFailsWithZeroSupport", kOtherSet, 1, E_FAIL, 0}),
    [](const ::testing::TestParamInfo<SupportCase>& info) { return std::string(info.param.name); });

TEST_F(SplitterTest, QuerySupportedWithoutASupportWordIsRefused)
{
    // The pointer is checked before the set: the second call names a foreign set, yet gets
    // E_POINTER and not E_FAIL.
    EXPECT_EQ(m_pProps->QuerySupported(GUID_NULL, 1, nullptr), E_POINTER);
    EXPECT_EQ(m_pProps->QuerySupported(kOtherSet, 1, nullptr), E_POINTER);
}

TEST_F(SplitterTest, AnswersItsInterfacesWithOneIdentity)
{
    IUnknown* pIdentity = nullptr;
    ASSERT_EQ(m_pFilter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pIdentity)), S_OK);
    // COM compares objects by their IUnknown pointer, so asking any interface for IUnknown has to
    // lead back to the same address, even though the interface pointers themselves may differ.
    for (const GUID& iid : {IID_IBaseFilter, IID_IMediaFilter, IID_IPersist, IID_IAMovieSetup, IID_IKsPropertySet}) {
        SCOPED_TRACE(GuidToNarrowString(iid));
        IUnknown* p = nullptr;
        ASSERT_EQ(m_pFilter->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
        ASSERT_NE(p, nullptr);
        IUnknown* pBack = nullptr;
        ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pBack)), S_OK);
        EXPECT_EQ(pBack, pIdentity);
        pBack->Release();
        p->Release();
    }
    pIdentity->Release();

    // Starts non-null, so the null afterwards shows that the failing QueryInterface cleared it.
    // Pins are objects of their own, which is why the filter does not answer for IPin.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(m_pFilter->QueryInterface(IID_IPin, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
}

TEST_F(SplitterTest, PersistReportsTheSplittersClass)
{
    IPersist* pPersist = nullptr;
    ASSERT_EQ(m_pFilter->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&pPersist)), S_OK);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(pPersist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_MpegSplitter);
    pPersist->Release();
}

TEST_F(SplitterTest, ReferenceClockIsTheStreamClocksOwnInterface)
{
    IReferenceClock* pClock = nullptr;
    ASSERT_EQ(m_pFilter->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&pClock)), S_OK);
    // The cast matters: a base interface may lie at another address than the clock object, and it
    // is the interface pointer that QueryInterface returns.
    EXPECT_EQ(pClock, static_cast<IReferenceClock*>(m_pFilter->Clock()));
    REFERENCE_TIME t = 0;
    // SUCCEEDED and not S_OK, because GetTime may answer S_FALSE when the time has not moved since
    // the last call.
    EXPECT_TRUE(SUCCEEDED(pClock->GetTime(&t)));
    EXPECT_GT(t, 0);
    pClock->Release();
}

// Waits (bounded) until the clock has seen a new millisecond, which makes it
// read the push-source flag of its filter if it still has one.
HRESULT TimeUntilItMoves(IReferenceClock* pClock, REFERENCE_TIME* pTime)
{
    HRESULT hr = pClock->GetTime(pTime);
    const DWORD start = timeGetTime();
    // Polls without sleeping. The unsigned subtraction stays right when timeGetTime wraps: from
    // 0xFFFFFFF0 to 0x10 it gives 0x20, or 32 ms. After 2000 ms the S_FALSE is returned as it is,
    // and the caller's check for S_OK fails.
    while (hr == S_FALSE && timeGetTime() - start < 2000)
        hr = pClock->GetTime(pTime);
    return hr;
}

TEST_F(SplitterTest, ClockHeldBeyondTheFilterKeepsRunningWithoutIt)
{
    IReferenceClock* pClock = nullptr;
    ASSERT_EQ(m_pFilter->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&pClock)), S_OK);
    // The graph's clock: the filter's base holds a reference of its own too.
    ASSERT_EQ(m_pFilter->SetSyncSource(pClock), S_OK);
    REFERENCE_TIME before = 0;
    ASSERT_TRUE(SUCCEEDED(pClock->GetTime(&before)));

    // These are the test's two references on the filter; after them pClock is all the test still
    // holds. The pointer is nulled so that TearDown does not release the filter again.
    SafeRelease(m_pProps);
    m_pFilter->NonDelegatingRelease();
    m_pFilter = nullptr;

    REFERENCE_TIME after = 0;
    // S_OK is demanded because an unchanged time could be answered without the clock looking for
    // its filter, which is the step this test is after.
    EXPECT_EQ(TimeUntilItMoves(pClock, &after), S_OK);
    EXPECT_GT(after, before);
    pClock->Release();
}

// An outer object that only counts.
class COuterObject : public IUnknown {
public:
    // Refuses even the inner filter's interfaces, so the test has to ask the inner object through
    // its non-delegating QueryInterface.
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++m_cRef); }
    // Nothing is deleted at zero, as the object lives on the test's stack.
    ULONG Release() override { return static_cast<ULONG>(--m_cRef); }
    // Starts with the test's own reference, so any value above 1 is a reference held by the filter
    // or by one of its interfaces.
    LONG m_cRef = 1;
};

TEST(MpegSplitterAggregationTest, AggregatedFilterKeepsNoReferenceOnItsOuterObjectAndLeavesNoClockBehind)
{
    ScopedRegistry registry;
    // Taken before the filter exists, to be compared once it has gone. The outer object is not a
    // CBaseObject and does not enter the count.
    const LONG objectsBefore = CBaseObject::ObjectsActive();
    COuterObject outer;
    HRESULT hr = S_OK;
    CUnknown* pInner = CMpegSplitter::CreateInstance(&outer, &hr);
    ASSERT_NE(pInner, nullptr);
    ASSERT_EQ(hr, S_OK);
    // The non-delegating call counts on the inner object itself; a plain AddRef would go to the
    // outer one and spoil the count checked next.
    pInner->NonDelegatingAddRef();
    // A reference kept on the outer object would form a cycle, since the outer object owns the
    // inner one, and neither would ever be freed.
    EXPECT_EQ(outer.m_cRef, 1);

    // The clock's interface counts on the outer object, as every interface of
    // the aggregate does.
    IReferenceClock* pClock = nullptr;
    ASSERT_EQ(pInner->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&pClock)), S_OK);
    EXPECT_EQ(outer.m_cRef, 2);
    pClock->Release();
    EXPECT_EQ(outer.m_cRef, 1);

    // Drops the only reference on the inner object and so destroys it. The object count returns to
    // its old value only if whatever the filter created went with it.
    pInner->NonDelegatingRelease();
    EXPECT_EQ(outer.m_cRef, 1);
    EXPECT_EQ(CBaseObject::ObjectsActive(), objectsBefore);
}

TEST_F(SplitterTest, InputPinRefusesIMemInputPinSoNothingCanPush)
{
    CBasePin* pInput = m_pFilter->GetPin(0);
    ASSERT_NE(pInput, nullptr);
    void* p = reinterpret_cast<void*>(1);
    // An output pin that pushes samples delivers them through IMemInputPin, so without it the
    // filter's data has to be pulled.
    EXPECT_EQ(pInput->QueryInterface(IID_IMemInputPin, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
}

struct InputTypeCase {
    const char* name;
    GUID major;
    GUID sub;
    // The result of CheckInputType; the one expected from QueryAccept is derived from it.
    HRESULT hr;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const InputTypeCase& c, std::ostream* os) { *os << c.name; }

class CheckInputTypeTest : public SplitterTest, public ::testing::WithParamInterface<InputTypeCase> {};

TEST_P(CheckInputTypeTest, OnlyStreamsAreAcceptedAndTheProbeJudgesTheirSubtype)
{
    const InputTypeCase& c = GetParam();
    CMediaType mt;
    mt.SetType(&c.major);
    mt.SetSubtype(&c.sub);
    EXPECT_EQ(m_pFilter->CheckInputType(&mt), c.hr);
    // The input pin asks the same question.
    EXPECT_EQ(m_pFilter->GetPin(0)->QueryAccept(&mt), c.hr == S_OK ? S_OK : S_FALSE);
}

// The video and null major type cases carry subtypes that are accepted under a stream, so only the
// major type can be the reason for refusal. Among the stream cases, transport is turned away by
// its subtype alone; an unknown or unexpected subtype passes, because the probe looks at the data
// later.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckInputTypeTest,
    ::testing::Values(InputTypeCase{"SystemStream", MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1System, S_OK},
                      InputTypeCase{"ProgramStream", MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, S_OK},
                      InputTypeCase{"StreamOfUnknownSubtype", MEDIATYPE_Stream, GUID_NULL, S_OK},
                      InputTypeCase{"StreamOfOtherSubtypeIsLeftToTheProbe", MEDIATYPE_Stream,
                                    MEDIASUBTYPE_MPEG1Packet, S_OK},
                      InputTypeCase{"TransportStreamIsRefused", MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT,
                                    VFW_E_TYPE_NOT_ACCEPTED},
                      InputTypeCase{"VideoIsRefused", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_PROGRAM,
                                    VFW_E_TYPE_NOT_ACCEPTED},
                      InputTypeCase{"NullMajorTypeIsRefused", GUID_NULL, MEDIASUBTYPE_MPEG1System,
                                    VFW_E_TYPE_NOT_ACCEPTED}),
    [](const ::testing::TestParamInfo<InputTypeCase>& info) { return std::string(info.param.name); });

TEST_F(SplitterTest, CheckInputTypeWithoutATypeIsRefused)
{
    EXPECT_EQ(m_pFilter->CheckInputType(nullptr), E_POINTER);
}

TEST_F(SplitterTest, ParserIsChosenByTheInputSubtype)
{
    // Only the MPEG-1 system subtype selects the system stream parser. The null and packet
    // subtypes show that anything else listed here falls to the program stream parser.
    const struct {
        GUID sub;
        bool bSystemStream;
    } cases[] = {
        {MEDIASUBTYPE_MPEG1System, true},
        {MEDIASUBTYPE_MPEG2_PROGRAM, false},
        {GUID_NULL, false},
        {MEDIASUBTYPE_MPEG1Packet, false},
    };
    testkit::CRecordingCallback callback;  // creates no pin
    callback.m_hrCreatePin = E_NOTIMPL;
    for (const auto& c : cases) {
        SCOPED_TRACE(GuidToNarrowString(c.sub));
        CMediaType mt;
        mt.SetType(&MEDIATYPE_Stream);
        mt.SetSubtype(&c.sub);
        // Called directly, without a connection, so no filter takes the parser over and the test
        // deletes it at the end of each round.
        CStreamParser* pParser = m_pFilter->CreateParser(&callback, &mt);
        ASSERT_NE(pParser, nullptr);
        // Both casts are checked, so a parser of some third type would fail as well as the wrong
        // one of the two.
        EXPECT_EQ(dynamic_cast<CSystemStreamParser*>(pParser) != nullptr, c.bSystemStream);
        EXPECT_EQ(dynamic_cast<CProgramStreamParser*>(pParser) != nullptr, !c.bSystemStream);
        delete pParser;
    }
}

// The filter connected to a file source: the probe has made its output pins.
class ConnectedSplitterTest : public SplitterTest {
protected:
    void SetUp() override
    {
        SplitterTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this check the
        // code below would go on with a filter that may be null.
        if (HasFatalFailure())
            return;
        m_pSource = new CFileSource();
        ASSERT_EQ(m_pSource->Load(MPEGSPLIT_SAMPLES_DIR "/dvd_ac3_mp2.vob"), S_OK);
        ASSERT_EQ(m_pSource->OutputPin()->Connect(m_pFilter->GetPin(0), nullptr), S_OK);
        // Without an output pin, the loop over the pins from 1 would run no rounds and its test
        // would pass without checking anything.
        ASSERT_GT(m_pFilter->GetPinCount(), 1);
    }
    void TearDown() override
    {
        // Disconnect acts on one pin only, so both ends are called. This comes before the filter
        // and the source are released, as connected pins hold references on each other.
        if (m_pSource) {
            if (m_pFilter)
                m_pFilter->GetPin(0)->Disconnect();
            m_pSource->OutputPin()->Disconnect();
        }
        SplitterTest::TearDown();
        if (m_pSource)
            m_pSource->Release();
    }

    CFileSource* m_pSource = nullptr;
};

TEST_F(ConnectedSplitterTest, PushSourceFlagDecidesWhetherOutputPinsAnswerIAMPushSource)
{
    // Pin 0 is the input pin, so the output pins start at 1.
    for (int i = 1; i < m_pFilter->GetPinCount(); ++i) {
        CBasePin* pPin = m_pFilter->GetPin(i);
        SCOPED_TRACE(i);
        IAMPushSource* pPush = nullptr;
        ASSERT_EQ(pPin->QueryInterface(IID_IAMPushSource, reinterpret_cast<void**>(&pPush)), S_OK);
        pPush->Release();

        // The same pin is asked again after each change, which shows that the flag is read at the
        // time of the query and not fixed when the pin was made.
        ASSERT_EQ(m_pProps->Set(GUID_NULL, 1, nullptr, 0, nullptr, 0), S_OK);
        pPush = reinterpret_cast<IAMPushSource*>(1);
        EXPECT_EQ(pPin->QueryInterface(IID_IAMPushSource, reinterpret_cast<void**>(&pPush)), E_NOINTERFACE);
        EXPECT_EQ(pPush, nullptr);

        // Also puts the flag back on for the next pin, whose first query expects an answer.
        ASSERT_EQ(m_pProps->Set(GUID_NULL, 1, nullptr, 1, nullptr, 0), S_OK);
        pPush = nullptr;
        ASSERT_EQ(pPin->QueryInterface(IID_IAMPushSource, reinterpret_cast<void**>(&pPush)), S_OK);
        pPush->Release();
    }
}

// Both parsers ask for 32 input buffers of 16 KiB, and the connection sizes the
// ring so (the source alone would propose 16).
class InputRingTest : public SplitterTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(InputRingTest, TheParserSizesTheInputRingAt32BuffersOf16KiB)
{
    auto* pSource = new CFileSource();
    ASSERT_EQ(pSource->Load((std::string(MPEGSPLIT_SAMPLES_DIR "/") + GetParam()).c_str()), S_OK);
    ASSERT_EQ(pSource->OutputPin()->Connect(m_pFilter->GetPin(0), nullptr), S_OK);
    ALLOCATOR_PROPERTIES props{};
    // Looked at only after connecting, because the buffer sizes are settled during the connection.
    // 32 buffers of 16384 bytes make a ring of 524288 bytes.
    ASSERT_NE(m_pFilter->InputPin()->SequentialAllocator(), nullptr);
    m_pFilter->InputPin()->SequentialAllocator()->GetProperties(&props);
    EXPECT_EQ(props.cbBuffer, 16384);
    EXPECT_EQ(props.cBuffers, 32);
    // Both ends are disconnected before the source goes; the fixture releases the filter
    // afterwards in TearDown.
    m_pFilter->GetPin(0)->Disconnect();
    pSource->OutputPin()->Disconnect();
    pSource->Release();
}

INSTANTIATE_TEST_SUITE_P(BothParsers, InputRingTest, ::testing::Values("dvd_target.vob", "mpeg1_sys.mpg"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test names may not contain a dot, so the extension is cut off:
                             // "dvd_target.vob" becomes "dvd_target".
                             return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

}  // namespace
