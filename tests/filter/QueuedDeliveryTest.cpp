// The designed delivery path, one queue thread per output pin: nothing the
// parser made is lost when a pass ends (a read failure, a stop), a stop and a
// run without a seek deliver what one plain run does, and a source that stalls
// keeps no sample back on its queue. The ends and stalls are made by the
// source (a read that fails or waits for a flush), so every case is counted in
// blocks and events.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/ScopedRegistry.h"
#include "filter/CMpegSplitter.h"
#include "common/SplitterRig.h"

namespace {

using namespace testkit;

constexpr LONGLONG kSourceBytes = 400000;
constexpr int kStallRead = 37;  // of the 4 KiB blocks the checking parser asks for

// What the checking parser consumed reaches both sinks while the reader is held
// in the read after it: the queue threads send their partial batches by
// themselves, however long the source takes.
TEST(QueuedDelivery, StalledSourceKeepsNoSampleBackOnItsQueue)
{
    CRig rig({.llSize = kSourceBytes, .iBlockRead = kStallRead}, {.pins = {L"Video", L"Audio"}, .bDeliver = true});
    ASSERT_EQ(rig.Connect(), S_OK);
    CRecordingPin* video = rig.ConnectPin(1);
    CRecordingPin* audio = rig.ConnectPin(2);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("read blocked"));
    const LONGLONG consumed = rig.Splitter()->ScriptedParser()->BytesConsumed();
    ASSERT_GT(consumed, 0);
    EXPECT_TRUE(video->WaitForBytes(consumed)) << video->Bytes() << " of " << consumed;
    EXPECT_TRUE(audio->WaitForBytes(consumed)) << audio->Bytes() << " of " << consumed;
    // No block beyond the stalled read was needed.
    EXPECT_EQ(rig.Source()->Reads(), kStallRead + 1);
}

// A read failure ends the pass without an end of stream: what was parsed up
// to it goes downstream at once, without a stop, even with no hold limit to
// send a partial batch by itself.
TEST(QueuedDelivery, PassEndedByAReadFailureSendsEverythingParsed)
{
    CRig rig({.llSize = kSourceBytes, .iFailRead = kStallRead}, {.pins = {L"Video", L"Audio"}, .bDeliver = true});
    rig.Splitter()->SetQueueHoldLimit(std::chrono::microseconds::zero());
    ASSERT_EQ(rig.Connect(), S_OK);
    CRecordingPin* video = rig.ConnectPin(1);
    CRecordingPin* audio = rig.ConnectPin(2);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("event 0x204"));
    const LONGLONG consumed = rig.Splitter()->ScriptedParser()->BytesConsumed();
    EXPECT_TRUE(video->WaitForBytes(consumed)) << video->Bytes() << " of " << consumed;
    EXPECT_TRUE(audio->WaitForBytes(consumed)) << audio->Bytes() << " of " << consumed;
    EXPECT_EQ(rig.Log().Count("Video got EndOfStream"), 0);
}

// Stop while the reader waits in a read, then Run again without a seek: each
// sink gets every byte of the source exactly once, as in one plain run. The
// splitter is stopped alone (its queues still have a running sink to drain
// into) or as a graph stops it, its sink first.
class StopRunTest : public ::testing::TestWithParam<bool> {};

TEST_P(StopRunTest, StopAndRunWithoutASeekDeliverEveryByteOnce)
{
    const bool bSinkFirst = GetParam();
    CRig rig({.llSize = kSourceBytes, .iBlockRead = kStallRead}, {.pins = {L"Video", L"Audio"}, .bDeliver = true});
    if (!bSinkFirst)
        rig.Splitter()->SetQueueHoldLimit(std::chrono::microseconds::zero());
    ASSERT_EQ(rig.Connect(), S_OK);
    CRecordingPin* video = rig.ConnectPin(1);
    CRecordingPin* audio = rig.ConnectPin(2);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("read blocked"));
    if (bSinkFirst) {
        // A stopped sink refuses samples: they must have arrived before it stops.
        const LONGLONG consumed = rig.Splitter()->ScriptedParser()->BytesConsumed();
        ASSERT_TRUE(video->WaitForBytes(consumed));
        ASSERT_TRUE(audio->WaitForBytes(consumed));
        ASSERT_EQ(rig.Stop(), S_OK);
    } else {
        ASSERT_EQ(rig.Splitter()->Stop(), S_OK);
    }
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("Video got EndOfStream"));
    ASSERT_TRUE(rig.Log().WaitFor("Audio got EndOfStream"));
    EXPECT_EQ(video->Bytes(), kSourceBytes);
    EXPECT_EQ(audio->Bytes(), kSourceBytes);
    EXPECT_EQ(video->BadSamples(), 0);
    EXPECT_EQ(audio->BadSamples(), 0);
    CScriptedParser* parser = rig.Splitter()->ScriptedParser();
    EXPECT_TRUE(parser->Errors().empty()) << JoinErrors(parser->Errors());
}

INSTANTIATE_TEST_SUITE_P(SplitterAloneAndGraphOrder, StopRunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "SinkFirst" : "SplitterAlone";
                         });

