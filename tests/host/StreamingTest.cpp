// The whole graph under the conditions a player meets: a source that grows
// while it is read, a read that fails, state changes in the middle of the
// stream, flushes while the reader is blocked, and seeks while running.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "baseclasses/Sync.h"
#include "common/FaultyFileSource.h"
#include "common/HostPipeline.h"
#include "filter/SplitterEvents.h"

namespace {

using namespace testkit;

constexpr const char* kStream = "dvd_ac3_mp2.vob";

struct ExpectedPin {
    const wchar_t* pin;
    std::size_t cbBytes;
    const char* md5Prefix;
};
const ExpectedPin kExpected[] = {
    {L"Video", 1048935, "92cd4fce529b"}, {L"AC3", 240384, "4b23dc29b8a0"}, {L"Audio", 240192, "a5803cfd4744"}};

void ExpectWholeStreams(Pipeline& p)
{
    for (const ExpectedPin& e : kExpected) {
        const Bytes bytes = p.Sink(e.pin)->Bytes();
        EXPECT_EQ(e.cbBytes, bytes.size()) << Narrow(e.pin);
        EXPECT_EQ(e.md5Prefix, Md5Prefix(bytes)) << Narrow(e.pin);
    }
}

class Streaming : public ::testing::Test {
protected:
    // Runs the sample through p until the source's read at byte 600000 blocks.
    static void RunUntilTheReadBlocks(Pipeline& p)
    {
        auto* pSource = new CFaultyFileSource();
        pSource->BlockReadAt(600000);
        p.UseSource(pSource);
        ASSERT_NO_FATAL_FAILURE(p.Open(SamplePath(kStream)));
        p.ConnectAll();
        pSource->Arm();
        ASSERT_EQ(S_OK, p.Graph()->Run());
        ASSERT_TRUE(pSource->Blocked().Wait(STREAM_TIMEOUT_MS));
    }

    ScopedRegistry m_registry;
};

TEST_F(Streaming, SourceThatGrowsWhileReadDeliversEveryAppendedByte)
{
    const Bytes whole = ReadFileBytes(SamplePath(kStream));
    // More than the reader can hold in its ring while the sinks hold the
    // stream, so it is still reading the first part when the rest arrives.
    const std::size_t cbFirst = 1 << 20;
    ASSERT_GT(whole.size(), cbFirst);
    TempFile file("growing");
    file.Write(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cbFirst)));

    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.Open(file.Path()));
    p.ConnectAll();
    p.ForEachSink(&CSinkFilter::CloseGate);
    ASSERT_EQ(S_OK, p.Graph()->Run());
    ASSERT_TRUE(p.Sink(L"Video")->WaitUntilHeldAtGate(STREAM_TIMEOUT_MS));

    std::thread writer([&] {
        std::ofstream out(file.Path(), std::ios::binary | std::ios::app);
        for (std::size_t offset = cbFirst; offset < whole.size(); offset += 65536) {
            const std::size_t cb = std::min<std::size_t>(65536, whole.size() - offset);
            out.write(reinterpret_cast<const char*>(whole.data() + offset), static_cast<std::streamsize>(cb));
            out.flush();
        }
    });
    writer.join();
    p.ForEachSink(&CSinkFilter::OpenGate);

    EXPECT_EQ(EC_COMPLETE, p.WaitForCompletion());
    p.Graph()->Stop();
    ExpectWholeStreams(p);
    EXPECT_EQ(1, p.Graph()->CountEvents(EC_MPEGSPLIT_END_OF_SOURCE));
}

