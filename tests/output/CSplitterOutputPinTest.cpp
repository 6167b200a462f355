// The output pin: offered types, connection with its own read-only allocator,
// zero-copy delivery in batches through its queue with times, discontinuities
// and new segments, end of stream and flushes, the lifetime of input blocks
// under output samples, and IAMPushSource with its registry setting.
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/SplitterRig.h"
#include "common/ScopedRegistry.h"
#include "baseclasses/COutputQueue.h"
#include "baseclasses/ComBase.h"
#include "winapi/Registry.h"

namespace {

using namespace testkit;

constexpr REFERENCE_TIME kSegmentStop = 0x7F00000000000000LL;

LONG Refs(IMediaSample* p)
{
    return static_cast<CMediaSample*>(p)->m_cRef.load();
}

std::vector<PinOffer> VideoAndAudio()
{
    return {{L"Video", {VideoType(1), VideoType(9)}}, {L"Audio", {AudioType()}}};
}

class OutputPinTest : public ::testing::Test {
protected:
    OutputPinTest() : m_Rig(VideoAndAudio(), 4 * kBlock) {}
    void SetUp() override { ASSERT_EQ(S_OK, m_Rig.ConnectResult()); }

    CSplitterOutputPin* Video() { return m_Rig.Output(0); }

    CScriptedRig m_Rig;
};

TEST_F(OutputPinTest, TypesAreOfferedInOrderThenNoMoreItems)
{
    CMediaType mt;
    ASSERT_EQ(S_OK, Video()->GetMediaType(0, &mt));
    EXPECT_TRUE(mt == VideoType(1));
    ASSERT_EQ(S_OK, Video()->GetMediaType(1, &mt));
    EXPECT_TRUE(mt == VideoType(9));
    EXPECT_EQ(VFW_S_NO_MORE_ITEMS, Video()->GetMediaType(2, &mt));
    EXPECT_EQ(VFW_S_NO_MORE_ITEMS, Video()->GetMediaType(-1, &mt));
}

TEST_F(OutputPinTest, TypeWithOneFormatByteChangedIsRefused)
{
    CMediaType mt = VideoType(9);
    EXPECT_EQ(S_OK, Video()->CheckMediaType(&mt));
    mt.Format()[3] ^= 0x01;
    EXPECT_EQ(S_FALSE, Video()->CheckMediaType(&mt));
    const CMediaType audio = AudioType();
    EXPECT_EQ(S_FALSE, Video()->CheckMediaType(&audio));
}

// A decoder that knows MPEG audio only under the registered MEDIASUBTYPE_MPEG1AudioPayload
// asks for it with the pin's own format block; nothing else changes name.
struct AliasCase {
    const char* name;
    const GUID* pOfferedSubtype;
    const GUID* pAskedMajor;
    const GUID* pAskedSubtype;
    bool bFormatByteChanged;
    HRESULT hrExpected;
    friend void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }
};

class MpegAudioAliasTest : public ::testing::TestWithParam<AliasCase> {};

TEST_P(MpegAudioAliasTest, RegisteredAudioSubtypeIsAcceptedOnlyForTheSameMpegAudioStream)
{
    const AliasCase& c = GetParam();
    CScriptedRig rig({{L"Audio", {MakeType(MEDIATYPE_Audio, *c.pOfferedSubtype, 2)}}}, 4 * kBlock);
    ASSERT_EQ(S_OK, rig.ConnectResult());
    CMediaType asked = MakeType(*c.pAskedMajor, *c.pAskedSubtype, 2);
    if (c.bFormatByteChanged)
        asked.Format()[1] ^= 0x01;
    EXPECT_EQ(c.hrExpected, rig.Output(0)->CheckMediaType(&asked));
}

INSTANTIATE_TEST_SUITE_P(
    Types, MpegAudioAliasTest,
    ::testing::Values(
        AliasCase{"Offered", &MEDIASUBTYPE_MPEG1Payload, &MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Payload, false, S_OK},
        AliasCase{"Registered", &MEDIASUBTYPE_MPEG1Payload, &MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload, false,
                  S_OK},
        AliasCase{"RegisteredOtherBlock", &MEDIASUBTYPE_MPEG1Payload, &MEDIATYPE_Audio,
                  &MEDIASUBTYPE_MPEG1AudioPayload, true, S_FALSE},
        AliasCase{"RegisteredAsVideo", &MEDIASUBTYPE_MPEG1Payload, &MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1AudioPayload,
                  false, S_FALSE},
        AliasCase{"RegisteredForMpeg2Audio", &MEDIASUBTYPE_MPEG2_AUDIO, &MEDIATYPE_Audio,
                  &MEDIASUBTYPE_MPEG1AudioPayload, false, S_FALSE},
        AliasCase{"OtherSubtype", &MEDIASUBTYPE_MPEG1Payload, &MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG2_AUDIO, false,
                  S_FALSE}),
    [](const ::testing::TestParamInfo<AliasCase>& info) { return std::string(info.param.name); });

