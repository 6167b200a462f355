// The real sample streams through file source → splitter → sinks in a filter
// graph: every connected pin delivers exactly the bytes FFmpeg extracts, whole
// PES packets on the MEDIATYPE_MPEG2_PES variant, and the end of stream after
// the last packet.
#include <gtest/gtest.h>

#include "winapi/FormatBlocks.h"
#include "common/HostPipeline.h"
#include "filter/SplitterEvents.h"

namespace {

using namespace testkit;

struct ExpectedPin {
    const wchar_t* pin;
    std::size_t cbBytes;
    const char* md5Prefix;
};

struct SampleCase {
    const char* file;
    std::vector<ExpectedPin> pins;  // in the order the probe creates them
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.file; }

const SampleCase kSamples[] = {
    {"dvd_ac3_mp2.vob",
     {{L"Video", 1048935, "92cd4fce529b"}, {L"AC3", 240384, "4b23dc29b8a0"}, {L"Audio", 240192, "a5803cfd4744"}}},
    // Private stream 2 offers only the PES type: whole packets, all of them
    // (the first navigation pack comes before any timestamp).
    {"dvd_target.vob",
     {{L"Private_2", 20100, "5fa473ddf5b0"}, {L"Video", 627546, "13d3b6694467"}, {L"AC3", 336896, "8adef893475c"}}},
    {"wrap.vob", {{L"Video", 1475265, "e6e59babee39"}, {L"Audio", 288000, "2b8a848ea690"}}},
    {"mpeg1_sys.mpg", {{L"Video", 442611, "37c2017c50c1"}, {L"Audio", 224548, "57c7d7bc0cdc"}}},
};

class SampleStreamGraph : public ::testing::TestWithParam<SampleCase> {
protected:
    ScopedRegistry m_registry;
};

TEST_P(SampleStreamGraph, EveryPinDeliversExactlyTheExtractedStreamThenOneEndOfStream)
{
    const SampleCase& c = GetParam();
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.Open(SamplePath(c.file)));
    std::vector<std::wstring> expectedNames;
    for (const ExpectedPin& e : c.pins)
        expectedNames.push_back(e.pin);
    ASSERT_EQ(expectedNames, p.OutputPinNames());

    // Half the sinks write files, all keep the bytes: both paths are checked.
    std::map<std::wstring, std::unique_ptr<TempFile>> files;
    p.ConnectAll();
    for (const ExpectedPin& e : c.pins) {
        files[e.pin] = std::make_unique<TempFile>("out");
        ASSERT_EQ(S_OK, p.Sink(e.pin)->SetOutputFile(files[e.pin]->Path().c_str()));
    }

    EXPECT_EQ(EC_COMPLETE, p.RunToCompletion());
    ASSERT_EQ(S_OK, p.Graph()->Stop());

    for (const ExpectedPin& e : c.pins) {
        CSinkFilter* pSink = p.Sink(e.pin);
        const Bytes bytes = pSink->Bytes();
        EXPECT_EQ(e.cbBytes, bytes.size()) << c.file << " " << Narrow(e.pin);
        EXPECT_EQ(e.md5Prefix, Md5Prefix(bytes)) << c.file << " " << Narrow(e.pin);
        EXPECT_TRUE(ReadFileBytes(files[e.pin]->Path()) == bytes) << Narrow(e.pin);

        // New segment, a first sample marked as a discontinuity, ..., end of
        // stream as the very last thing, and nothing after it.
        const std::vector<SinkRecord> records = pSink->Records();
        ASSERT_GE(records.size(), 3u);
        EXPECT_EQ(SinkRecord::NewSegment, records.front().kind);
        EXPECT_EQ(0, records.front().rtStart);
        EXPECT_EQ(0x7F00000000000000LL, records.front().rtStop);
        EXPECT_EQ(SinkRecord::Sample, records[1].kind);
        EXPECT_TRUE(records[1].bDiscontinuity);
        EXPECT_EQ(SinkRecord::EndOfStream, records.back().kind);
        EXPECT_EQ(1, pSink->EndOfStreamCount());
        EXPECT_EQ(0, pSink->SamplesAfterEndOfStream());
        EXPECT_GT(pSink->ReceiveMultipleCalls(), 0);
        for (std::size_t i = 2; i + 1 < records.size(); ++i)
            EXPECT_FALSE(records[i].bDiscontinuity);
    }
    // One completion for the graph however many sinks; the reader saw the end.
    EXPECT_EQ(1, p.Graph()->CountEvents(EC_COMPLETE));
    EXPECT_EQ(1, p.Graph()->CountEvents(EC_MPEGSPLIT_END_OF_SOURCE));
    EXPECT_EQ(0, p.Graph()->CountEvents(EC_ERRORABORT));
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleStreamGraph, ::testing::ValuesIn(kSamples), [](const auto& info) {
    std::string name = info.param.file;
    return name.substr(0, name.find('.'));
});