TEST_F(Streaming, ReadFailureIsReportedAndEndsNothingDownstream)
{
    const auto reference = ReferenceRun(SamplePath(kStream));
    auto* pSource = new CFaultyFileSource();
    pSource->FailReadsFrom(1 << 20);
    Pipeline p;
    p.UseSource(pSource);
    ASSERT_NO_FATAL_FAILURE(p.Open(SamplePath(kStream)));
    p.ConnectAll();
    pSource->Arm();

    EXPECT_EQ(EC_MPEGSPLIT_READ_FAILED, p.RunToCompletion());
    ASSERT_EQ(S_OK, p.Graph()->Stop());
    EXPECT_EQ(0, p.Graph()->CountEvents(EC_COMPLETE));
    EXPECT_EQ(1, p.Graph()->CountEvents(EC_MPEGSPLIT_READ_FAILED));
    for (const auto& [name, pSink] : p.Sinks()) {
        EXPECT_EQ(0, pSink->EndOfStreamCount()) << Narrow(name);
        // What came before the failure is the start of the stream, unharmed.
        const Bytes bytes = pSink->Bytes();
        const Bytes& whole = reference.at(name).bytes;
        EXPECT_LT(bytes.size(), whole.size()) << Narrow(name);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), whole.begin())) << Narrow(name);
    }
}

TEST_F(Streaming, PauseRunCyclesWhileStreamingLoseNothing)
{
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.Open(SamplePath(kStream)));
    p.ConnectAll();
    ASSERT_EQ(S_OK, p.Graph()->Run());
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(S_OK, p.Graph()->Pause());
        ASSERT_EQ(S_OK, p.Graph()->Run());
    }
    EXPECT_EQ(EC_COMPLETE, p.WaitForCompletion());
    p.Graph()->Stop();
    ExpectWholeStreams(p);
    for (const auto& [name, pSink] : p.Sinks())
        EXPECT_EQ(1, pSink->EndOfStreamCount()) << Narrow(name);
}

// A stopped reader goes on where it stopped, which after the end is nowhere:
// the run that follows must still end, not wait for data that never comes.
TEST_F(Streaming, RunAgainAfterTheEndCompletesAtOnceWithNoData)
{
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.Open(SamplePath(kStream)));
    p.ConnectAll();
    EXPECT_EQ(EC_COMPLETE, p.RunToCompletion());
    ASSERT_EQ(S_OK, p.Graph()->Stop());
    p.ForEachSink(&CSinkFilter::ResetRecording);
    EXPECT_EQ(EC_COMPLETE, p.RunToCompletion());
    ASSERT_EQ(S_OK, p.Graph()->Stop());
    for (const auto& [name, pSink] : p.Sinks()) {
        EXPECT_EQ(0u, pSink->BytesReceived()) << Narrow(name);
        EXPECT_EQ(1, pSink->EndOfStreamCount()) << Narrow(name);
    }
}

TEST_F(Streaming, StopsWhileTheStreamIsHeldThenAReplayFromTheStartDeliversItWhole)
{
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.Open(SamplePath(kStream)));
    p.ConnectAll();
    // Each cycle stops with the sinks' queue threads held at the gates and the
    // reader waiting for a free input buffer. A stopped reader goes on where it
    // stopped, and between the sinks' stop and the splitter's (downstream first)
    // it may read on to the end of the source; each cycle therefore starts from
    // the beginning, so that a sample always reaches the gate.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(S_OK, SeekPin(p.OutputPin(L"Video"), 0));
        p.ForEachSink(&CSinkFilter::CloseGate);
        ASSERT_EQ(S_OK, p.Graph()->Run());
        ASSERT_TRUE(p.Sink(L"Video")->WaitUntilHeldAtGate(STREAM_TIMEOUT_MS));
        ASSERT_EQ(S_OK, p.Graph()->Pause());
        ASSERT_EQ(S_OK, p.Graph()->Run());
        ASSERT_EQ(S_OK, p.Graph()->Stop());
    }
    ASSERT_EQ(S_OK, p.Graph()->Pause());
    ASSERT_EQ(S_OK, p.Graph()->Stop());
    EXPECT_EQ(0, p.Graph()->CountEvents(EC_COMPLETE));

    // A stopped reader goes on where it stopped; seeking to 0 replays from the
    // start.
    p.ForEachSink(&CSinkFilter::OpenGate);
    p.ForEachSink(&CSinkFilter::ResetRecording);
    ASSERT_EQ(S_OK, SeekPin(p.OutputPin(L"Video"), 0));
    EXPECT_EQ(EC_COMPLETE, p.RunToCompletion());
    p.Graph()->Stop();
    ExpectWholeStreams(p);
}