TEST_F(OutputPinTest, DeliverOnUnconnectedPinDoesNothing)
{
    const BYTE b = 0;
    EXPECT_EQ(S_FALSE, m_Rig.Output(1)->Sink()->Deliver(&b, 1, 0, TRUE));
}

TEST_F(OutputPinTest, DownstreamGetsThePinsOwnAllocatorReadOnly)
{
    CRecordingPin* pDown = m_Rig.ConnectOutput(0);
    EXPECT_TRUE(pDown->NotifiedReadOnly());
    ASSERT_NE(nullptr, pDown->Allocator());
    ALLOCATOR_PROPERTIES props{};
    ASSERT_EQ(S_OK, pDown->Allocator()->GetProperties(&props));
    EXPECT_EQ(100, props.cBuffers);
    EXPECT_EQ(0x8000, props.cbBuffer);
    EXPECT_EQ(1, props.cbAlign);
    EXPECT_EQ(0, props.cbPrefix);

    AM_MEDIA_TYPE mt{};
    Video()->Sink()->GetConnectedType(&mt);
    EXPECT_TRUE(CMediaType(mt) == VideoType(1));
    FreeMediaType(mt);
}

// The parser asks for the type under the receive lock on the reader thread; a
// Stop holding the filter lock waits for that thread.
TEST_F(OutputPinTest, ConnectedTypeIsGivenWithoutWaitingForTheFilterLock)
{
    m_Rig.ConnectOutput(0);
    CCritSec* pFilterLock = m_Rig.Splitter()->FilterLock();
    pFilterLock->Lock();
    auto answer = std::async(std::launch::async, [this] {
        AM_MEDIA_TYPE mt{};
        Video()->Sink()->GetConnectedType(&mt);
        const bool bVideo = mt.majortype == MEDIATYPE_Video;
        FreeMediaType(mt);
        return bVideo;
    });
    const bool bAnswered = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Released before the answer is waited for, so that a pin that waits for the
    // lock fails the test instead of hanging it.
    pFilterLock->Unlock();
    EXPECT_TRUE(bAnswered);
    EXPECT_TRUE(answer.get());
}

TEST_F(OutputPinTest, PushSourceIsOfferedOnlyWhileTheFilterFlagIsOn)
{
    IAMPushSource* pPush = nullptr;
    ASSERT_EQ(S_OK, Video()->QueryInterface(IID_IAMPushSource, reinterpret_cast<void**>(&pPush)));
    ASSERT_NE(nullptr, pPush);
    pPush->Release();

    m_Rig.Splitter()->SetPushSource(0);
    pPush = reinterpret_cast<IAMPushSource*>(0x1);
    EXPECT_EQ(E_NOINTERFACE, Video()->QueryInterface(IID_IAMPushSource, reinterpret_cast<void**>(&pPush)));
    EXPECT_EQ(nullptr, pPush);

    m_Rig.Splitter()->SetPushSource(1);
    ASSERT_EQ(S_OK, Video()->QueryInterface(IID_IAMPushSource, reinterpret_cast<void**>(&pPush)));
    pPush->Release();
}

TEST_F(OutputPinTest, SeekingInterfaceAnswersForThePin)
{
    IMediaSeeking* pSeeking = m_Rig.Seeking(0);
    ASSERT_NE(nullptr, pSeeking);
    IPin* pPin = nullptr;
    ASSERT_EQ(S_OK, pSeeking->QueryInterface(IID_IPin, reinterpret_cast<void**>(&pPin)));
    EXPECT_EQ(static_cast<IPin*>(Video()), pPin);
    pPin->Release();
    pSeeking->Release();
}

