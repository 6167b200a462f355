// Probing program streams whose streams are named by a program stream map or
// recognised by their payload: H.264, HEVC and AAC.
#include <gtest/gtest.h>

#include <string>

#include "parser/ProgramStreamMap.h"
#include "parser/SystemStreamBuilder.h"
#include "winapi/FormatBlocks.h"
#include "tests/parser/MapBuilder.h"
#include "tests/parser/NalStreams.h"
#include "tests/parser/ProgramStreamFixtures.h"

namespace {

PesBuilder Mpeg2Video() { return PesBuilder(0xE0).Pts(90000).Payload(es::Mpeg2SequenceStart()).Filler(1200); }
PesBuilder H264Video(BYTE bId) { return PesBuilder(bId).Pts(90000).Payload(nal::H264AccessUnit()).Filler(1200, 0x11); }
PesBuilder HevcVideo(BYTE bId) { return PesBuilder(bId).Pts(90000).Payload(nal::HevcAccessUnit()).Filler(1200, 0x11); }
// ADTS frames that do not start the payload: only a map can name such a stream AAC.
PesBuilder ShiftedAac(BYTE bId)
{
    return PesBuilder(bId).Pts(90000).Payload({0x00, 0x12}).Payload(nal::AdtsFrame()).Payload(nal::AdtsFrame());
}
PesBuilder Aac(BYTE bId) { return PesBuilder(bId).Pts(90000).Payload(nal::AdtsFrame()).Payload(nal::AdtsFrame()); }

// One pack per packet in the given order, repeated to about cbTotal bytes.
Bytes PacksOf(const std::vector<Bytes>& cycle, std::size_t cbTotal)
{
    PackBuilder stream;
    for (std::size_t i = 0; stream.Size() < cbTotal; ++i)
        stream.Pack().Add(cycle[i % cycle.size()]).PadPackTo(2048);
    return stream.Build();
}

class MappedStreamsProbe : public ::testing::Test {
protected:
    HRESULT Probe(Bytes stream)
    {
        m_stream = std::move(stream);
        m_source = std::make_unique<CMemoryByteSource>(m_stream);
        return m_parser.Probe(m_source.get());
    }
    const CMediaType& FirstType(const wchar_t* pPin, std::size_t index = 0) const
    {
        return m_callback.Sink(pPin, index)->m_types.at(0);
    }

    ScopedRegistry m_registry;
    CRecordingCallback m_callback;
    TestProgramStreamParser m_parser{&m_callback};
    std::unique_ptr<CMemoryByteSource> m_source;
    Bytes m_stream;
};

// FFmpeg writes H.264 on 0xE2 and no map: the payload alone makes it H.264.
TEST_F(MappedStreamsProbe, H264WithoutMapGetsAVideoPinAndEveryPayloadByte)
{
    const PesBuilder video = H264Video(0xE2);
    const PesBuilder audio = PesBuilder(0xC0).Pts(90000).Payload(es::MpegAudioFrames(2));
    ASSERT_EQ(S_OK, Probe(PacksOf({video.Build(), audio.Build()}, 1 << 20)));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), m_callback.Names());
    const auto& types = m_callback.Sink(L"Video")->m_types;
    ASSERT_EQ(2u, types.size());
    EXPECT_EQ(MEDIASUBTYPE_H264, types[0].subtype);
    EXPECT_EQ(MEDIATYPE_Video, types[0].majortype);
    EXPECT_EQ(MEDIATYPE_MPEG2_PES, types[1].majortype);
    EXPECT_EQ(MEDIASUBTYPE_H264, types[1].subtype);
    EXPECT_EQ(0xE2, m_parser.m_bVideoClassId);

    FeedLikeFilter(m_parser, m_stream);
    const Bytes payload = Concat({nal::H264AccessUnit(), Bytes(1200, 0x11)});
    const auto& deliveries = m_callback.Sink(L"Video")->m_deliveries;
    ASSERT_GT(deliveries.size(), 100u);
    for (const RecordedDelivery& d : deliveries)
        ASSERT_EQ(payload, d.data);
}

TEST_F(MappedStreamsProbe, HevcWithoutMapGetsAVideoPin)
{
    ASSERT_EQ(S_OK, Probe(PacksOf({HevcVideo(0xE0).Build(), Aac(0xC0).Build()}, 1 << 20)));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), m_callback.Names());
    EXPECT_EQ(MEDIASUBTYPE_HEVC, FirstType(L"Video").subtype);
    EXPECT_EQ(MEDIASUBTYPE_MPEG_ADTS_AAC, FirstType(L"Audio").subtype);
}

TEST_F(MappedStreamsProbe, MapNamesH264AndAacOnTheirIds)
{
    const Bytes map = MapBuilder().Entry(STREAM_TYPE_H264, 0xE0).Entry(STREAM_TYPE_AAC_ADTS, 0xC0).Build();
    // The map also lets the H.264 payload start with bytes before its first start code.
    const PesBuilder video = PesBuilder(0xE0).Pts(90000).Payload({0x00, 0x00}).Payload(nal::H264AccessUnit());
    ASSERT_EQ(S_OK, Probe(PacksOf({Concat({map, video.Build()}), ShiftedAac(0xC0).Build()}, 1 << 20)));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), m_callback.Names());
    EXPECT_EQ(MEDIASUBTYPE_H264, FirstType(L"Video").subtype);
    EXPECT_EQ(MEDIASUBTYPE_MPEG_ADTS_AAC, FirstType(L"Audio").subtype);
    EXPECT_EQ(2u, m_callback.Sink(L"Audio")->m_types.size());
}

