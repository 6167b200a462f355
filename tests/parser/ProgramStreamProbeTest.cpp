// Probing an MPEG-2 program stream: which pins the streams get, with which types,
// how much of the source is read, and the verdict on the input.
#include <gtest/gtest.h>

#include <set>

#include "parser/DvdStreamFormats.h"
#include "winapi/FormatBlocks.h"
#include "tests/parser/ProgramStreamFixtures.h"

namespace {

// Builds synthetic program streams in memory, hands them to a parser through a byte source that
// logs its reads, and compares the sinks and routes that result. PacksOf and the small packet
// makers feed the fixture's Probe, which keeps the source alive so that a test can look at the
// read sizes afterwards. Other tests call SetupStream directly to judge one payload without a
// scan. Probing comes first wherever a test also feeds blocks, because deliveries need the routes
// it made. The constant here, 128 KiB, is the read size expected when the registry sets none.
constexpr LONG kChunk = 0x20000;

// One packet per 2048-byte pack, cycling through the given packets, up to cbTotal.
Bytes PacksOf(const std::vector<PesBuilder>& cycle, std::size_t cbTotal)
{
    // Whole packs are added until the size reaches cbTotal, so the result can be longer than
    // asked: 100000 bytes become 49 packs, 100352 bytes. Tests that count packs divide the real
    // size by 2048.
    PackBuilder stream;
    for (std::size_t i = 0; stream.Size() < cbTotal; ++i)
        stream.Pack().Add(cycle[i % cycle.size()]).PadPackTo(2048);
    return stream.Build();
}

// The sequence header sits at the start of each such packet, so a single one is enough to set up
// the video pin.
PesBuilder Video(ULONGLONG pts = 90000) { return PesBuilder(0xE0).Pts(pts).Payload(es::Mpeg2SequenceStart()).Filler(1200); }
PesBuilder Audio(BYTE id = 0xC0, ULONGLONG pts = 90000)
{
    return PesBuilder(id).Pts(pts).Payload(es::MpegAudioFrames(2));
}
PesBuilder Ac3(BYTE subStream = 0x80) { return PesBuilder(0xBD).Pts(90000).SubStream(subStream).Payload(es::Ac3Frame()).Filler(600); }

Bytes AvStream(std::size_t cbTotal) { return PacksOf({Video(), Audio()}, cbTotal); }

class ProgramStreamProbe : public ::testing::Test {
protected:
    // The source goes into the fixture and not a local, so m_reads and m_position can still be
    // checked once the probe has returned.
    HRESULT Probe(Bytes stream)
    {
        m_source = std::make_unique<CMemoryByteSource>(std::move(stream));
        return m_parser.Probe(m_source.get());
    }

    ScopedRegistry m_registry;
    // Declared before m_parser, which is constructed with its address and destroyed ahead of it.
    CRecordingCallback m_callback;
    TestProgramStreamParser m_parser{&m_callback};
    std::unique_ptr<CMemoryByteSource> m_source;
};

// EXPECT and not ASSERT, so a wrong type reports its major type, subtype and format together, by
// name.
void ExpectType(const CMediaType& mt, const GUID& major, const GUID& sub, const GUID& format)
{
    EXPECT_EQ(major, mt.majortype) << GuidName(mt.majortype);
    EXPECT_EQ(sub, mt.subtype) << GuidName(mt.subtype);
    EXPECT_EQ(format, mt.formattype) << GuidName(mt.formattype);
}

TEST_F(ProgramStreamProbe, VideoAndAudioWithPtsFinishAfterThirdChunk)
{
    // 1 MiB holds eight chunks, so exactly three reads show that the probe stopped by its own
    // decision and not at the source's end.
    EXPECT_EQ(S_OK, Probe(AvStream(1 << 20)));
    EXPECT_EQ((std::vector<LONG>{kChunk, kChunk, kChunk}), m_source->m_reads);
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), m_callback.Names());
    EXPECT_EQ(0xE0, m_parser.m_bVideoClassId);
    EXPECT_EQ(0xC0, m_parser.m_bAudioClassId);
    EXPECT_EQ(0, m_parser.m_cWaits);
}