// Spans delivered straight into the video pin's sink from the test thread, over
// a buffer of the input pin's sequential allocator; no reader thread runs.
class DeliveryTest : public OutputPinTest {
protected:
    void SetUp() override
    {
        OutputPinTest::SetUp();
        // The batches these tests count are cut by their own SendAnyway
        // calls, not by the time a partial batch may wait.
        m_Rig.Splitter()->SetQueueHoldLimit(std::chrono::microseconds::zero());
        m_pDown = m_Rig.ConnectOutput(0);
        m_pInputAllocator = m_Rig.Splitter()->InputPin()->SequentialAllocator();
        ASSERT_NE(nullptr, m_pInputAllocator);
        ASSERT_EQ(S_OK, m_pInputAllocator->Commit());
        ASSERT_EQ(S_OK, m_pInputAllocator->GetBuffer(&m_pBlock, nullptr, nullptr, 0));
        m_pBlock->GetPointer(&m_pData);
    }
    void TearDown() override
    {
        Video()->Inactive();
        m_pDown->ReleaseKept();
        if (m_pBlock)
            m_pBlock->Release();
        m_pInputAllocator->Decommit();
    }

    HRESULT Deliver(int i, REFERENCE_TIME rtTime = 0, BOOL bTimeValid = TRUE)
    {
        return Video()->Sink()->Deliver(m_pData + 10 * i, 10, rtTime, bTimeValid);
    }
    // As the filter does at the end of a block.
    void SendAnyway()
    {
        Video()->HandOver();
        Video()->OutputQueue()->SendAnyway();
    }
    void SetSeekTime(REFERENCE_TIME rt) { m_Rig.Splitter()->Reader()->m_rtSeekTime = rt; }
    bool WaitForSamples(std::size_t n)
    {
        return m_pDown->WaitFor([n](const std::vector<EventRecord>& e) { return AllSamples(e).size() >= n; });
    }

    CRecordingPin* m_pDown = nullptr;
    CSequentialAllocator* m_pInputAllocator = nullptr;
    IMediaSample* m_pBlock = nullptr;
    BYTE* m_pData = nullptr;
};

TEST_F(DeliveryTest, ConnectedPinWithoutQueueRefusesAndKeepsNothing)
{
    EXPECT_EQ(nullptr, Video()->OutputQueue());
    EXPECT_EQ(VFW_E_NOT_COMMITTED, Deliver(0));
    EXPECT_EQ(1, Refs(m_pBlock));
    EXPECT_TRUE(m_pDown->Events().empty());
}

// Checks that each new segment is followed by a batch whose first sample alone
// is a discontinuity, and returns the segment starts.
std::vector<REFERENCE_TIME> SegmentStarts(const std::vector<EventRecord>& events)
{
    std::vector<REFERENCE_TIME> starts;
    bool bSegmentOpen = false;
    for (const EventRecord& e : events) {
        if (e.kind == EventRecord::NewSegment) {
            EXPECT_FALSE(bSegmentOpen) << "two new segments before a sample";
            EXPECT_EQ(kSegmentStop, e.tStop);
            EXPECT_EQ(1.0, e.dRate);
            starts.push_back(e.tStart);
            bSegmentOpen = true;
        } else if (e.kind == EventRecord::Batch) {
            for (std::size_t i = 0; i < e.samples.size(); ++i) {
                const bool bFirst = bSegmentOpen && i == 0;
                EXPECT_EQ(bFirst, e.samples[i].bDiscontinuity) << "segment " << starts.size() << " sample " << i;
            }
            bSegmentOpen = false;
        }
    }
    return starts;
}

TEST_F(DeliveryTest, FirstSampleAfterActiveAndAfterEveryEndFlushOpensANewSegment)
{
    SetSeekTime(25 * UNITS);
    ASSERT_EQ(S_OK, Video()->Active());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(S_OK, Deliver(i));
    SendAnyway();
    ASSERT_TRUE(WaitForSamples(3));

    Video()->DeliverBeginFlush();
    SetSeekTime(40 * UNITS + UNITS / 2);
    Video()->DeliverEndFlush();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(S_OK, Deliver(i));
    SendAnyway();
    ASSERT_TRUE(WaitForSamples(5));

    // Stopped and started again.
    ASSERT_EQ(S_OK, Video()->Inactive());
    SetSeekTime(0);
    ASSERT_EQ(S_OK, Video()->Active());
    EXPECT_EQ(S_OK, Deliver(0));
    SendAnyway();
    ASSERT_TRUE(WaitForSamples(6));

    const std::vector<EventRecord> events = m_pDown->Events();
    EXPECT_EQ((std::vector<REFERENCE_TIME>{25 * UNITS, 40 * UNITS + UNITS / 2, 0}), SegmentStarts(events));
    EXPECT_EQ((std::vector<std::size_t>{3, 2, 1}), BatchSizes(events));
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(EventRecord::BeginFlush, events[2].kind);
    EXPECT_EQ(EventRecord::EndFlush, events[3].kind);
}