struct MapTrustCase {
    const char* name;
    Bytes map;
    bool bAacPin;
};

class UntrustedMap : public MappedStreamsProbe, public ::testing::WithParamInterface<MapTrustCase> {};

// A map that is not sound is never trusted: the AAC stream it names keeps no pin
// since its payload alone does not show it is AAC.
TEST_P(UntrustedMap, NamesNoStream)
{
    ASSERT_EQ(S_OK, Probe(PacksOf({Concat({GetParam().map, Mpeg2Video().Build()}), ShiftedAac(0xC0).Build()}, 1 << 20)));
    const std::vector<std::wstring> expected =
        GetParam().bAacPin ? std::vector<std::wstring>{L"Video", L"Audio"} : std::vector<std::wstring>{L"Video"};
    EXPECT_EQ(expected, m_callback.Names());
}

INSTANTIATE_TEST_SUITE_P(
    MappedStreams, UntrustedMap,
    testing::Values(MapTrustCase{"SoundMap", MapBuilder().Entry(STREAM_TYPE_AAC_ADTS, 0xC0).Build(), true},
                    MapTrustCase{"BadCrc", MapBuilder().Entry(STREAM_TYPE_AAC_ADTS, 0xC0).BadCrc().Build(), false},
                    MapTrustCase{"BadEntryLoopLength",
                                 MapBuilder().Entry(STREAM_TYPE_AAC_ADTS, 0xC0).EntryLoopLengthOff(4).Build(), false},
                    MapTrustCase{"NotYetCurrent", MapBuilder().Entry(STREAM_TYPE_AAC_ADTS, 0xC0).NotYetCurrent().Build(),
                                 false}),
    [](const testing::TestParamInfo<MapTrustCase>& info) { return std::string(info.param.name); });

// The pins a fresh parser makes for the stream.
std::vector<std::wstring> PinsOf(const Bytes& stream)
{
    CRecordingCallback callback;
    TestProgramStreamParser parser(&callback);
    CMemoryByteSource source(stream);
    EXPECT_EQ(S_OK, parser.Probe(&source));
    return callback.Names();
}

// The second map arrives mid-stream: a stream it adds gets its pin from it, and
// a stream the first map set up keeps the pin it got.
TEST_F(MappedStreamsProbe, MapThatChangesMidStream)
{
    const Bytes first = MapBuilder().Version(1).Entry(STREAM_TYPE_AAC_ADTS, 0xC0).Build();
    const Bytes second =
        MapBuilder().Version(2).Entry(STREAM_TYPE_MPEG1_AUDIO, 0xC0).Entry(STREAM_TYPE_AAC_ADTS, 0xC1).Build();
    auto addCycles = [](PackBuilder& stream, const Bytes& map, int cCycles) {
        for (int i = 0; i < cCycles; ++i) {
            stream.Pack().Add(i == 0 ? map : Bytes{}).Add(Mpeg2Video()).PadPackTo();
            stream.Pack().Add(ShiftedAac(0xC0)).PadPackTo();
            stream.Pack().Add(ShiftedAac(0xC1)).PadPackTo();
        }
    };
    PackBuilder stream;
    addCycles(stream, first, 20);
    // Under the first map 0xC1 is unlisted, and its payload is no evidence.
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio"}), PinsOf(stream.Build()));

    addCycles(stream, second, 40);
    ASSERT_EQ(S_OK, Probe(stream.Build()));
    EXPECT_EQ((std::vector<std::wstring>{L"Video", L"Audio", L"Audio"}), m_callback.Names());
    EXPECT_EQ(MEDIASUBTYPE_MPEG_ADTS_AAC, FirstType(L"Audio", 0).subtype);
    EXPECT_EQ(MEDIASUBTYPE_MPEG_ADTS_AAC, FirstType(L"Audio", 1).subtype);
    ASSERT_NE(nullptr, m_parser.Routes(0xC0));
    EXPECT_EQ(m_callback.Sink(L"Audio", 0), m_parser.Routes(0xC0)->m_pSink);
    ASSERT_NE(nullptr, m_parser.Routes(0xC1));
    EXPECT_EQ(m_callback.Sink(L"Audio", 1), m_parser.Routes(0xC1)->m_pSink);
}

TEST_F(MappedStreamsProbe, WithExtendedStreamsOffNeitherTheMapNorNalPayloadsMakePins)
{
    m_registry.SetSplitterValue("ExtendedStreams", 0);
    const Bytes map = MapBuilder().Entry(STREAM_TYPE_AAC_ADTS, 0xC0).Build();
    const Bytes stream = PacksOf({Concat({map, H264Video(0xE2).Build()}), Mpeg2Video().Build(), Aac(0xC0).Build(),
                                  ShiftedAac(0xC0).Build()},
                                 1 << 20);
    ASSERT_EQ(S_OK, Probe(stream));
    EXPECT_EQ((std::vector<std::wstring>{L"Video"}), m_callback.Names());
    EXPECT_EQ(MEDIASUBTYPE_MPEG2_VIDEO, FirstType(L"Video").subtype);
}

}  // namespace