TEST_F(ProgramStreamProbe, PinsOfferTheirTypesInOrder)
{
    ASSERT_EQ(S_OK, Probe(AvStream(1 << 20)));
    ASSERT_EQ(2u, m_callback.m_sinks.size());

    const auto& video = m_callback.Named(L"Video").at(0)->m_types;
    // The count is asserted before the entries are indexed. Order matters because a connection
    // tries a pin's types in the order they are offered.
    ASSERT_EQ(3u, video.size());
    ExpectType(video[0], MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video);
    ExpectType(video[1], GUID_NULL, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video);
    ExpectType(video[2], MEDIATYPE_MPEG2_PES, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video);
    // 4 * 12 is the 48 bytes of sequence header that follow the fixed part of the MPEG2VIDEOINFO.
    ASSERT_EQ(MPEG2VIDEOINFO_HEADER_SIZE + 4 * 12, video[0].cbFormat);
    for (const CMediaType& mt : video)
        EXPECT_EQ(0, std::memcmp(video[0].pbFormat, mt.pbFormat, video[0].cbFormat));

    const auto& audio = m_callback.Named(L"Audio").at(0)->m_types;
    ASSERT_EQ(4u, audio.size());
    ExpectType(audio[0], MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload, FORMAT_WaveFormatEx);
    ExpectType(audio[1], MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO, FORMAT_WaveFormatEx);
    ExpectType(audio[2], MEDIATYPE_MPEG2_PES, MEDIASUBTYPE_MPEG2_AUDIO, FORMAT_WaveFormatEx);
    ExpectType(audio[3], GUID_NULL, MEDIASUBTYPE_MPEG2_AUDIO, FORMAT_WaveFormatEx);
    for (const CMediaType& mt : audio) {
        // Must stay an ASSERT: a shorter block would make the memcmp below read past its end.
        ASSERT_EQ(sizeof(MPEG1WAVEFORMAT), mt.cbFormat);
        EXPECT_EQ(0, std::memcmp(audio[0].pbFormat, mt.pbFormat, mt.cbFormat));
    }
}

// The class id stays with the first audio stream found, 0xC0, while the second is reached through
// its own route, which must lead to the second sink and not share the first.
TEST_F(ProgramStreamProbe, SecondAudioStreamGetsItsOwnPinWithFourTypes)
{
    ASSERT_EQ(S_OK, Probe(PacksOf({Audio(0xC0), Audio(0xC1), Video()}, 1 << 20)));
    const auto audio = m_callback.Named(L"Audio");
    ASSERT_EQ(2u, audio.size());
    EXPECT_EQ(4u, audio[0]->m_types.size());
    EXPECT_EQ(4u, audio[1]->m_types.size());
    EXPECT_EQ(0xC0, m_parser.m_bAudioClassId);
    ASSERT_NE(nullptr, m_parser.Routes(0xC1));
    EXPECT_EQ(audio[1], m_parser.Routes(0xC1)->m_pSink);
}

TEST_F(ProgramStreamProbe, VideoPinComesFromTheFirstPacketWithASequenceHeader)
{
    const Bytes picture = es::VideoPicture();
    // A picture alone says nothing about the format, so the result is an error and no pin is made.
    // The same parser then probes successfully below, so this refusal does not bar the stream id.
    EXPECT_EQ(VFW_E_UNKNOWN_FILE_TYPE, m_parser.SetupStream(0x1E0, picture.data(), static_cast<LONG>(picture.size())));
    EXPECT_TRUE(m_callback.m_sinks.empty());

    // In the stream the sequence header comes only with the fourth video packet.
    const PesBuilder noHeader = PesBuilder(0xE0).Pts(90000).Payload(es::VideoPicture()).Filler(1200);
    PackBuilder stream;
    // Three rounds of headerless video, each with an audio pack behind it. Audio is therefore set
    // up first, which is why the expected pin order is the reverse of the usual one.
    for (int i = 0; i < 3; ++i)
        stream.Pack().Add(noHeader).PadPackTo().Pack().Add(Audio()).PadPackTo();
    stream.Add(AvStream(1 << 20));
    ASSERT_EQ(S_OK, Probe(stream.Build()));
    EXPECT_EQ((std::vector<std::wstring>{L"Audio", L"Video"}), m_callback.Names());
}

// An MPEG-1 sequence header is not accepted for the video pin, yet the probe still succeeds on the
// strength of the timestamped audio.
TEST_F(ProgramStreamProbe, Mpeg1VideoGetsNoPin)
{
    const PesBuilder mpeg1 = PesBuilder(0xE0).Pts(90000).Payload(es::Mpeg1SequenceStart()).Filler(1200);
    // Without a video stream the probe reads the whole source and then waits for more.
    EXPECT_EQ(S_OK, Probe(PacksOf({mpeg1, Audio()}, 600 * 1024)));
    EXPECT_EQ((std::vector<std::wstring>{L"Audio"}), m_callback.Names());
    // Zero means that no video stream has been chosen.
    EXPECT_EQ(0, m_parser.m_bVideoClassId);
    EXPECT_EQ(CProgramStreamParser::PROBE_READ_ATTEMPTS, m_parser.m_cWaits);
}