// The pin gathers a block's samples before its queue sees them: those gathered
// before a flush belong to the data the flush discards.
TEST_F(DeliveryTest, SamplesGatheredBeforeAFlushAreNotSentAfterIt)
{
    ASSERT_EQ(S_OK, Video()->Active());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(S_OK, Deliver(i));
    Video()->DeliverBeginFlush();
    Video()->DeliverEndFlush();
    EXPECT_EQ(1, Refs(m_pBlock));
    for (int i = 3; i < 5; ++i)
        EXPECT_EQ(S_OK, Deliver(i));
    SendAnyway();
    ASSERT_TRUE(WaitForSamples(2));

    const std::vector<EventRecord> events = m_pDown->Events();
    EXPECT_EQ((std::vector<std::size_t>{2}), BatchSizes(events));
    const std::vector<SampleRecord> samples = AllSamples(events);
    ASSERT_EQ(2u, samples.size());
    EXPECT_TRUE(samples[0].bDiscontinuity);
}

// Deliver answers with the queue's result for the latest hand-over of the
// gathered samples: a refusal shows from then on, and ends with the flush.
TEST_F(DeliveryTest, RefusalAfterEndOfStreamEndsWithTheFlush)
{
    ASSERT_EQ(S_OK, Video()->Active());
    EXPECT_EQ(S_OK, Deliver(0));
    Video()->DeliverEndOfStream();
    ASSERT_TRUE(WaitForSamples(1));
    EXPECT_EQ(S_OK, Deliver(1));  // gathered: the queue has not seen it yet
    SendAnyway();
    EXPECT_EQ(S_FALSE, Deliver(2));
    Video()->DeliverBeginFlush();
    Video()->DeliverEndFlush();
    EXPECT_EQ(S_OK, Deliver(3));
    SendAnyway();
    ASSERT_TRUE(WaitForSamples(2));
    EXPECT_EQ((std::vector<std::size_t>{1, 1}), BatchSizes(m_pDown->Events()));
}

TEST_F(DeliveryTest, SampleTimesFollowTheTimeValidFlag)
{
    struct Case {
        REFERENCE_TIME rtTime;
        BOOL bValid;
        HRESULT hrTime;
        REFERENCE_TIME tStart, tStop;
        bool bSync;
    };
    const Case cases[] = {
        {0, TRUE, S_OK, 0, 1, true},
        {0, FALSE, VFW_E_SAMPLE_TIME_NOT_SET, 0, 0, false},
        {777, FALSE, VFW_E_SAMPLE_TIME_NOT_SET, 0, 0, false},
        {123456789, TRUE, S_OK, 123456789, 123456790, true},
        {MAX_TIME, TRUE, S_OK, MAX_TIME, MAX_TIME, true},
    };
    ASSERT_EQ(S_OK, Video()->Active());
    int i = 0;
    for (const Case& c : cases)
        EXPECT_EQ(S_OK, Deliver(i++, c.rtTime, c.bValid));
    SendAnyway();
    ASSERT_TRUE(WaitForSamples(std::size(cases)));
    const std::vector<SampleRecord> samples = AllSamples(m_pDown->Events());
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE("span " + std::to_string(k));
        EXPECT_EQ(m_pData + 10 * k, samples[k].pData);
        EXPECT_EQ(10, samples[k].lLength);
        EXPECT_EQ(cases[k].hrTime, samples[k].hrTime);
        if (cases[k].hrTime == S_OK) {
            EXPECT_EQ(cases[k].tStart, samples[k].tStart);
            EXPECT_EQ(cases[k].tStop, samples[k].tStop);
        }
        EXPECT_EQ(cases[k].bSync, samples[k].bSyncPoint);
    }
}

struct BatchCase {
    int cSpans;
    std::vector<std::size_t> batches;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.cSpans << " spans"; }

class BatchTest : public DeliveryTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchTest, SendAnywayAfterABlockSendsWhatTheQueueHoldsInBatchesOfFifty)
{
    ASSERT_EQ(S_OK, Video()->Active());
    for (int i = 0; i < GetParam().cSpans; ++i)
        EXPECT_EQ(S_OK, Deliver(i));
    SendAnyway();
    Video()->DeliverEndOfStream();
    ASSERT_TRUE(m_pDown->WaitForEndOfStream());
    EXPECT_EQ(GetParam().batches, BatchSizes(m_pDown->Events()));
}