// Seeks from one thread while another pauses, runs and stops the graph: every
// call returns (a seek and a state change take the filter's locks in one
// order), and afterwards a seek to the start and a run deliver the whole
// streams once more.
TEST_F(Streaming, SeeksRacingStateChangesNeitherHangNorSpoilTheNextRun)
{
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.Open(SamplePath(kStream)));
    p.ConnectAll();
    ASSERT_EQ(S_OK, p.Graph()->Run());
    std::atomic<bool> bSeeking{true};
    std::thread seeker([&] {
        for (int i = 0; i < 200; ++i)
            SeekPin(p.OutputPin(L"Video"), (i % 10) * UNITS / 10);
        bSeeking = false;
    });
    for (int i = 0; i < 20 || bSeeking; ++i) {
        EXPECT_EQ(S_OK, p.Graph()->Pause());
        if (i % 3 == 0) {
            EXPECT_EQ(S_OK, p.Graph()->Stop());
        }
        EXPECT_EQ(S_OK, p.Graph()->Run());
    }
    seeker.join();
    ASSERT_EQ(S_OK, p.Graph()->Stop());

    p.ForEachSink(&CSinkFilter::ResetRecording);
    ASSERT_EQ(S_OK, SeekPin(p.OutputPin(L"Video"), 0));
    EXPECT_EQ(EC_COMPLETE, p.RunToCompletion());
    p.Graph()->Stop();
    ExpectWholeStreams(p);
}

// A run ends and nobody waits for it; the next run from the start must be
// waited for itself: while its video sink holds the first sample, the graph is
// not complete.
TEST_F(Streaming, AnEndNobodyWaitedForIsNotTakenForTheNextRunsEnd)
{
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.Open(SamplePath(kStream)));
    p.ConnectAll();
    ASSERT_EQ(S_OK, p.Graph()->Run());
    for (const auto& [name, pSink] : p.Sinks())
        ASSERT_TRUE(pSink->WaitForEndOfStream(STREAM_TIMEOUT_MS)) << Narrow(name);
    ASSERT_EQ(S_OK, p.Graph()->Stop());

    p.ForEachSink(&CSinkFilter::ResetRecording);
    p.Sink(L"Video")->CloseGate();
    ASSERT_EQ(S_OK, SeekPin(p.OutputPin(L"Video"), 0));
    ASSERT_EQ(S_OK, p.Graph()->Run());
    ASSERT_TRUE(p.Sink(L"Video")->WaitUntilHeldAtGate(STREAM_TIMEOUT_MS));
    LONG lCode = -1;
    EXPECT_EQ(E_ABORT, p.Graph()->WaitForCompletion(0, &lCode));
    p.Sink(L"Video")->OpenGate();
    EXPECT_EQ(EC_COMPLETE, p.WaitForCompletion());
    p.Graph()->Stop();
    ExpectWholeStreams(p);
}

TEST_F(Streaming, StopWhileTheReadIsBlockedReturnsWithoutAReadFailure)
{
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(RunUntilTheReadBlocks(p));
    ASSERT_EQ(S_OK, p.Graph()->Stop());
    EXPECT_EQ(0, p.Graph()->CountEvents(EC_MPEGSPLIT_READ_FAILED));
    EXPECT_EQ(0, p.Graph()->CountEvents(EC_COMPLETE));
    for (const auto& [name, pSink] : p.Sinks())
        EXPECT_EQ(0, pSink->EndOfStreamCount()) << Narrow(name);
}

