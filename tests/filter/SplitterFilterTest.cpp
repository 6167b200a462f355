#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/SplitterRig.h"

using namespace testkit;

namespace {

const std::vector<std::string> kPinCalls = {"Video Active", "Audio Active", "Input Active", "Input Run", "Video Run",
                                            "Audio Run", "Input Inactive", "Video Inactive", "Audio Inactive"};

}  // namespace

TEST(SplitterFilter, NewFilterEnumeratesOnlyItsInputPin)
{
    CRig rig({.llSize = 1000}, {});
    CTestSplitter* f = rig.Splitter();
    EXPECT_EQ(f->GetPinCount(), 1);
    EXPECT_EQ(f->GetPin(0), static_cast<CBasePin*>(rig.Input()));
    EXPECT_EQ(f->GetPin(1), nullptr);
    EXPECT_EQ(f->GetPin(-1), nullptr);
}

TEST(SplitterFilter, ProbeCreatesOutputPinsInOrderFoundAndBumpsPinVersion)
{
    CRig rig({.llSize = 1000}, {.pins = {L"Video", L"Audio"}});
    const LONG version = rig.Splitter()->PinVersion();
    ASSERT_EQ(rig.Connect(), S_OK);
    CTestSplitter* f = rig.Splitter();
    ASSERT_EQ(f->GetPinCount(), 3);
    EXPECT_EQ(std::wstring(f->GetPin(1)->Name()), L"Video");
    EXPECT_EQ(std::wstring(f->GetPin(2)->Name()), L"Audio");
    EXPECT_EQ(f->GetPin(3), nullptr);
    EXPECT_EQ(f->PinVersion(), version + 2);
    // The parser sized the input allocator.
    ALLOCATOR_PROPERTIES props{};
    rig.Input()->SequentialAllocator()->GetProperties(&props);
    EXPECT_EQ(props.cbBuffer, 4096);
    EXPECT_EQ(props.cBuffers, 16);
}

TEST(SplitterFilter, FailedProbeRefusesConnectionAndRemovesItsPins)
{
    CRig rig({.llSize = 1000}, {.pins = {L"Video"}, .hrProbe = VFW_E_INVALID_FILE_FORMAT});
    EXPECT_EQ(rig.Connect(), VFW_E_INVALID_FILE_FORMAT);
    EXPECT_FALSE(rig.Input()->IsConnected());
    EXPECT_EQ(rig.Splitter()->GetPinCount(), 1);
    EXPECT_EQ(rig.Splitter()->Parser(), nullptr);
}

TEST(SplitterFilter, ProbeReadsThroughByteSourceThatStaysOnShortRead)
{
    std::vector<HRESULT> results;
    LONGLONG length = 0;
    BYTE tail[36] = {};
    ParserConfig parser;
    parser.probeHook = [&](IByteSource* src) {
        BYTE buf[64];
        results.push_back(src->GetLength(&length));
        results.push_back(src->Read(buf, 64));
        results.push_back(src->Read(buf, 64));  // only 36 left: S_FALSE, position kept
        results.push_back(src->Read(tail, 36));
        results.push_back(src->Rewind(0));
    };
    CRig rig({.llSize = 100}, parser);
    ASSERT_EQ(rig.Connect(), S_OK);
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, S_OK, S_FALSE, S_OK, S_OK}));
    EXPECT_EQ(length, 100);
    for (LONG i = 0; i < 36; ++i)
        ASSERT_EQ(tail[i], PatternByte(64 + i)) << i;
    EXPECT_TRUE(rig.Splitter()->ScriptedParser()->Errors().empty());
}

TEST(SplitterFilter, StateChangesTouchPinsInFixedOrderAndOnlyConnectedOutputs)
{
    CRig rig({.llSize = 20000}, {.pins = {L"Video", L"Audio"}});
    ASSERT_EQ(rig.Connect(), S_OK);
    rig.ConnectPin(1);  // Video only
    CEventLog& log = rig.Log();

    log.Clear();
    ASSERT_EQ(rig.Splitter()->Stop(), S_OK);  // stopped already: no pin is told
    EXPECT_TRUE(log.Only(kPinCalls).empty());

    ASSERT_EQ(rig.Run(), S_OK);
    EXPECT_EQ(log.Only(kPinCalls), (std::vector<std::string>{"Video Active", "Input Active", "Input Run", "Video Run"}));

    log.Clear();
    ASSERT_EQ(rig.Splitter()->Pause(), S_OK);  // from running: only the state changes
    EXPECT_TRUE(log.Only(kPinCalls).empty());
    FILTER_STATE state = State_Stopped;
    rig.Splitter()->GetState(0, &state);
    EXPECT_EQ(state, State_Paused);

    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_EQ(log.Only(kPinCalls), (std::vector<std::string>{"Input Inactive", "Video Inactive"}));
}