INSTANTIATE_TEST_SUITE_P(Spans, BatchTest,
                         ::testing::Values(BatchCase{30, {30}}, BatchCase{120, {50, 50, 20}}, BatchCase{50, {50}},
                                           BatchCase{51, {50, 1}}, BatchCase{0, {}}));

TEST_F(DeliveryTest, EndOfStreamFollowsTheSamplesStillQueued)
{
    ASSERT_EQ(S_OK, Video()->Active());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(S_OK, Deliver(i));
    // No SendAnyway: the end of stream alone pushes the partial batch out.
    Video()->DeliverEndOfStream();
    ASSERT_TRUE(m_pDown->WaitForEndOfStream());
    const std::vector<EventRecord> events = m_pDown->Events();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(EventRecord::NewSegment, events[0].kind);
    EXPECT_EQ(EventRecord::Batch, events[1].kind);
    EXPECT_EQ(3u, events[1].samples.size());
    EXPECT_EQ(EventRecord::EndOfStream, events[2].kind);
}

TEST_F(DeliveryTest, InputBlockReturnsAfterItsLastSampleAlsoAfterStop)
{
    m_pDown->Keep(true);
    ASSERT_EQ(S_OK, Video()->Active());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(S_OK, Deliver(i));
    SendAnyway();
    ASSERT_TRUE(WaitForSamples(3));
    std::vector<IMediaSample*> kept = m_pDown->TakeKept();
    ASSERT_EQ(3u, kept.size());
    // The queue has let go of its references; downstream holds one each.
    IMediaSample* pBlock = m_pBlock;
    m_pBlock = nullptr;
    EXPECT_EQ(4, Refs(pBlock));

    // The filter stops: the pin and the input side let go.
    ASSERT_EQ(S_OK, Video()->Inactive());
    pBlock->Release();
    m_pInputAllocator->Decommit();
    EXPECT_EQ(3, Refs(pBlock));
    kept[2]->Release();
    kept[0]->Release();
    EXPECT_EQ(1, Refs(pBlock));
    kept[1]->Release();
    EXPECT_EQ(0, Refs(pBlock));
}

TEST_F(DeliveryTest, LastSampleReleasedAfterDisconnectionDestroysTheAllocator)
{
    m_pDown->Keep(true);
    ASSERT_EQ(S_OK, Video()->Active());
    EXPECT_EQ(S_OK, Deliver(0));
    EXPECT_EQ(S_OK, Deliver(1));
    SendAnyway();
    ASSERT_TRUE(WaitForSamples(2));
    std::vector<IMediaSample*> kept = m_pDown->TakeKept();
    ASSERT_EQ(S_OK, Video()->Inactive());
    ASSERT_EQ(S_OK, m_pDown->Disconnect());
    ASSERT_EQ(S_OK, Video()->Disconnect());

    const LONG before = CBaseObject::ObjectsActive();
    kept[0]->Release();
    EXPECT_EQ(before, CBaseObject::ObjectsActive());
    EXPECT_EQ(2, Refs(m_pBlock));
    kept[1]->Release();
    EXPECT_EQ(before - 1, CBaseObject::ObjectsActive());
    EXPECT_EQ(1, Refs(m_pBlock));
}

// The whole path: the reader thread pulls blocks, the parser delivers spans,
// the filter has the queue send them after each block.
class StreamingTest : public ::testing::Test {
protected:
    StreamingTest() : m_Rig({{L"Video", {VideoType(1)}}}, 4 * kBlock, SpansPerBlock(30)) {}
    void SetUp() override
    {
        ASSERT_EQ(S_OK, m_Rig.ConnectResult());
        m_pDown = m_Rig.ConnectOutput(0);
        m_pDown->Keep(true);
    }

    const BYTE* SourceAt(LONGLONG llPos) const { return &m_Rig.Source()->m_Data[static_cast<std::size_t>(llPos)]; }

    CScriptedRig m_Rig;
    CRecordingPin* m_pDown = nullptr;
};