// The MPEG splitter over a real program stream, read through the test source,
// one counting sink per output pin.
class MpegRig {
public:
    explicit MpegRig(const SourceConfig& source) : m_graph(&m_log)
    {
        HRESULT hr = S_OK;
        m_pSplitter = static_cast<CMpegSplitter*>(CMpegSplitter::CreateInstance(nullptr, &hr));
        m_pSplitter->NonDelegatingAddRef();
        m_pSource = new CFakeAsyncSource(source, &m_log);
        m_pSink = new CRecordingFilter();
        m_pSplitter->JoinFilterGraph(&m_graph, L"splitter");
        m_pSource->JoinFilterGraph(&m_graph, L"source");
        m_pSink->JoinFilterGraph(&m_graph, L"sink");
        CMediaType mt;
        mt.SetType(&MEDIATYPE_Stream);
        mt.SetSubtype(&MEDIASUBTYPE_MPEG2_PROGRAM);
        mt.SetFormatType(&FORMAT_None);
        m_hrConnect = m_pSource->Pin()->Connect(m_pSplitter->InputPin(), &mt);
        for (int i = 1; SUCCEEDED(m_hrConnect) && i < m_pSplitter->GetPinCount(); ++i) {
            CBasePin* pOut = m_pSplitter->GetPin(i);
            CRecordingPin* pIn = m_pSink->AddPin(Narrow(pOut->Name()), &m_log);
            EXPECT_EQ(pOut->Connect(pIn, nullptr), S_OK);
            m_pins.emplace_back(Narrow(pOut->Name()), pIn);
        }
    }
    ~MpegRig()
    {
        m_pSink->Stop();
        m_pSplitter->Stop();
        m_pSplitter->NonDelegatingRelease();  // disconnects its pins from both sides
        m_pSource->Release();
        m_pSink->Release();
    }
    MpegRig(const MpegRig&) = delete;
    MpegRig& operator=(const MpegRig&) = delete;

    HRESULT ConnectResult() const { return m_hrConnect; }
    HRESULT Run()
    {
        m_pSink->Run(0);
        return m_pSplitter->Run(0);
    }
    bool WaitForEndOfStream()
    {
        for (const auto& [name, pPin] : m_pins)
            if (!m_log.WaitFor(name + " got EndOfStream"))
                return false;
        return true;
    }
    // Samples per output pin, by pin name.
    std::map<std::string, int> Counts()
    {
        std::map<std::string, int> counts;
        for (const auto& [name, pPin] : m_pins)
            counts[name] = pPin->Samples();
        return counts;
    }
    CEventLog& Log() { return m_log; }
    CMpegSplitter* Splitter() const { return m_pSplitter; }

private:
    ScopedRegistry m_registry;
    CEventLog m_log;
    CLoggingGraph m_graph;
    CMpegSplitter* m_pSplitter = nullptr;
    CFakeAsyncSource* m_pSource = nullptr;
    CRecordingFilter* m_pSink = nullptr;
    std::vector<std::pair<std::string, CRecordingPin*>> m_pins;
    HRESULT m_hrConnect = E_FAIL;
};

std::vector<BYTE> ReadSample(const char* name)
{
    std::vector<BYTE> bytes;
    const std::string path = std::string(MPEGSPLIT_SAMPLES_DIR "/") + name;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        BYTE buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

// A plain run over content to its end of stream: the samples per pin.
std::map<std::string, int> PlainRunCounts(const std::vector<BYTE>& content)
{
    MpegRig rig({.pContent = &content});
    EXPECT_EQ(rig.ConnectResult(), S_OK);
    EXPECT_EQ(rig.Run(), S_OK);
    EXPECT_TRUE(rig.WaitForEndOfStream());
    return rig.Counts();
}

// dvd_ac3_mp2.vob is read in blocks of 16 KiB: read 50 starts at 800 KiB.
constexpr std::size_t kFailAt = 800 * 1024;
constexpr int kReadAtFailure = static_cast<int>(kFailAt / 16384);

class RealStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_content = ReadSample("dvd_ac3_mp2.vob");
        ASSERT_GT(m_content.size(), kFailAt + 16384);
    }
    std::vector<BYTE> m_content;
};

// A read that fails at 800 KiB leaves downstream with what the file cut there
// gives: every sample parsed before the failure, none held back on a queue.
TEST_F(RealStreamTest, ReadFailureDeliversWhatTheFileCutThereGives)
{
    const std::vector<BYTE> cut(m_content.begin(), m_content.begin() + kFailAt);
    const std::map<std::string, int> expected = PlainRunCounts(cut);
    ASSERT_EQ(expected.size(), 3u);

    MpegRig rig({.iFailRead = kReadAtFailure, .pContent = &m_content});
    ASSERT_EQ(rig.ConnectResult(), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("event 0x204"));
    ASSERT_EQ(rig.Splitter()->Stop(), S_OK);
    EXPECT_EQ(rig.Counts(), expected);
}

// Stop while the reader waits in a read, then Run without a seek: the reader
// resumes where the parser stopped, and downstream gets what one plain run
// over the file gives, no sample lost or doubled.
TEST_F(RealStreamTest, StopAndRunWithoutASeekDeliverWhatOnePlainRunDoes)
{
    const std::map<std::string, int> expected = PlainRunCounts(m_content);
    ASSERT_EQ(expected.size(), 3u);

    MpegRig rig({.iBlockRead = kReadAtFailure, .pContent = &m_content});
    ASSERT_EQ(rig.ConnectResult(), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("read blocked"));
    ASSERT_EQ(rig.Splitter()->Stop(), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.WaitForEndOfStream());
    EXPECT_EQ(rig.Counts(), expected);
}

}  // namespace