TEST_F(ProgramStreamProbe, WithoutTimestampsTheInputIsRefused)
{
    // A chunk of 1 KiB keeps the stream small: 40 KiB is far more than the three reads that are
    // expected before the verdict.
    m_registry.SetSplitterValue("InitParseData_2", 1);
    const PesBuilder video = PesBuilder(0xE0).Payload(es::Mpeg2SequenceStart()).Filler(300);
    const PesBuilder audio = PesBuilder(0xC0).Payload(es::MpegAudioFrame()).Filler(300);
    PackBuilder stream;
    while (stream.Size() < 40 * 1024)
        stream.Pack().Add(video).Add(audio);
    // Both streams are recognised here, so the missing PTS is the only reason left for the
    // refusal. With timestamps the same pair of streams gives S_OK.
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, Probe(stream.Build()));
    EXPECT_EQ(std::vector<LONG>(3, 1024), m_source->m_reads);
    // The pins made stay.
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), m_callback.Names());
}

// Pack stuffing is stepped over by its length, never scanned: here each pack's
// seven stuffing bytes hold the start of a long audio packet that, read as one,
// would swallow the video packet behind it.
TEST_F(ProgramStreamProbe, PackStuffingThatLooksLikeAPacketIsSteppedOver)
{
    // The low three bits of 0xFF announce seven stuffing bytes, which are the second row. Read as
    // a packet, that row is audio stream 0xC0 with length 0x07F0, 2032 bytes, enough to cover the
    // video packet added next.
    const Bytes header = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xFF,
                          0x00, 0x00, 0x01, 0xC0, 0x07, 0xF0, 0x80};
    PackBuilder stream;
    while (stream.Size() < 600 * 1024)
        stream.Add(header).Add(Video()).Add(Audio()).Padding(64);
    EXPECT_EQ(S_OK, Probe(stream.Build()));
    // Video comes first only if the false audio packet was not taken for a real one.
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), m_callback.Names());
}

// A read that fails for good is the probe's result (not a refusal of the
// stream) when nothing was found before it; once pins exist they stand.
TEST_F(ProgramStreamProbe, AReadErrorIsReturnedUnlessPinsWereFoundBeforeIt)
{
    const HRESULT hrCantRead = HRESULT_FROM_WIN32(ERROR_CANTREAD);
    m_source = std::make_unique<CMemoryByteSource>(AvStream(1 << 20));
    // Reads are counted from 1, so the very first one fails. The run of 1000 failures keeps a
    // retry from getting through.
    m_source->m_iFailingRead = 1;
    m_source->m_cFailingReads = 1000;
    m_source->m_hrFailure = hrCantRead;
    EXPECT_EQ(hrCantRead, m_parser.Probe(m_source.get()));
    EXPECT_TRUE(m_callback.Names().empty());

    // A fresh parser and callback, so the outcome of the first half cannot influence the second.
    CRecordingCallback callback;
    TestProgramStreamParser parser{&callback};
    CMemoryByteSource source(AvStream(1 << 20));
    // The first read succeeds and its 128 KiB hold both streams; the failure that follows must not
    // turn the result into an error.
    source.m_iFailingRead = 2;
    source.m_cFailingReads = 1000;
    source.m_hrFailure = hrCantRead;
    EXPECT_EQ(S_OK, parser.Probe(&source));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), callback.Names());
}

TEST_F(ProgramStreamProbe, IdsWithoutAClassGetNothing)
{
    std::vector<BYTE> ids = {0xBC, 0xBE};
    // The counter is an int because a BYTE wraps from 0xFF to 0 and the loop would never end.
    for (int id = 0xF0; id <= 0xFF; ++id)
        ids.push_back(static_cast<BYTE>(id));
    // A valid audio frame, so the refusal can only come from the stream id. S_FALSE is not an
    // error: it marks a stream that is left alone.
    const Bytes payload = es::MpegAudioFrame();
    for (BYTE id : ids)
        EXPECT_EQ(S_FALSE, m_parser.SetupStream(0x100u | id, payload.data(), static_cast<LONG>(payload.size())))
            << std::hex << int(id);

    m_registry.SetSplitterValue("InitParseData_2", 1);
    PackBuilder stream;
    while (stream.Size() < 40 * 1024) {
        stream.Pack();
        // The packets carry both a PTS and a sequence header, things that would get a pin under a
        // video id.
        for (BYTE id : ids)
            stream.Add(PesBuilder(id).Pts(90000).Payload(es::Mpeg2SequenceStart()));
    }
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, Probe(stream.Build()));
    // With nothing found, the probe gives up at its pass limit, one read a pass. The 40 KiB stream
    // has to stay longer than that many KiB, or the source would run dry first.
    EXPECT_EQ(std::vector<LONG>(CProgramStreamParser::MAX_PROBE_PASSES, 1024), m_source->m_reads);
    EXPECT_TRUE(m_callback.m_sinks.empty());
}