// Zero copy: each sample points at its span of the input block, which holds
// the source's bytes while the sample lives.
void ExpectSpansOverTheSource(const std::vector<SampleRecord>& samples, const CScriptedRig& rig)
{
    ASSERT_EQ(120u, samples.size());
    const LONG lSpan = kBlock / 30;
    for (std::size_t k = 0; k < samples.size(); k += 29) {
        SCOPED_TRACE("sample " + std::to_string(k));
        const LONGLONG llPos = static_cast<LONGLONG>(k / 30) * kBlock + static_cast<LONGLONG>(k % 30) * lSpan;
        ASSERT_EQ(lSpan, samples[k].lLength);
        EXPECT_EQ(0, std::memcmp(&rig.Source()->m_Data[static_cast<std::size_t>(llPos)], samples[k].pData,
                                 static_cast<std::size_t>(lSpan)));
        EXPECT_EQ(static_cast<REFERENCE_TIME>(k % 30), samples[k].tStart);
    }
}

// The queue thread is not pushed after every block: full batches of 50, and
// what is left goes before the end of stream (without a hold limit, so that no
// partial batch leaves early on a slow machine).
TEST_F(StreamingTest, QueueThreadSendsFullBatchesAcrossBlocksAndTheRestBeforeTheEndOfStream)
{
    m_Rig.Splitter()->SetQueueHoldLimit(std::chrono::microseconds::zero());
    ASSERT_EQ(S_OK, m_Rig.Splitter()->Pause());
    ASSERT_TRUE(m_pDown->WaitForEndOfStream());
    const std::vector<EventRecord> events = m_pDown->Events();
    EXPECT_EQ((std::vector<REFERENCE_TIME>{0}), SegmentStarts(events));
    EXPECT_EQ((std::vector<std::size_t>{50, 50, 20}), BatchSizes(events));
    EXPECT_EQ(EventRecord::EndOfStream, events.back().kind);
    ExpectSpansOverTheSource(AllSamples(events), m_Rig);
}

// Direct delivery: no queue thread (the recording pin's Receive never blocks),
// and each block goes downstream as one batch on the reader thread.
TEST_F(StreamingTest, DirectDeliverySendsEveryBlockAsOneBatch)
{
    m_Rig.Splitter()->SetDirectDelivery(1);
    ASSERT_EQ(S_OK, m_Rig.Splitter()->Pause());
    ASSERT_TRUE(m_pDown->WaitForEndOfStream());
    const std::vector<EventRecord> events = m_pDown->Events();
    EXPECT_EQ((std::vector<REFERENCE_TIME>{0}), SegmentStarts(events));
    EXPECT_EQ((std::vector<std::size_t>{30, 30, 30, 30}), BatchSizes(events));
    EXPECT_EQ(EventRecord::EndOfStream, events.back().kind);
    ExpectSpansOverTheSource(AllSamples(events), m_Rig);
}

TEST_F(StreamingTest, SeekWhileRunningFlushesAndOpensASegmentAtTheSeekPosition)
{
    m_Rig.Source()->m_dByteRate = 1000.0;
    ASSERT_EQ(S_OK, m_Rig.Splitter()->Pause());
    ASSERT_TRUE(m_pDown->WaitForEndOfStream());
    m_pDown->ReleaseKept();
    const std::size_t cBefore = m_pDown->Events().size();

    IMediaSeeking* pSeeking = m_Rig.Seeking(0);
    LONGLONG rtStart = 10 * UNITS;  // byte 10,000 at 1000 bytes per second
    ASSERT_EQ(S_OK, pSeeking->SetPositions(&rtStart, AM_SEEKING_AbsolutePositioning, nullptr,
                                           AM_SEEKING_NoPositioning));
    pSeeking->Release();
    ASSERT_TRUE(m_pDown->WaitForEndOfStream(2));

    std::vector<EventRecord> events = m_pDown->Events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(cBefore));
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(EventRecord::BeginFlush, events[0].kind);
    EXPECT_EQ(EventRecord::EndFlush, events[1].kind);
    // The segment starts at the time sought, not at the byte it led to.
    EXPECT_EQ((std::vector<REFERENCE_TIME>{10 * UNITS}), SegmentStarts(events));
    // The pass starts at byte 10,000: the first span holds the bytes from there.
    const std::vector<SampleRecord> samples = AllSamples(events);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(0, std::memcmp(SourceAt(10000), samples[0].pData, static_cast<std::size_t>(samples[0].lLength)));
    EXPECT_EQ((std::vector<LONGLONG>{10000}), m_Rig.Splitter()->ScriptedParser()->Restarts());
}

// A dense pin (8 spans in every block) beside a sparse one (1 span every 20
// blocks, every 320 KiB) over a ring of only 4 buffers, on the queued path and
// with direct delivery. A queue that held its partial batch while the reader
// waits for the ring buffer that batch pins would stop the stream for good:
// the sparse pin's batch never fills, and the dense pin's partial batch alone
// spans more blocks than the ring holds.
constexpr int kSparseBlocks = 64;
constexpr int kSparseEvery = 20;
constexpr int kDenseSpans = 8;