TEST_F(Streaming, SeekToTheStartWhileTheReadIsBlockedDeliversTheWholeStreamAgain)
{
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(RunUntilTheReadBlocks(p));

    ASSERT_EQ(S_OK, SeekPin(p.OutputPin(L"Video"), 0));
    EXPECT_EQ(EC_COMPLETE, p.WaitForCompletion());
    p.Graph()->Stop();
    EXPECT_EQ(0, p.Graph()->CountEvents(EC_MPEGSPLIT_READ_FAILED));
    for (const ExpectedPin& e : kExpected) {
        const AfterFlush after = AfterLastFlush(p.Sink(e.pin));
        EXPECT_EQ(e.cbBytes, after.bytes.size()) << Narrow(e.pin);
        EXPECT_EQ(e.md5Prefix, Md5Prefix(after.bytes)) << Narrow(e.pin);
    }
}

// Seeking the video pin while the graph runs and the sinks hold the stream, to a
// fraction of the source's length.
class SeekWhileRunning : public ::testing::TestWithParam<double> {
protected:
    ScopedRegistry m_registry;
};

TEST_P(SeekWhileRunning, NewSegmentAndDiscontinuityThenTheStreamFromAPacketBoundary)
{
    const auto reference = ReferenceRun(SamplePath(kStream));
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.Open(SamplePath(kStream)));
    p.ConnectAll();
    p.ForEachSink(&CSinkFilter::CloseGate);
    ASSERT_EQ(S_OK, p.Graph()->Run());
    ASSERT_TRUE(p.Sink(L"Video")->WaitUntilHeldAtGate(STREAM_TIMEOUT_MS));

    const double dRate = p.Source()->ByteRate();
    ASSERT_GT(dRate, 1.0);
    const LONGLONG llSize = static_cast<LONGLONG>(ReadFileBytes(SamplePath(kStream)).size());
    const REFERENCE_TIME rtStart =
        static_cast<REFERENCE_TIME>(GetParam() * static_cast<double>(llSize) * UNITS / dRate);
    ASSERT_EQ(S_OK, SeekPin(p.OutputPin(L"Video"), rtStart));
    p.ForEachSink(&CSinkFilter::OpenGate);
    EXPECT_EQ(EC_COMPLETE, p.WaitForCompletion());
    p.Graph()->Stop();

    for (const ExpectedPin& e : kExpected) {
        CSinkFilter* pSink = p.Sink(e.pin);
        const AfterFlush after = AfterLastFlush(pSink);
        ASSERT_GE(after.records.size(), 3u) << Narrow(e.pin);
        EXPECT_EQ(SinkRecord::NewSegment, after.records[0].kind);
        // The segment starts at the time sought (the byte it leads to lies
        // within the source, so nothing held the target back).
        EXPECT_EQ(rtStart, after.records[0].rtStart) << Narrow(e.pin);
        EXPECT_EQ(0x7F00000000000000LL, after.records[0].rtStop);
        EXPECT_EQ(1.0, after.records[0].dRate);
        EXPECT_EQ(SinkRecord::Sample, after.records[1].kind);
        EXPECT_TRUE(after.records[1].bDiscontinuity) << Narrow(e.pin);
        EXPECT_EQ(SinkRecord::EndOfStream, after.records.back().kind);
        EXPECT_EQ(1, pSink->EndOfStreamCount());

        const ReferenceStream& whole = reference.at(e.pin);
        EXPECT_TRUE(IsSuffixFromASample(whole, after.bytes)) << Narrow(e.pin);
        if (GetParam() == 0.0)
            EXPECT_EQ(whole.bytes.size(), after.bytes.size()) << Narrow(e.pin);
        else
            EXPECT_LT(after.bytes.size(), whole.bytes.size()) << Narrow(e.pin);
        EXPECT_FALSE(after.bytes.empty()) << Narrow(e.pin);
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, SeekWhileRunning, ::testing::Values(0.0, 0.5),
                         [](const auto& info) { return info.param == 0.0 ? "ToStart" : "ToMiddle"; });

}  // namespace