// A DVD mixes AC-3 (0x80) with subpicture (0x20), LPCM (0xA0) and DTS (0x88)
// sub-streams in private stream 1: only the AC-3 one may become the "AC3" pin, and
// it must get only its own packets.
TEST_F(ProgramStreamProbe, WithExtendedStreamsOffOnlyAc3SubStreamsOfPrivateStreamOneBecomeAc3Pins)
{
    // Has to be set before Probe for the probe to see it.
    m_registry.SetSplitterValue("ExtendedStreams", 0);
    const PesBuilder subpicture = PesBuilder(0xBD).Pts(90000).SubStream(0x20).Filler(400, 0x20);
    const PesBuilder lpcm = PesBuilder(0xBD).Pts(90000).SubStream(0xA0).Filler(400, 0xA0);
    const PesBuilder dts = PesBuilder(0xBD).Pts(90000).SubStream(0x88).Filler(400, 0x88);
    // The subpicture leads the cycle, so the first private stream 1 packet the probe meets is one
    // it must pass over without giving up on the later AC-3.
    const Bytes stream = PacksOf({subpicture, Video(), Ac3(0x80), lpcm, Audio(), dts}, 1 << 20);
    ASSERT_EQ(S_OK, Probe(stream));

    const auto ac3 = m_callback.Named(L"AC3");
    ASSERT_EQ(1u, ac3.size());
    ASSERT_EQ(2u, ac3[0]->m_types.size());
    ExpectType(ac3[0]->m_types[0], MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, FORMAT_WaveFormatEx);
    ExpectType(ac3[0]->m_types[1], MEDIATYPE_MPEG2_PES, MEDIASUBTYPE_DOLBY_AC3, FORMAT_WaveFormatEx);
    // 23 bytes are an 18-byte WAVEFORMATEX and 5 extra ones, so index 18 below is the first extra
    // byte.
    ASSERT_EQ(23u, ac3[0]->m_types[0].cbFormat);
    EXPECT_EQ(1, ac3[0]->m_types[0].pbFormat[18]);  // the frame after the sub-stream header has the sync word
    const CStreamRoute* pRoute = m_parser.Routes(0xBD);
    ASSERT_NE(nullptr, pRoute);
    // A single route in the list: the three other sub-streams left nothing behind.
    EXPECT_EQ(nullptr, pRoute->m_pNext);
    EXPECT_TRUE(pRoute->m_bMatchSubStream);
    EXPECT_EQ(0x80, pRoute->m_bSubStreamId);
    EXPECT_EQ(4, pRoute->m_lPayloadSkip);
    EXPECT_EQ(0xBD, m_parser.m_bPrivate1ClassId);

    FeedLikeFilter(m_parser, stream);
    ASSERT_FALSE(ac3[0]->m_deliveries.empty());
    const Bytes frame = es::Ac3Frame();
    // Only the start of the payload is compared, since 600 filler bytes follow the frame. It also
    // shows that the four sub-stream header bytes were dropped.
    for (const RecordedDelivery& d : ac3[0]->m_deliveries)
        ASSERT_TRUE(std::equal(frame.begin(), frame.end(), d.data.begin())) << "a packet of another sub-stream";
    // One delivery per AC-3 packet: every sixth pack.
    EXPECT_EQ((stream.size() / 2048 + 3) / 6, ac3[0]->m_deliveries.size());
}

struct Ac3SetupCase {
    const char* name;
    Bytes payload;
    HRESULT hr;
    // When false, the fields after it are not looked at, because the test returns once it has seen
    // that no route exists.
    bool bRoute;
    // TRUE when the route takes only packets whose first payload byte is bSubStream; FALSE for
    // AC-3 without a sub-stream header.
    BOOL bMatch;
    BYTE bSubStream;
    // Payload bytes dropped before delivery: 4 with a sub-stream header, 0 for a bare frame.
    LONG lSkip;
    BYTE bSyncFlag;  // the extra format byte: 1 when the frame starts with 0B 77
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const Ac3SetupCase& c, std::ostream* os) { *os << c.name; }

class Ac3Setup : public ProgramStreamProbe, public ::testing::WithParamInterface<Ac3SetupCase> {};

TEST_P(Ac3Setup, FirstPayloadByteDecidesTheRoute)
{
    const Ac3SetupCase& c = GetParam();
    m_parser.m_bExtendedStreams = FALSE;  // the original pin set: AC-3 only
    // SetupStream is called directly, so each case depends on a single payload and not on what a
    // scan would have found earlier.
    EXPECT_EQ(c.hr, m_parser.SetupStream(0x1BD, c.payload.data(), static_cast<LONG>(c.payload.size())));
    const CStreamRoute* pRoute = m_parser.Routes(0xBD);
    ASSERT_EQ(c.bRoute, pRoute != nullptr);
    ASSERT_EQ(c.bRoute ? 1u : 0u, m_callback.m_sinks.size());
    if (!pRoute)
        return;
    EXPECT_EQ(L"AC3", m_callback.m_sinks[0]->m_name);
    EXPECT_EQ(c.bMatch, pRoute->m_bMatchSubStream);
    EXPECT_EQ(c.bSubStream, pRoute->m_bSubStreamId);
    EXPECT_EQ(c.lSkip, pRoute->m_lPayloadSkip);
    EXPECT_EQ(c.bSyncFlag, m_callback.m_sinks[0]->m_types.at(0).pbFormat[18]);
}