ParseScript DenseAndSparse()
{
    auto block = std::make_shared<int>(0);
    return [block](CScriptedParser& parser, const BYTE* pData, LONG lLength) {
        const LONG lSpan = lLength / kDenseSpans;
        for (int k = 0; k < kDenseSpans; ++k)
            parser.Sink(0)->Deliver(pData + k * lSpan, lSpan, *block * kDenseSpans + k, TRUE);
        if (*block % kSparseEvery == 0)
            parser.Sink(1)->Deliver(pData, 100, *block, TRUE);
        ++*block;
    };
}

class SparsePinTest : public ::testing::TestWithParam<bool> {
protected:
    SparsePinTest()
        : m_Rig({{L"Video", {VideoType(1)}}, {L"Audio", {AudioType(2)}}}, kSparseBlocks * kBlock, DenseAndSparse(), 4)
    {
    }
    void SetUp() override
    {
        ASSERT_EQ(S_OK, m_Rig.ConnectResult());
        m_pDense = m_Rig.ConnectOutput(0);
        m_pSparse = m_Rig.ConnectOutput(1);
        m_Rig.Splitter()->SetDirectDelivery(GetParam() ? 1 : 0);
    }

    CScriptedRig m_Rig;
    CRecordingPin* m_pDense = nullptr;
    CRecordingPin* m_pSparse = nullptr;
};

// Order on one pin: the new segment first, then every sample in the order
// delivered (times count up by one from first), the end of stream last.
void ExpectSegmentSamplesEnd(const std::vector<EventRecord>& events, std::size_t cSamples, REFERENCE_TIME first,
                             REFERENCE_TIME step)
{
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(EventRecord::NewSegment, events.front().kind);
    EXPECT_EQ(EventRecord::EndOfStream, events.back().kind);
    for (std::size_t i = 1; i + 1 < events.size(); ++i)
        EXPECT_EQ(EventRecord::Batch, events[i].kind) << "event " << i;
    const std::vector<SampleRecord> samples = AllSamples(events);
    ASSERT_EQ(cSamples, samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(first + static_cast<REFERENCE_TIME>(i) * step, samples[i].tStart) << "sample " << i;
}

TEST_P(SparsePinTest, SparsePinNeverStallsTheRingAndEveryPinKeepsItsOrder)
{
    ASSERT_EQ(S_OK, m_Rig.Splitter()->Pause());
    ASSERT_TRUE(m_pDense->WaitForEndOfStream());
    ASSERT_TRUE(m_pSparse->WaitForEndOfStream());
    ExpectSegmentSamplesEnd(m_pDense->Events(), kSparseBlocks * kDenseSpans, 0, 1);
    ExpectSegmentSamplesEnd(m_pSparse->Events(), (kSparseBlocks + kSparseEvery - 1) / kSparseEvery, 0,
                            kSparseEvery);
    // The queue threads were not woken for every block.
    if (!GetParam()) {
        EXPECT_LT(BatchSizes(m_pDense->Events()).size(), static_cast<std::size_t>(kSparseBlocks));
    }
}

// After a seek: the flush, then the new segment, then the samples of the new
// pass, then its end of stream; nothing from before the flush comes after it.
TEST_P(SparsePinTest, SeekFlushesThenOpensTheSegmentBeforeTheSamplesOfTheNewPass)
{
    m_Rig.Source()->m_dByteRate = 1000.0;
    ASSERT_EQ(S_OK, m_Rig.Splitter()->Pause());
    ASSERT_TRUE(m_pDense->WaitForEndOfStream());
    const std::size_t cBefore = m_pDense->Events().size();

    IMediaSeeking* pSeeking = m_Rig.Seeking(0);
    LONGLONG rtStart = (kBlock / 1000) * UNITS;  // byte 16,000 at 1000 bytes per second
    ASSERT_EQ(S_OK, pSeeking->SetPositions(&rtStart, AM_SEEKING_AbsolutePositioning, nullptr,
                                           AM_SEEKING_NoPositioning));
    pSeeking->Release();
    ASSERT_TRUE(m_pDense->WaitForEndOfStream(2));

    std::vector<EventRecord> events = m_pDense->Events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(cBefore));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(EventRecord::BeginFlush, events[0].kind);
    EXPECT_EQ(EventRecord::EndFlush, events[1].kind);
    events.erase(events.begin(), events.begin() + 2);
    // The script numbers its blocks on from the first pass, so the times of the
    // new pass count up by one from its first sample.
    const std::vector<SampleRecord> samples = AllSamples(events);
    ASSERT_FALSE(samples.empty());
    ExpectSegmentSamplesEnd(events, samples.size(), samples.front().tStart, 1);
    EXPECT_EQ(rtStart, events.front().tStart);
}

