// Streams that first appear after the probe's chunks: the probe looks further
// through the packet headers, up to the "ProbeScanBytes" bound, and gives each
// stream met there its pin from its first packet whose header decodes. A source
// still being written is looked into only as far as it holds.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "parser/DvdStreamFormats.h"
#include "tests/parser/ProgramStreamFixtures.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

PesBuilder Video() { return PesBuilder(0xE0).Pts(90000).Payload(es::Mpeg2SequenceStart()).Filler(1200); }
PesBuilder Audio() { return PesBuilder(0xC0).Pts(90000).Payload(es::MpegAudioFrames(2)); }
PesBuilder Subpicture(BYTE bId = 0x20)
{
    return PesBuilder(0xBD).Pts(90000).Payload({bId}).Payload(es::SubpictureUnit()).Filler(400, 0x5A);
}
PesBuilder Ac3(BYTE bId = 0x80) { return PesBuilder(0xBD).Pts(90000).SubStream(bId).Payload(es::Ac3Frame()).Filler(600, 0x6B); }
PesBuilder Dts(BYTE bId = 0x88) { return PesBuilder(0xBD).Pts(90000).SubStream(bId).Payload(es::DtsFrame()).Filler(400); }

// One packet per 2048-byte pack, cycling through the given packets, up to about
// cbTotal bytes (whole packs).
void AppendPacks(PackBuilder& stream, const std::vector<PesBuilder>& cycle, std::size_t cbTotal)
{
    for (std::size_t i = 0; stream.Size() < cbTotal; ++i)
        stream.Pack().Add(cycle[i % cycle.size()]).PadPackTo(2048);
}

// Video and MPEG audio up to cbLate, then the late packets in turn (one pack
// each), then video and audio again up to cbTotal.
Bytes LateStream(std::size_t cbLate, const std::vector<PesBuilder>& late, std::size_t cbTotal)
{
    PackBuilder stream;
    AppendPacks(stream, {Video(), Audio()}, cbLate);
    for (const PesBuilder& packet : late)
        stream.Pack().Add(packet).PadPackTo(2048);
    AppendPacks(stream, {Video(), Audio()}, cbTotal);
    return stream.Build();
}

class LateStreamProbe : public ::testing::Test {
protected:
    HRESULT Probe(Bytes stream)
    {
        m_source = std::make_unique<CMemoryByteSource>(std::move(stream));
        return m_parser.Probe(m_source.get());
    }
    const CStreamRoute* SubStreamRoute(BYTE bSubStreamId) const
    {
        for (const CStreamRoute* pRoute = m_parser.Routes(0xBD); pRoute; pRoute = pRoute->m_pNext) {
            if (pRoute->m_bMatchSubStream && pRoute->m_bSubStreamId == bSubStreamId)
                return pRoute;
        }
        return nullptr;
    }

    ScopedRegistry m_registry;
    CRecordingCallback m_callback;
    TestProgramStreamParser m_parser{&m_callback};
    std::unique_ptr<CMemoryByteSource> m_source;
};