Bytes SubStreamAc3(BYTE id)
{
    Bytes b = {id, 0x01, 0x00, 0x01};
    AppendBytes(b, es::Ac3Frame());
    return b;
}

// 0x80 and 0x87 are the ends of the accepted range, and 0x88 is just past it. SubStreamHeaderOnly
// has two bytes, fewer than the four to skip, and still gets a route because the first byte
// decides; only the sync flag stays 0. BareFrame starts with the sync word itself, so there is no
// id to match.
INSTANTIATE_TEST_SUITE_P(
    ProgramStreamProbe, Ac3Setup,
    ::testing::Values(Ac3SetupCase{"SubStream80", SubStreamAc3(0x80), S_OK, true, TRUE, 0x80, 4, 1},
                      Ac3SetupCase{"SubStream87", SubStreamAc3(0x87), S_OK, true, TRUE, 0x87, 4, 1},
                      Ac3SetupCase{"SubStreamHeaderOnly", Bytes{0x81, 0x01}, S_OK, true, TRUE, 0x81, 4, 0},
                      Ac3SetupCase{"BareFrame", es::Ac3Frame(), S_OK, true, FALSE, 0, 0, 1},
                      Ac3SetupCase{"Subpicture", SubStreamAc3(0x20), S_FALSE, false, 0, 0, 0, 0},
                      Ac3SetupCase{"Lpcm", SubStreamAc3(0xA0), S_FALSE, false, 0, 0, 0, 0},
                      Ac3SetupCase{"Dts", SubStreamAc3(0x88), S_FALSE, false, 0, 0, 0, 0},
                      Ac3SetupCase{"ByteSwappedSync", Bytes{0x77, 0x0B, 0x00, 0x00}, S_FALSE, false, 0, 0, 0, 0},
                      Ac3SetupCase{"NoPayload", Bytes{}, S_FALSE, false, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

PesBuilder DvdSubStream(BYTE bId, const Bytes& frame, BYTE bFill)
{
    PesBuilder packet = PesBuilder(0xBD).Pts(90000);
    // A subpicture has just its one id byte before the data, the audio sub-streams a four-byte
    // header. This has to agree with the lSkip values 1 and 4 expected below.
    if (IsSubpictureSubStream(bId))
        packet.Payload({bId});
    else
        packet.SubStream(bId);
    return packet.Payload(frame).Filler(400, bFill);
}

// A DVD-like stream: subpicture 0x20, AC-3 0x80, DTS 0x88, LPCM 0xA0 with video
// and MPEG audio. Each sub-stream gets its own pin and route, and every payload
// byte of each lands on that pin, the sub-stream header dropped.
TEST_F(ProgramStreamProbe, EveryDvdSubStreamLandsOnItsOwnPin)
{
    const PesBuilder subpicture = DvdSubStream(0x20, es::SubpictureUnit(), 0x20);
    const PesBuilder ac3 = DvdSubStream(0x80, es::Ac3Frame(), 0x80);
    const PesBuilder dts = DvdSubStream(0x88, es::DtsFrame(), 0x88);
    const PesBuilder lpcm = DvdSubStream(0xA0, es::LpcmFrame(), 0xA0);
    const Bytes stream = PacksOf({subpicture, Video(), ac3, dts, Audio(), lpcm}, 1 << 20);
    ASSERT_EQ(S_OK, Probe(stream));
    // Pins appear in the order in which their streams first occur in the cycle.
    EXPECT_EQ((std::vector<std::wstring>{L"Subpicture", L"Video", L"AC3", L"DTS", L"Audio", L"LPCM"}),
              m_callback.Names());

    // What one pin should show: its type, its route, and the frame and fill byte from which a
    // delivered payload is rebuilt.
    struct Expected {
        const wchar_t* pin;
        GUID major;
        GUID sub;
        GUID format;
        BYTE bId;
        LONG lSkip;
        Bytes frame;
        BYTE bFill;
    };
    const Expected expected[] = {
        {L"Subpicture", MEDIATYPE_DVD_ENCRYPTED_PACK, MEDIASUBTYPE_DVD_SUBPICTURE, GUID_NULL, 0x20, 1,
         es::SubpictureUnit(), 0x20},
        {L"AC3", MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, FORMAT_WaveFormatEx, 0x80, 4, es::Ac3Frame(), 0x80},
        {L"DTS", MEDIATYPE_Audio, MEDIASUBTYPE_DTS, FORMAT_WaveFormatEx, 0x88, 4, es::DtsFrame(), 0x88},
        {L"LPCM", MEDIATYPE_Audio, MEDIASUBTYPE_DVD_LPCM_AUDIO, FORMAT_WaveFormatEx, 0xA0, 4, es::LpcmFrame(), 0xA0},
    };
    FeedLikeFilter(m_parser, stream);
    // Rounded up, this is the count for the stream at index 0: 517 / 6 = 86 of 512 packs. Streams
    // later in the cycle can have one fewer, here 85, which is why the check below subtracts one.
    const std::size_t cPacksOfEach = (stream.size() / 2048 + 5) / 6;
    for (const Expected& e : expected) {
        SCOPED_TRACE(testing::Message() << "pin " << int(e.bId));
        const CRecordingSink* pSink = m_callback.Sink(e.pin);
        ASSERT_NE(nullptr, pSink);
        ASSERT_EQ(2u, pSink->m_types.size());
        ExpectType(pSink->m_types[0], e.major, e.sub, e.format);
        ExpectType(pSink->m_types[1], MEDIATYPE_MPEG2_PES, e.sub, e.format);
        EXPECT_EQ(pSink->m_types[0].cbFormat, pSink->m_types[1].cbFormat);

        const CStreamRoute* pRoute = m_parser.Routes(0xBD);
        // Routes of one stream id form a linked list, one entry for each sub-stream; the walk ends
        // on null if the sink has no route.
        while (pRoute && pRoute->m_pSink != pSink)
            pRoute = pRoute->m_pNext;
        ASSERT_NE(nullptr, pRoute);
        EXPECT_TRUE(pRoute->m_bMatchSubStream);
        EXPECT_EQ(e.bId, pRoute->m_bSubStreamId);
        EXPECT_EQ(e.lSkip, pRoute->m_lPayloadSkip);

        // The full payload without its sub-stream header. As the fill byte equals the sub-stream's
        // id, a packet that landed on the wrong pin would differ.
        Bytes one = e.frame;
        one.insert(one.end(), 400, e.bFill);
        ASSERT_GE(pSink->m_deliveries.size(), cPacksOfEach - 1);
        for (const RecordedDelivery& d : pSink->m_deliveries)
            ASSERT_EQ(one, d.data);
    }
}

// The error differs from the S_FALSE given to unwanted sub-streams: the id is acceptable but this
// packet cannot describe the format. No pin or route is kept, so a later DTS packet with a
// readable frame succeeds.
TEST_F(ProgramStreamProbe, DvdAudioSubStreamWithoutAReadableHeaderWaitsForOne)
{
    const Bytes noSync = {0x88, 0x01, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
    EXPECT_EQ(VFW_E_UNKNOWN_FILE_TYPE, m_parser.SetupStream(0x1BD, noSync.data(), static_cast<LONG>(noSync.size())));
    const Bytes lpcmCut = {0xA0, 0x01, 0x00, 0x04, 0x0C, 0x00};
    EXPECT_EQ(VFW_E_UNKNOWN_FILE_TYPE, m_parser.SetupStream(0x1BD, lpcmCut.data(), static_cast<LONG>(lpcmCut.size())));
    EXPECT_TRUE(m_callback.m_sinks.empty());
    Bytes dts = {0x88, 0x01, 0x00, 0x01};
    AppendBytes(dts, es::DtsFrame());
    EXPECT_EQ(S_OK, m_parser.SetupStream(0x1BD, dts.data(), static_cast<LONG>(dts.size())));
    EXPECT_EQ((std::vector<std::wstring>{L"DTS"}), m_callback.Names());
}

// On its own a bare frame gets a route, as the BareFrame case shows. Once a sub-stream route
// exists it is refused, since a route without an id to match could not be told apart from the
// others.
TEST_F(ProgramStreamProbe, BareAc3FramesDoNotTakeOverSubStreamRoutes)
{
    const Bytes dvd = SubStreamAc3(0x80);
    const Bytes bare = es::Ac3Frame();
    ASSERT_EQ(S_OK, m_parser.SetupStream(0x1BD, dvd.data(), static_cast<LONG>(dvd.size())));
    EXPECT_EQ(S_FALSE, m_parser.SetupStream(0x1BD, bare.data(), static_cast<LONG>(bare.size())));
    EXPECT_EQ(1u, m_callback.m_sinks.size());
    // A second AC-3 sub-stream gets its own pin.
    const Bytes second = SubStreamAc3(0x81);
    EXPECT_EQ(S_OK, m_parser.SetupStream(0x1BD, second.data(), static_cast<LONG>(second.size())));
    EXPECT_EQ(2u, m_callback.Named(L"AC3").size());
}

TEST_F(ProgramStreamProbe, SourceShorterThanAChunkIsReadAndProbed)
{
    // 49 packs, 100352 bytes, are less than the 131072 of one chunk. The size is taken from the
    // source below because it is not the 100000 asked for.
    EXPECT_EQ(S_OK, Probe(AvStream(100 * 1000)));
    const std::size_t cbSource = m_source->m_data.size();
    ASSERT_LT(cbSource, static_cast<std::size_t>(kChunk));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), m_callback.Names());
    // The source's bytes in one read; the reads that find nothing new are retried.
    ASSERT_FALSE(m_source->m_reads.empty());
    EXPECT_EQ(static_cast<LONG>(cbSource), m_source->m_reads[0]);
    EXPECT_EQ(cbSource, m_source->m_position);
    // The source does not claim to be complete, so it might still grow and the probe uses up its
    // waits before settling for the pins it has.
    EXPECT_EQ(CProgramStreamParser::PROBE_READ_ATTEMPTS, m_parser.m_cWaits);
}

TEST_F(ProgramStreamProbe, LastShortChunkIsReadExactly)
{
    const Bytes stream = AvStream(300 * 1024);
    // 307200 - 262144 leaves 45056 bytes. The third read asks for just those, and as the probe is
    // content after three reads it never waits.
    const LONG cbTail = static_cast<LONG>(stream.size()) - 2 * kChunk;
    ASSERT_GT(cbTail, 0);
    ASSERT_LT(cbTail, kChunk);
    EXPECT_EQ(S_OK, Probe(stream));
    EXPECT_EQ((std::vector<LONG>{kChunk, kChunk, cbTail}), m_source->m_reads);
    EXPECT_EQ(0, m_parser.m_cWaits);
}

TEST_F(ProgramStreamProbe, GrowingSourceIsReadOnAfterWaiting)
{
    const Bytes stream = AvStream(1 << 20);
    const std::size_t cbFirst = 100 * 1024;
    m_source = std::make_unique<CMemoryByteSource>(Bytes(stream.begin(), stream.begin() + cbFirst));
    m_source->m_growth.assign(stream.begin() + cbFirst, stream.end());
    // The rest of the stream appears only after three reads have come up short, so the probe has
    // to wait exactly three times.
    m_source->m_cGrowAfterShortReads = 3;
    EXPECT_EQ(S_OK, m_parser.Probe(m_source.get()));
    EXPECT_EQ(3, m_parser.m_cWaits);
    // What there was, three reads that found nothing new, then whole chunks again.
    EXPECT_EQ((std::vector<LONG>{static_cast<LONG>(cbFirst), kChunk, kChunk, kChunk, kChunk, kChunk}), m_source->m_reads);
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), m_callback.Names());
}