INSTANTIATE_TEST_SUITE_P(QueuedAndDirect, SparsePinTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Direct" : "Queued";
                         });

// IAMPushSource with "PushSourceFlags" in a registry file of the test's own.
class PushSourceFlagsTest : public OutputPinTest {
protected:
    void SetUp() override
    {
        OutputPinTest::SetUp();
        ASSERT_TRUE(m_registry.IsReady());
        ASSERT_EQ(S_OK, Video()->QueryInterface(IID_IAMPushSource, reinterpret_cast<void**>(&m_pPush)));
    }
    void TearDown() override
    {
        if (m_pPush)
            m_pPush->Release();
    }

    void WriteFlags(DWORD dwType, const std::vector<BYTE>& bytes)
    {
        m_registry.SetSplitterValue("PushSourceFlags", dwType, bytes);
    }
    void WriteFlags(DWORD dwFlags) { m_registry.SetSplitterValue("PushSourceFlags", dwFlags); }

    ScopedRegistry m_registry;
    IAMPushSource* m_pPush = nullptr;
};

TEST_F(PushSourceFlagsTest, FlagsComeFromTheRegistryAtEveryCall)
{
    ULONG flags = 0;
    // No key at all: the flags are not reported.
    EXPECT_EQ(S_OK, m_pPush->GetPushSourceFlags(&flags));
    EXPECT_EQ(0u, flags);
    flags = 0x55;
    EXPECT_EQ(S_OK, m_pPush->GetPushSourceFlags(&flags));
    EXPECT_EQ(0x55u, flags);

    // Changed while the filter runs: the next call sees it.
    ASSERT_EQ(S_OK, m_Rig.Splitter()->Run(0));
    WriteFlags(AM_PUSHSOURCECAPS_PRIVATE_CLOCK);
    EXPECT_EQ(S_OK, m_pPush->GetPushSourceFlags(&flags));
    EXPECT_EQ(AM_PUSHSOURCECAPS_PRIVATE_CLOCK, flags);
    WriteFlags(AM_PUSHSOURCEREQS_USE_STREAM_CLOCK);
    EXPECT_EQ(S_OK, m_pPush->GetPushSourceFlags(&flags));
    EXPECT_EQ(AM_PUSHSOURCEREQS_USE_STREAM_CLOCK, flags);

    WriteFlags(0xFFFFFFFFu);
    EXPECT_EQ(E_FAIL, m_pPush->GetPushSourceFlags(&flags));
    EXPECT_EQ(0xFFFFFFFFu, flags);

    // A value longer than 4 bytes is not read.
    flags = 0x7;
    WriteFlags(REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(S_OK, m_pPush->GetPushSourceFlags(&flags));
    EXPECT_EQ(0x7u, flags);
    m_Rig.Splitter()->Stop();

    EXPECT_EQ(E_POINTER, m_pPush->GetPushSourceFlags(nullptr));
}

TEST_F(PushSourceFlagsTest, EverythingElseIsNotImplemented)
{
    REFERENCE_TIME rt = 5;
    EXPECT_EQ(E_NOTIMPL, m_pPush->SetPushSourceFlags(AM_PUSHSOURCECAPS_NOT_LIVE));
    EXPECT_EQ(E_NOTIMPL, m_pPush->GetLatency(&rt));
    EXPECT_EQ(E_NOTIMPL, m_pPush->SetStreamOffset(rt));
    EXPECT_EQ(E_NOTIMPL, m_pPush->GetStreamOffset(&rt));
    EXPECT_EQ(E_NOTIMPL, m_pPush->GetMaxStreamOffset(&rt));
    EXPECT_EQ(E_NOTIMPL, m_pPush->SetMaxStreamOffset(rt));
    EXPECT_EQ(5, rt);
    // SetPushSourceFlags changed nothing.
    ULONG flags = 0;
    EXPECT_EQ(S_OK, m_pPush->GetPushSourceFlags(&flags));
    EXPECT_EQ(0u, flags);
}

}  // namespace