struct LateCase {
    const char* name;
    PesBuilder packet;
    const wchar_t* pin;
    GUID subtype;
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateStreamGetsItsPin : public LateStreamProbe, public ::testing::WithParamInterface<LateCase> {};

// A DVD's first subtitle comes with the first spoken line, minutes in; a second
// audio stream may start late too. Each gets its pin, with its type, and its
// packets are delivered there.
TEST_P(LateStreamGetsItsPin, SixMebibytesIn)
{
    const LateCase& c = GetParam();
    const Bytes stream = LateStream(6 * kMiB, {c.packet, c.packet}, 7 * kMiB);
    ASSERT_EQ(S_OK, Probe(stream));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio", c.pin}), m_callback.Names());
    ASSERT_EQ(3u, m_callback.m_sinks.size());
    const CRecordingSink* pSink = m_callback.m_sinks.back().get();
    ASSERT_FALSE(pSink->m_types.empty());
    EXPECT_EQ(c.subtype, pSink->m_types[0].subtype) << GuidName(pSink->m_types[0].subtype);
    // No payload was copied into the probe's own buffer for the look further: the
    // chunks stop early, and the rest is read at positions.
    EXPECT_LE(m_source->m_reads.size(), 3u);
    EXPECT_EQ(static_cast<LONGLONG>(stream.size()), m_source->m_cbReadAt);

    FeedLikeFilter(m_parser, stream);
    EXPECT_EQ(2u, pSink->m_deliveries.size());
}

INSTANTIATE_TEST_SUITE_P(
    LateStreamProbe, LateStreamGetsItsPin,
    ::testing::Values(LateCase{"Subpicture", Subpicture(0x20), L"Subpicture", MEDIASUBTYPE_DVD_SUBPICTURE},
                      LateCase{"SecondSubpicture", Subpicture(0x21), L"Subpicture", MEDIASUBTYPE_DVD_SUBPICTURE},
                      LateCase{"Ac3", Ac3(0x80), L"AC3", MEDIASUBTYPE_DOLBY_AC3},
                      LateCase{"Dts", Dts(0x88), L"DTS", MEDIASUBTYPE_DTS},
                      LateCase{"Lpcm",
                               PesBuilder(0xBD).Pts(90000).SubStream(0xA0).Payload(es::LpcmFrame()).Filler(400),
                               L"LPCM", MEDIASUBTYPE_DVD_LPCM_AUDIO},
                      LateCase{"SecondMpegAudio", PesBuilder(0xC1).Pts(90000).Payload(es::MpegAudioFrames(2)),
                               L"Audio", MEDIASUBTYPE_MPEG1Payload}),
    [](const auto& info) { return std::string(info.param.name); });

// A DVD-rate title (10.08 Mbit/s) whose first subtitle comes 31 s in: about 37
// MiB of video and audio before it, within the default bound.
TEST_F(LateStreamProbe, DvdRateSubtitleThirtyOneSecondsInGetsItsPin)
{
    const std::size_t cbBefore = 31 * 10080000 / 8;
    ASSERT_EQ(S_OK, Probe(LateStream(cbBefore, {Subpicture()}, cbBefore + 64 * 1024)));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio", L"Subpicture"}), m_callback.Names());
}

// The subpicture's bytes reach its pin as the probe would have delivered them
// had it found the stream in its chunks: the sub-stream id dropped.
TEST_F(LateStreamProbe, LateSubpictureIsDeliveredWithoutItsSubStreamId)
{
    const Bytes stream = LateStream(5 * kMiB, {Subpicture()}, 6 * kMiB);
    ASSERT_EQ(S_OK, Probe(stream));
    const CStreamRoute* pRoute = SubStreamRoute(0x20);
    ASSERT_NE(nullptr, pRoute);
    EXPECT_EQ(1, pRoute->m_lPayloadSkip);
    FeedLikeFilter(m_parser, stream);
    const CRecordingSink* pSink = m_callback.Sink(L"Subpicture");
    ASSERT_NE(nullptr, pSink);
    Bytes expected = es::SubpictureUnit();
    expected.insert(expected.end(), 400, 0x5A);
    EXPECT_EQ(expected, pSink->Concatenated());
}

// The first late packet of a stream whose header does not decode gives no pin
// and no verdict on the stream: a later packet of it within the bound does.
TEST_F(LateStreamProbe, LateStreamTakesItsTypeFromItsFirstPacketThatDecodes)
{
    const PesBuilder noSync =
        PesBuilder(0xBD).Pts(90000).SubStream(0x88).Payload({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
    const Bytes stream = LateStream(3 * kMiB, {noSync, Video(), Audio(), Dts()}, 4 * kMiB);
    ASSERT_EQ(S_OK, Probe(stream));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio", L"DTS"}), m_callback.Names());
}

// Setup is offered a stream's packets until it decodes one, but a stream it never
// can decode is not offered all of its packets in the bound.
TEST_F(LateStreamProbe, AStreamThatNeverDecodesIsOfferedOnlyItsBudget)
{
    class CountingParser final : public TestProgramStreamParser {
    public:
        using TestProgramStreamParser::TestProgramStreamParser;
        HRESULT SetupStream(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength) override
        {
            if (dwStartCode == 0x1E1)
                m_cbOffered += static_cast<std::size_t>(lPayloadLength);
            return TestProgramStreamParser::SetupStream(dwStartCode, pPayload, lPayloadLength);
        }
        std::size_t m_cbOffered = 0;
    };
    // A second video stream of pictures without a sequence header.
    const PesBuilder pictures = PesBuilder(0xE1).Pts(90000).Payload(es::VideoPicture()).Filler(1800, 0x11);
    PackBuilder builder;
    AppendPacks(builder, {Video(), Audio(), pictures}, 24 * kMiB);
    CountingParser parser(&m_callback);
    CMemoryByteSource source(builder.Build());
    ASSERT_EQ(S_OK, parser.Probe(&source));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), m_callback.Names());
    // What the chunks saw (at most 2 MiB of the stream), then the budget and a packet.
    EXPECT_LE(parser.m_cbOffered, 2 * kMiB + CProgramStreamParser::LATE_SETUP_PAYLOAD_BUDGET + 2048);
    EXPECT_GE(parser.m_cbOffered, std::size_t{CProgramStreamParser::LATE_SETUP_PAYLOAD_BUDGET});
}

struct EarlyStopCase {
    const char* name;
    std::optional<DWORD> scanBytes;  // "ProbeScanBytes"
};

void PrintTo(const EarlyStopCase& c, std::ostream* os) { *os << c.name; }

class Ac3AfterSubpictures : public LateStreamProbe, public ::testing::WithParamInterface<EarlyStopCase> {};

// A subpicture stream is no audio: found early beside the video, it must not end
// the probe (after three chunks, 384 KiB) before an AC-3 stream that first
// appears after it, with the look further off as well as on.
TEST_P(Ac3AfterSubpictures, Ac3StillGetsItsPin)
{
    if (GetParam().scanBytes)
        m_registry.SetSplitterValue("ProbeScanBytes", *GetParam().scanBytes);
    PackBuilder builder;
    AppendPacks(builder, {Video(), Subpicture()}, 500 * 1024);
    AppendPacks(builder, {Video(), Ac3(), Subpicture()}, 1500 * 1024);
    ASSERT_EQ(S_OK, Probe(builder.Build()));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Subpicture", L"AC3"}), m_callback.Names());
    EXPECT_EQ(0xBD, m_parser.m_bPrivate1ClassId);
}

INSTANTIATE_TEST_SUITE_P(LateStreamProbe, Ac3AfterSubpictures,
                         ::testing::Values(EarlyStopCase{"LookFurtherOn", std::nullopt},
                                           EarlyStopCase{"LookFurtherOff", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LateStreamProbe, SubpicturesAloneDoNotCountAsPrivateStreamOneAudio)
{
    PackBuilder builder;
    AppendPacks(builder, {Video(), Subpicture(), Audio()}, 1 * kMiB);
    ASSERT_EQ(S_OK, Probe(builder.Build()));
    EXPECT_EQ(0, m_parser.m_bPrivate1ClassId);
    EXPECT_NE(nullptr, SubStreamRoute(0x20));
}

struct BoundCase {
    const char* name;
    std::optional<DWORD> scanBytes;  // "ProbeScanBytes"
    std::size_t cbLate;              // where the subpicture first appears
    bool bPin;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class ProbeScanBound : public LateStreamProbe, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(ProbeScanBound, OnlyStreamsWithinTheBoundGetPins)
{
    const BoundCase& c = GetParam();
    if (c.scanBytes)
        m_registry.SetSplitterValue("ProbeScanBytes", *c.scanBytes);
    const Bytes stream = LateStream(c.cbLate, {Subpicture()}, c.cbLate + kMiB);
    ASSERT_EQ(S_OK, Probe(stream));
    EXPECT_EQ(c.bPin, m_callback.Sink(L"Subpicture") != nullptr);
    const LONGLONG llBound = c.scanBytes ? *c.scanBytes : CProgramStreamParser::DEFAULT_PROBE_SCAN_BYTES;
    // Nothing past the bound is read (the probe's chunks aside).
    EXPECT_LE(m_source->m_cbReadAt, llBound);
}

INSTANTIATE_TEST_SUITE_P(
    LateStreamProbe, ProbeScanBound,
    ::testing::Values(BoundCase{"DefaultReachesSixMiB", std::nullopt, 6 * kMiB, true},
                      BoundCase{"EightMiBReachesSixMiB", 8 << 20, 6 * kMiB, true},
                      BoundCase{"FourMiBStopsShortOfSixMiB", 4 << 20, 6 * kMiB, false},
                      BoundCase{"FourMiBReachesThreeMiB", 4 << 20, 3 * kMiB, true},
                      BoundCase{"ZeroTurnsTheLookOff", 0, 3 * kMiB, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LateStreamProbe, ProbeScanBytesComesFromTheRegistry)
{
    EXPECT_EQ(150u * 1024 * 1024, CProgramStreamParser::ProbeScanBytes());
    m_registry.SetSplitterValue("ProbeScanBytes", 12345);
    EXPECT_EQ(12345u, CProgramStreamParser::ProbeScanBytes());
    m_registry.SetSplitterValue("ProbeScanBytes", 0);
    EXPECT_EQ(0u, CProgramStreamParser::ProbeScanBytes());
}

// A file still being written: the look further reads what the source holds when
// it starts, never waits for more, and ends there; what is written later is the
// streaming's, not the probe's.
TEST_F(LateStreamProbe, GrowingSourceIsLookedIntoAsFarAsItHolds)
{
    const Bytes stream = LateStream(6 * kMiB, {Subpicture()}, 7 * kMiB);
    const std::size_t cbHeld = 5 * kMiB;
    m_source = std::make_unique<CMemoryByteSource>(Bytes(stream.begin(), stream.begin() + cbHeld));
    m_source->m_growth.assign(stream.begin() + cbHeld, stream.end());
    m_source->m_cGrowAfterShortReads = 1000;  // not during the probe
    ASSERT_EQ(S_OK, m_parser.Probe(m_source.get()));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), m_callback.Names());
    EXPECT_EQ(static_cast<LONGLONG>(cbHeld), m_source->m_cbReadAt);
    EXPECT_EQ(0, m_parser.m_cWaits);
}

// A source that ends mid-packet, and one shorter than the probe's chunks: the
// look further reads the whole of it and stops, with what it found.
TEST_F(LateStreamProbe, ShortSourceIsReadWhole)
{
    Bytes stream = LateStream(3 * kMiB, {Subpicture()}, 3 * kMiB + 8192);
    stream.resize(stream.size() - 1000);
    ASSERT_EQ(S_OK, Probe(stream));
    EXPECT_NE(nullptr, m_callback.Sink(L"Subpicture"));
    EXPECT_EQ(static_cast<LONGLONG>(stream.size()), m_source->m_cbReadAt);

    m_callback.m_sinks.clear();
    TestProgramStreamParser small(&m_callback);
    CMemoryByteSource tiny(LateStream(40 * 1024, {Subpicture()}, 60 * 1024));
    tiny.m_bComplete = TRUE;
    ASSERT_EQ(S_OK, small.Probe(&tiny));
    EXPECT_NE(nullptr, m_callback.Sink(L"Subpicture"));
}

// A source that cannot read at positions is probed by its chunks alone.
TEST_F(LateStreamProbe, SourceWithoutPositionedReadsKeepsTheChunksPins)
{
    m_source = std::make_unique<CMemoryByteSource>(LateStream(6 * kMiB, {Subpicture()}, 7 * kMiB));
    m_source->m_bPositioned = FALSE;
    ASSERT_EQ(S_OK, m_parser.Probe(m_source.get()));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), m_callback.Names());
}

// A failed read in the look further is no failed probe: the pins from the chunks
// stand, and the streaming meets that part of the source again.
TEST_F(LateStreamProbe, AFailedReadInTheLookFurtherKeepsTheChunksPins)
{
    m_source = std::make_unique<CMemoryByteSource>(LateStream(6 * kMiB, {Subpicture()}, 7 * kMiB));
    m_source->m_hrReadAt = E_FAIL;
    ASSERT_EQ(S_OK, m_parser.Probe(m_source.get()));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), m_callback.Names());
}

// A stream the chunks found no stream in is refused without a look further.
TEST_F(LateStreamProbe, SourceWithoutStreamsIsNotLookedIntoFurther)
{
    Bytes stream(3 * kMiB, 0x00);
    AppendBytes(stream, LateStream(64 * 1024, {}, 128 * 1024));
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, Probe(stream));
    EXPECT_EQ(0, m_source->m_cbReadAt);
}

}  // namespace