// A source that holds all it ever will is not waited for: the short read at its
// end ends the probe at once, with the same pins as after the waits.
TEST_F(ProgramStreamProbe, CompleteSourceEndsTheProbeWithoutWaiting)
{
    m_source = std::make_unique<CMemoryByteSource>(AvStream(100 * 1000));
    m_source->m_bComplete = TRUE;
    EXPECT_EQ(S_OK, m_parser.Probe(m_source.get()));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), m_callback.Names());
    EXPECT_EQ(0, m_parser.m_cWaits);

    m_callback.m_sinks.clear();
    // An empty source marked complete still yields S_FALSE, the short read's result, but without a
    // wait.
    TestProgramStreamParser empty(&m_callback);
    CMemoryByteSource none(Bytes{});
    none.m_bComplete = TRUE;
    EXPECT_EQ(S_FALSE, empty.Probe(&none));
    EXPECT_EQ(0, empty.m_cWaits);
}

TEST_F(ProgramStreamProbe, EmptySourceGivesTheShortReadResultAfterRetries)
{
    // S_FALSE and not VFW_E_TYPE_NOT_ACCEPTED: no input to judge is a different outcome from input
    // that was refused.
    EXPECT_EQ(S_FALSE, Probe(Bytes{}));
    EXPECT_EQ(CProgramStreamParser::PROBE_READ_ATTEMPTS, m_parser.m_cWaits);
    EXPECT_TRUE(m_callback.m_sinks.empty());
}