// The payload of an ISO/IEC 13818-1 PES packet: after the 6-byte packet header
// for private stream 2, which has no PES header, else after the 9-byte header
// and its header data; nothing for a packet too short to hold one.
Bytes PayloadOf(const BYTE* p, std::size_t cb)
{
    if (cb < 6)
        return {};
    if (p[3] == 0xBF)
        return Bytes(p + 6, p + cb);
    if (cb < 9)
        return {};
    const std::size_t offset = 9 + static_cast<std::size_t>(p[8]);
    return offset <= cb ? Bytes(p + offset, p + cb) : Bytes{};
}

struct PesCase {
    const char* file;
    const wchar_t* pin;
    BYTE streamId;
    std::size_t cbSkip;  // payload bytes the payload mode drops (AC-3 sub-stream header)
    std::size_t cbPayload;
    const char* md5Prefix;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const PesCase& c, std::ostream* os) { *os << c.file << ' ' << Narrow(c.pin); }

class PesVariant : public ::testing::TestWithParam<PesCase> {
protected:
    ScopedRegistry m_registry;
};

TEST_P(PesVariant, SinkOnThePesTypeGetsWholePacketsAroundTheSamePayload)
{
    const PesCase& c = GetParam();
    Pipeline p;
    ASSERT_NO_FATAL_FAILURE(p.Open(SamplePath(c.file)));
    CSinkFilter* pSink = p.ConnectPin(c.pin, &MEDIATYPE_MPEG2_PES);
    ASSERT_NE(nullptr, pSink);
    EXPECT_EQ(MEDIATYPE_MPEG2_PES, pSink->ConnectedType().majortype);
    EXPECT_EQ(EC_COMPLETE, p.RunToCompletion());
    p.Graph()->Stop();

    const Bytes bytes = pSink->Bytes();
    Bytes payload;
    for (const SinkRecord& r : pSink->Records()) {
        if (r.kind != SinkRecord::Sample)
            continue;
        const BYTE* q = bytes.data() + r.llOffset;
        ASSERT_GE(r.cbData, 6);
        ASSERT_TRUE(q[0] == 0 && q[1] == 0 && q[2] == 1 && q[3] == c.streamId);
        ASSERT_EQ(6 + ((q[4] << 8) | q[5]), r.cbData) << "a sample is one whole packet";
        const Bytes packetPayload = PayloadOf(q, static_cast<std::size_t>(r.cbData));
        ASSERT_GE(packetPayload.size(), c.cbSkip);
        payload.insert(payload.end(), packetPayload.begin() + static_cast<std::ptrdiff_t>(c.cbSkip),
                       packetPayload.end());
    }
    EXPECT_EQ(c.cbPayload, payload.size());
    EXPECT_EQ(c.md5Prefix, Md5Prefix(payload));
}

INSTANTIATE_TEST_SUITE_P(
    Samples, PesVariant,
    ::testing::Values(PesCase{"dvd_ac3_mp2.vob", L"Video", 0xE0, 0, 1048935, "92cd4fce529b"},
                      PesCase{"dvd_ac3_mp2.vob", L"AC3", 0xBD, 4, 240384, "4b23dc29b8a0"},
                      PesCase{"dvd_ac3_mp2.vob", L"Audio", 0xC0, 0, 240192, "a5803cfd4744"},
                      // The same packets whose whole form hashes to 5fa473ddf5b0.
                      PesCase{"dvd_target.vob", L"Private_2", 0xBF, 0, 19980, "5bcdb8c173ff"}),
    [](const auto& info) {
        std::string name = info.param.file;
        return name.substr(0, name.find('.')) + "_" + Narrow(info.param.pin);
    });

}  // namespace