struct StartFailure {
    const char* name;
    const char* call;  // the pin call that fails
    std::vector<std::string> calls;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class SplitterStartFailureTest : public ::testing::TestWithParam<StartFailure> {};

// A pin that cannot start (no thread for its output queue or for the reader)
// fails the pause and the run with its reason, and the filter stays stopped
// with every pin stopped again, instead of pausing with nothing to deliver.
TEST_P(SplitterStartFailureTest, FailsThePauseAndLeavesTheFilterStopped)
{
    const StartFailure& c = GetParam();
    CRig rig({.llSize = 20000}, {.pins = {L"Video", L"Audio"}});
    ASSERT_EQ(rig.Connect(), S_OK);
    rig.ConnectPin(1);
    rig.ConnectPin(2);
    CEventLog& log = rig.Log();
    log.Clear();
    log.FailWith(c.call, E_OUTOFMEMORY);
    EXPECT_EQ(rig.Run(), E_OUTOFMEMORY);
    EXPECT_EQ(log.Only(kPinCalls), c.calls);
    FILTER_STATE state = State_Running;
    rig.Splitter()->GetState(0, &state);
    EXPECT_EQ(state, State_Stopped);

    // Once the pin can start, the filter runs as usual.
    log.FailWith(c.call, S_OK);
    log.Clear();
    EXPECT_EQ(rig.Run(), S_OK);
    EXPECT_EQ(log.Only(kPinCalls), (std::vector<std::string>{"Video Active", "Audio Active", "Input Active",
                                                             "Input Run", "Video Run", "Audio Run"}));
    EXPECT_EQ(rig.Stop(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Pins, SplitterStartFailureTest,
    ::testing::Values(StartFailure{"OutputQueue", "Audio Active",
                                   {"Video Active", "Audio Active", "Video Inactive", "Audio Inactive"}},
                      StartFailure{"Reader", "Input Active",
                                   {"Video Active", "Audio Active", "Input Active", "Video Inactive",
                                    "Audio Inactive"}}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

TEST(SplitterFilter, DisconnectingInputRemovesEveryOutputPinPeerFirst)
{
    CRig rig({.llSize = 1000}, {.pins = {L"Video", L"Audio"}});
    ASSERT_EQ(rig.Connect(), S_OK);
    CRecordingPin* sink = rig.ConnectPin(1);
    const LONG version = rig.Splitter()->PinVersion();

    ASSERT_EQ(rig.Source()->Pin()->Disconnect(), S_OK);
    ASSERT_EQ(rig.Input()->Disconnect(), S_OK);
    EXPECT_EQ(rig.Splitter()->GetPinCount(), 1);
    EXPECT_FALSE(sink->IsConnected());
    EXPECT_EQ(rig.Splitter()->PinVersion(), version + 2);
    EXPECT_EQ(rig.Splitter()->Parser(), nullptr);
    EXPECT_EQ(rig.Input()->SequentialAllocator(), nullptr);
}

// The packets that end exactly at the end of the input are delivered before the
// pending input is discarded, and reach the sink before its end of stream.
TEST(SplitterFilter, EndOfStreamDeliversFinalPacketsBeforeEndOfStream)
{
    const LONGLONG size = 50000;
    CRig rig({.llSize = size}, {.pins = {L"Video"}, .cbMaxTail = 3000, .bDeliver = true});
    ASSERT_EQ(rig.Connect(), S_OK);
    CRecordingPin* sink = rig.ConnectPin(1);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("Video got EndOfStream"));
    EXPECT_EQ(sink->BytesAtEndOfStream(), size);
    EXPECT_EQ(sink->BadSamples(), 0);
    EXPECT_EQ(rig.Log().Only({"ParseAtEnd", "UpdateDeliveryModes", "Video EndOfStream"}),
              (std::vector<std::string>{"UpdateDeliveryModes", "ParseAtEnd", "UpdateDeliveryModes",
                                        "Video EndOfStream"}));
    ASSERT_EQ(rig.Stop(), S_OK);
}

// A parser that leaves more unconsumed than half the ring would have the tail
// move wait for buffers only it can release; the stream ends with an error.
TEST(SplitterFilter, TailTooLongForRingEndsStreamWithErrorInsteadOfHang)
{
    CRig rig({.llSize = 200000}, {.pins = {L"Video"}, .cbBuffer = 4096, .cBuffers = 8, .bNeverConsume = true});
    ASSERT_EQ(rig.Connect(), S_OK);
    rig.ConnectPin(1);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("abort " + Hex(VFW_E_BUFFER_OVERFLOW)));
    ASSERT_TRUE(rig.Log().WaitFor("Video got EndOfStream"));
    ASSERT_TRUE(rig.Log().WaitFor("event 0x205"));
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_EQ(rig.Log().Count("event 0x206"), 0);
}

TEST(SplitterFilter, StopPauseRunCyclesWhileDataFlowsNeitherDeadlockNorCorrupt)
{
    const LONGLONG size = 3000000;
    CRig rig({.llSize = size, .lAlign = 512}, {.pins = {L"Video", L"Audio"}, .bDeliver = true});
    ASSERT_EQ(rig.Connect(), S_OK);
    CRecordingPin* video = rig.ConnectPin(1);
    CRecordingPin* audio = rig.ConnectPin(2);

    std::mt19937 rng(5);
    for (int i = 0; i < 40; ++i) {
        switch (rng() % 4) {
        case 0:
            ASSERT_EQ(rig.Run(), S_OK);
            break;
        case 1:
            ASSERT_EQ(rig.Pause(), S_OK);
            break;
        case 2:
            ASSERT_EQ(rig.Stop(), S_OK);
            break;
        default:
            ASSERT_EQ(rig.Reader()->Reposition(static_cast<LONGLONG>(rng() % size) * UNITS, size * UNITS), S_OK);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    }
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_EQ(video->BadSamples(), 0);
    EXPECT_EQ(audio->BadSamples(), 0);
    EXPECT_GT(video->Samples(), 0);
    CScriptedParser* parser = rig.Splitter()->ScriptedParser();
    EXPECT_TRUE(parser->Errors().empty()) << JoinErrors(parser->Errors());
}

// A Parse that delivers and then fails ends the stream once: one error, one end
// of stream, and the bytes it left unconsumed are not parsed again at the end
// (which would deliver them a second time).
TEST(SplitterFilter, FailedParseEndsTheStreamOnceAndNothingIsDeliveredTwice)
{
    CRig rig({.llSize = 200000}, {.pins = {L"Video"}, .bDeliver = true, .iFailParse = 2});
    ASSERT_EQ(rig.Connect(), S_OK);
    CRecordingPin* sink = rig.ConnectPin(1);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("event 0x205"));
    ASSERT_TRUE(rig.Log().WaitFor("Video got EndOfStream"));
    ASSERT_EQ(rig.Stop(), S_OK);

    CScriptedParser* parser = rig.Splitter()->ScriptedParser();
    EXPECT_EQ(sink->Bytes(), parser->BytesConsumed() + 1000);  // the failed parse's one span
    EXPECT_EQ(sink->BadSamples(), 0);
    EXPECT_EQ(rig.Log().Count("ParseAtEnd"), 0);
    EXPECT_EQ(rig.Log().Count("abort " + Hex(E_FAIL)), 1);
    EXPECT_EQ(rig.Log().Count("Video got EndOfStream"), 1);
    EXPECT_EQ(rig.Log().Count("event 0x205"), 1);
}

// The reader thread and the output queues call into the whole object, so the
// last release stops the filter before the concrete filter's part is destroyed.
TEST(SplitterFilter, ReleasedWhileRunningStopsBeforeAnyPartIsDestroyed)
{
    CRig rig({.llSize = 3000000}, {.pins = {L"Video"}, .bDeliver = true});
    ASSERT_EQ(rig.Connect(), S_OK);
    CRecordingPin* sink = rig.ConnectPin(1);
    ASSERT_EQ(rig.Run(), S_OK);
    while (sink->Samples() == 0)  // data flows
        std::this_thread::yield();
    rig.ReleaseSplitter();
    EXPECT_EQ(rig.Log().Count("splitter destroyed while running"), 0);
    EXPECT_EQ(sink->BadSamples(), 0);
}