TEST_F(ProgramStreamProbe, FailedPinCreationKeepsNoRoute)
{
    const Bytes frame = es::MpegAudioFrame();
    m_callback.m_hrCreatePin = E_OUTOFMEMORY;
    EXPECT_EQ(E_OUTOFMEMORY, m_parser.SetupStream(0x1C0, frame.data(), static_cast<LONG>(frame.size())));
    // A route kept after the failure would lead to no sink and would stop the next packet from
    // trying again.
    EXPECT_EQ(nullptr, m_parser.Routes(0xC0));
    m_callback.m_hrCreatePin = S_OK;
    EXPECT_EQ(S_OK, m_parser.SetupStream(0x1C0, frame.data(), static_cast<LONG>(frame.size())));
    // Setting up a stream that already has its route succeeds without making another pin, so the
    // sink count stays at one.
    EXPECT_EQ(S_OK, m_parser.SetupStream(0x1C0, frame.data(), static_cast<LONG>(frame.size())));
    EXPECT_EQ(1u, m_callback.m_sinks.size());
}

TEST_F(ProgramStreamProbe, DeletingTheParserFreesEveryRouteAndLeavesThePins)
{
    auto pParser = std::make_unique<TestProgramStreamParser>(&m_callback);
    const Bytes audio = es::MpegAudioFrame();
    const Bytes video = es::Mpeg2SequenceStart();
    for (DWORD code : {0x1C0u, 0x1C1u})
        ASSERT_EQ(S_OK, pParser->SetupStream(code, audio.data(), static_cast<LONG>(audio.size())));
    ASSERT_EQ(S_OK, pParser->SetupStream(0x1E0, video.data(), static_cast<LONG>(video.size())));
    // Private stream 2 needs no payload to be recognised, so null with length 0 is valid input
    // here.
    ASSERT_EQ(S_OK, pParser->SetupStream(0x1BF, nullptr, 0));
    for (BYTE sub : {0x80, 0x81, 0x82}) {
        const Bytes ac3 = SubStreamAc3(sub);
        ASSERT_EQ(S_OK, pParser->SetupStream(0x1BD, ac3.data(), static_cast<LONG>(ac3.size())));
    }
    // Two audio, one video, one private stream 2 and three AC-3 pins.
    ASSERT_EQ(7u, m_callback.m_sinks.size());
    pParser.reset();  // the leak checker sees any route left behind
    // The sinks are still usable here because the parser only refers to them; setting up and
    // deleting neither delivers data nor asks for a connected type.
    for (const auto& sink : m_callback.m_sinks) {
        EXPECT_TRUE(sink->m_deliveries.empty());
        EXPECT_EQ(0, sink->m_cConnectedTypeCalls);
    }
}

// Records the start codes passed to SetupStream and then forwards the call, which shows that Probe
// goes through the virtual method and an override sees each code. The set drops repeats.
class CountingSetupParser final : public TestProgramStreamParser {
public:
    using TestProgramStreamParser::TestProgramStreamParser;
    HRESULT SetupStream(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength) override
    {
        m_codes.insert(dwStartCode);
        return TestProgramStreamParser::SetupStream(dwStartCode, pPayload, lPayloadLength);
    }
    std::set<DWORD> m_codes;
};

TEST_F(ProgramStreamProbe, ProbeSetsUpStreamsThroughTheObjectsOwnSetup)
{
    CountingSetupParser parser(&m_callback);
    CMemoryByteSource source(AvStream(1 << 20));
    EXPECT_EQ(S_OK, parser.Probe(&source));
    // 0x1BE comes from the padding that fills the packs. The probe offers it to SetupStream like
    // the others, and it is refused there and not before.
    EXPECT_EQ((std::set<DWORD>{0x1E0, 0x1C0, 0x1BE}), parser.m_codes);
}

struct ChunkCase {
    const char* name;
    // With nullopt the value is not written at all, which is a different case from a stored 0.
    std::optional<DWORD> value;  // "InitParseData_2", KiB
    LONG lExpectedRead;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ProbeChunkFromRegistry : public ProgramStreamProbe, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ProbeChunkFromRegistry, ReadsOfTheConfiguredSize)
{
    const ChunkCase& c = GetParam();
    if (c.value)
        m_registry.SetSplitterValue("InitParseData_2", *c.value);
    EXPECT_EQ(static_cast<DWORD>(c.lExpectedRead), CProgramStreamParser::ProbeChunkSize());
    // 2 MiB leaves room for the probe to finish before the source's end, so no shortened last read
    // disturbs the comparison below.
    EXPECT_EQ(S_OK, Probe(AvStream(2 << 20)));
    ASSERT_FALSE(m_source->m_reads.empty());
    for (LONG lRead : m_source->m_reads)
        EXPECT_EQ(c.lExpectedRead, lRead);
}

// Zero and sizes above 16 MiB fall back to the default. 0x400000 KiB times 1024 is 2 to the power
// 32, which is 0 in a DWORD, and the fallback covers that as well.
INSTANTIATE_TEST_SUITE_P(ProgramStreamProbe, ProbeChunkFromRegistry,
                         ::testing::Values(ChunkCase{"Absent", std::nullopt, kChunk},
                                           ChunkCase{"SixtyFourKiB", 64, 65536}, ChunkCase{"OneKiB", 1, 1024},
                                           ChunkCase{"Zero", 0, kChunk},
                                           ChunkCase{"AboveSixteenMiB", 16 * 1024 + 1, kChunk},
                                           ChunkCase{"FourGiBWrapsToZero", 0x400000, kChunk},
                                           ChunkCase{"Huge", 0xFFFFFFFFu, kChunk}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
