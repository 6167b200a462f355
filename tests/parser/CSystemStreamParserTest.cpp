#include "parser/CSystemStreamParser.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/Md5.h"
#include "common/ScopedRegistry.h"
#include "common/FeedLikeFilter.h"
#include "parser/NalStreams.h"
#include "common/MemoryByteSource.h"
#include "common/RecordingSink.h"
#include "parser/SystemStreamBuilder.h"
#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"
#include "winapi/Registry.h"

using testkit::CRecordingCallback;
using testkit::CRecordingSink;
using testkit::FeedLikeFilter;
using testkit::RecordedDelivery;

namespace {

// Stream ids as they stand in the packet start code: 0xE0 is the first MPEG video number, 0xC0 the
// first MPEG audio number.
constexpr BYTE VIDEO = 0xE0;
constexpr BYTE AUDIO = 0xC0;

// A video payload that starts with the sequence header, and an audio frame.
Bytes VideoPayload(DWORD width = 352)
{
    // The sequence header has to come first, since the video pin is made from it. The 40 filler
    // bytes of 0x33 can hold no 00 00 01 start code.
    return Concat({SequenceHeader(width, 240, 1, 4, 2875), GopHeader(), Bytes(40, 0x33)});
}
// 0xFF 0xFD opens an MPEG-1 Layer II header, which the parser can decode into an audio type.
Bytes AudioPayload() { return AudioFrame({0xFF, 0xFD, 0x84, 0x04}, 96); }

// Pack, a video and an audio packet with PTS, padded to cbTotal.
Bytes AudioVideoStream(std::size_t cbTotal)
{
    // Both packets carry a PTS because a probe that meets none is refused. The DTS and the
    // stuffing bytes give the two packet headers different layouts, so the payload start has to be
    // worked out for each. cbTotal decides how many chunks there are to read: 8192 bytes are two
    // chunks of the default 4096.
    return CSystemStreamBuilder()
        .Pack()
        .Packet(VIDEO, VideoPayload(), Fields().Std().Pts(9000).Dts(6000))
        .Packet(AUDIO, AudioPayload(), Fields().Stuffing(2).Std().Pts(9000))
        .PadTo(cbTotal)
        .bytes();
}

// The bitmap header of a video type: VIDEOINFOHEADER's for MPEG-1 video, the
// MPEG2VIDEOINFO's VIDEOINFOHEADER2's for H.264 and HEVC; biWidth -1 for neither.
BITMAPINFOHEADER PictureHeader(const CMediaType& mt)
{
    BITMAPINFOHEADER bmi{};
    bmi.biWidth = bmi.biHeight = -1;
    if (*mt.FormatType() == FORMAT_MPEGVideo && mt.FormatLength() >= sizeof(VIDEOINFOHEADER))
        std::memcpy(&bmi, mt.Format() + offsetof(VIDEOINFOHEADER, bmiHeader), sizeof(bmi));
    else if (*mt.FormatType() == FORMAT_MPEG2Video && mt.FormatLength() >= sizeof(VIDEOINFOHEADER2))
        std::memcpy(&bmi, mt.Format() + offsetof(VIDEOINFOHEADER2, bmiHeader), sizeof(bmi));
    return bmi;
}

// Coded slice data of MPEG-1 video: a slice start code and bytes without a
// start code in them, as a payload cut mid-picture begins.
Bytes SliceData(std::size_t cb)
{
    Bytes slice = {0x00, 0x00, 0x01, 0x05, 0x52};
    slice.resize(std::max<std::size_t>(cb, slice.size()), 0x33);
    return slice;
}

// A file that cannot be opened gives an empty result and no error, so callers have to check the
// size. Stream buffer iterators are used because they do not skip whitespace bytes.
Bytes ReadSample(const char* name)
{
    std::ifstream file(std::string(MPEGSPLIT_SAMPLES_DIR) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Parser, callback and registry are new for each test, so pins and time bases do not carry over
// between tests.
class SystemStreamParserTest : public testing::Test {
protected:
    // The source is kept in the fixture rather than in this function, so a test can still read
    // m_reads after the call.
    HRESULT Probe(const Bytes& stream)
    {
        m_source.emplace(stream);
        return m_parser.Probe(&*m_source);
    }
    // Pins for 0xE0 and 0xC0, timestamp state untouched.
    void ProbeAudioAndVideo()
    {
        // A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_EQ(Probe(AudioVideoStream(8192)), S_OK);
        ASSERT_NE(Video(), nullptr);
        ASSERT_NE(Audio(), nullptr);
    }
    CRecordingSink* Video() const { return m_callback.Sink(L"Video"); }
    CRecordingSink* Audio() const { return m_callback.Sink(L"Audio"); }
    // Counts the requests by pin name, which shows a pin that was asked for twice even if only one
    // sink is looked at.
    std::size_t Requests(const std::wstring& name) const
    {
        return static_cast<std::size_t>(std::count(m_callback.m_requests.begin(), m_callback.m_requests.end(), name));
    }
    // Passes the data as the end of the stream, so a last packet needs nothing behind it, and
    // expects all bytes to be used. lConsumed starts at -1 so that a result the parser never wrote
    // cannot match.
    void ParseAll(const Bytes& stream)
    {
        LONG lConsumed = -1;
        ASSERT_EQ(m_parser.ParseAtEnd(stream.data(), static_cast<LONG>(stream.size()), &lConsumed), S_OK);
        EXPECT_EQ(lConsumed, static_cast<LONG>(stream.size()));
    }

    // Declaration order matters here: the parser is given the address of the callback, so the
    // callback must be built before it and destroyed after it.
    ScopedRegistry m_registry;
    CRecordingCallback m_callback;
    CSystemStreamParser m_parser{&m_callback};
    std::optional<CMemoryByteSource> m_source;
};

TEST_F(SystemStreamParserTest, ProbeStopsAfterFirstPassWithBothPins)
{
    // The source holds three chunks, but the first one already has both streams and a PTS, so a
    // single read of 4096 must be enough.
    ASSERT_EQ(Probe(AudioVideoStream(3 * 4096)), S_OK);
    EXPECT_EQ(m_source->m_reads, std::vector<LONG>{4096});
    EXPECT_EQ(m_callback.m_requests, (std::vector<std::wstring>{L"Video", L"Audio"}));

    ASSERT_EQ(Video()->m_types.size(), 1u);
    const CMediaType& video = Video()->m_types[0];
    EXPECT_EQ(*video.Subtype(), MEDIASUBTYPE_MPEG1Packet);
    // The 12 bytes of the sequence header follow the 96 bytes of fixed fields in the MPEG-1 video
    // format block, 108 in total. The comparison below checks that they were copied unchanged from
    // the payload.
    ASSERT_EQ(video.FormatLength(), 96u + 12u);
    EXPECT_EQ(std::memcmp(video.Format() + 96, SequenceHeader(352, 240, 1, 4, 2875).data(), 12), 0);

    ASSERT_EQ(Audio()->m_types.size(), 1u);
    EXPECT_EQ(*Audio()->m_types[0].Subtype(), MEDIASUBTYPE_MPEG1Payload);
    // 40 bytes is the size of MPEG1WAVEFORMAT: 18 for the WAVEFORMATEX and 22 for the MPEG fields.
    EXPECT_EQ(Audio()->m_types[0].FormatLength(), 40u);
}

TEST_F(SystemStreamParserTest, ReadErrorOnSecondChunkIsReturnedAndPinsStay)
{
    CSystemStreamBuilder stream;
    // Padding the video to exactly 4096 puts the audio packet at the start of the second chunk,
    // the one whose read fails.
    stream.Pack().Packet(VIDEO, VideoPayload(), Fields().Pts(9000)).PadTo(4096);
    stream.Packet(AUDIO, AudioPayload(), Fields().Pts(9000)).PadTo(3 * 4096);
    m_source.emplace(stream.bytes());
    // Reads are counted from 1, so 2 lets the first chunk through. The failing read is logged as
    // well, which is why m_reads has two entries below.
    m_source->m_iFailingRead = 2;
    m_source->m_hrFailure = HRESULT_FROM_WIN32(ERROR_CANTREAD);
    // The source's own error code must come back unchanged, not the S_FALSE of a source that has
    // run out.
    EXPECT_EQ(m_parser.Probe(&*m_source), HRESULT_FROM_WIN32(ERROR_CANTREAD));
    EXPECT_EQ(m_source->m_reads.size(), 2u);
    EXPECT_NE(Video(), nullptr);
    EXPECT_EQ(Audio(), nullptr);
}

TEST_F(SystemStreamParserTest, ProbeWithoutAnyPtsIsRefusedAfterEightyChunks)
{
    // Neither packet has a PTS. The 500 bytes beyond 80 chunks leave data to read, so it is the
    // limit of 80 that ends the probe and not the end of the source.
    const Bytes stream = CSystemStreamBuilder()
                             .Packet(VIDEO, VideoPayload())
                             .Packet(AUDIO, AudioPayload())
                             .PadTo(80 * 4096 + 500)
                             .bytes();
    EXPECT_EQ(Probe(stream), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(m_source->m_reads.size(), 80u);
    EXPECT_EQ(m_callback.m_sinks.size(), 2u);  // pins made on the way stay
}

TEST_F(SystemStreamParserTest, SmallSourceIsReadAndProbed)
{
    // 1500 bytes are less than one chunk, so the read is cut to the size of the source instead of
    // coming back short.
    ASSERT_EQ(Probe(AudioVideoStream(1500)), S_OK);
    EXPECT_EQ(m_source->m_reads, std::vector<LONG>{1500});
    EXPECT_NE(Video(), nullptr);
    EXPECT_NE(Audio(), nullptr);
}

TEST_F(SystemStreamParserTest, LastShortChunkIsReadExactlyAndTheEndIsAShortRead)
{
    // Video in the first chunk, audio only in the 1000-byte tail.
    CSystemStreamBuilder stream;
    stream.Pack().Packet(VIDEO, VideoPayload(), Fields().Pts(9000)).PadTo(4096);
    // 5096 is one full chunk of 4096 plus a tail of 1000, which must be asked for with exactly
    // that length.
    stream.Packet(AUDIO, AudioPayload(), Fields().Pts(9000)).PadTo(5096);
    EXPECT_EQ(Probe(stream.bytes()), S_OK);
    EXPECT_EQ(m_source->m_reads, (std::vector<LONG>{4096, 1000}));
    EXPECT_NE(Audio(), nullptr);

    // Video only: once the source is used up, the next read is short and its
    // result is the probe's.
    CRecordingCallback callback;
    // A second parser with its own callback is needed, since the first one already has both its
    // pins.
    CSystemStreamParser parser(&callback);
    CMemoryByteSource videoOnly(
        CSystemStreamBuilder().Pack().Packet(VIDEO, VideoPayload(), Fields().Pts(9000)).PadTo(4896).bytes());
    EXPECT_EQ(parser.Probe(&videoOnly), S_FALSE);
    // 4896 bytes give reads of 4096 and 800. With no audio found the parser asks for another full
    // chunk at the end, and that short read yields S_FALSE.
    EXPECT_EQ(videoOnly.m_reads, (std::vector<LONG>{4096, 800, 4096}));
    EXPECT_EQ(callback.m_requests, std::vector<std::wstring>{L"Video"});
}

TEST_F(SystemStreamParserTest, EmptySourceGivesTheShortReadResult)
{
    // Even with nothing to read, the result is the short read's S_FALSE and no pin is requested.
    EXPECT_EQ(Probe({}), S_FALSE);
    EXPECT_TRUE(m_callback.m_requests.empty());
}

TEST_F(SystemStreamParserTest, OnlyTheFirstAudioStreamWhoseHeaderDecodesGetsAPin)
{
    const Bytes badBitRate = AudioFrame({0xFF, 0xFD, 0xF4, 0x04});  // bitrate_index 15: not decoded
    const Bytes stream = CSystemStreamBuilder()
                             .Packet(0xC2, badBitRate, Fields().Pts(9000))
                             .Packet(0xC0, AudioPayload(), Fields().Pts(9000))
                             .Packet(0xC1, AudioPayload(), Fields().Pts(9000))
                             .Packet(VIDEO, VideoPayload(), Fields().Pts(9000))
                             .PadTo(4096)
                             .bytes();
    ASSERT_EQ(Probe(stream), S_OK);
    EXPECT_EQ(Requests(L"Audio"), 1u);

    ParseAll(CSystemStreamBuilder()
                 .Packet(0xC1, {0x11}, Fields().Pts(9000))
                 .Packet(0xC0, {0x10}, Fields().Pts(9000))
                 .Packet(0xC2, {0x12}, Fields().Pts(9000))
                 .bytes());
    ASSERT_EQ(Audio()->m_deliveries.size(), 1u);
    EXPECT_EQ(Audio()->m_deliveries[0].data, Bytes{0x10});
}

TEST_F(SystemStreamParserTest, AudioPayloadShorterThanAHeaderGivesNoPin)
{
    // The two payload bytes and the next packet's 00 00 would read as a valid header.
    const Bytes stream = CSystemStreamBuilder()
                             .Packet(AUDIO, {0xFF, 0xFD}, Fields().Pts(9000))
                             .Packet(VIDEO, VideoPayload(), Fields().Pts(9000))
                             .PadTo(4096)
                             .bytes();
    // The header check has to stop at the payload's end. Without an audio pin the probe goes on
    // until the source is used up.
    EXPECT_EQ(Probe(stream), S_FALSE);
    EXPECT_EQ(m_callback.m_requests, std::vector<std::wstring>{L"Video"});
}

// Video packets met by the probe, and the pin the first header that decodes in
// them must give: its subtype and picture width (no pin: GUID_NULL).
struct VideoHeaderCase {
    const char* name;
    std::vector<Bytes> payloads;
    GUID subtype;
    LONG lWidth;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const VideoHeaderCase& c, std::ostream* os) { *os << c.name; }

class SystemVideoHeader : public SystemStreamParserTest, public testing::WithParamInterface<VideoHeaderCase> {};

TEST_P(SystemVideoHeader, FirstHeaderThatDecodesAnywhereInTheProbedPayloadsGivesThePin)
{
    CSystemStreamBuilder stream;
    for (const Bytes& payload : GetParam().payloads)
        stream.Packet(VIDEO, payload, Fields().Pts(9000));
    EXPECT_EQ(Probe(stream.PadTo(4096).bytes()), S_FALSE);  // no audio: the probe reads to the end of the source
    if (GetParam().subtype == GUID_NULL) {
        EXPECT_TRUE(m_callback.m_requests.empty());
        return;
    }
    ASSERT_EQ(m_callback.m_requests, std::vector<std::wstring>{L"Video"});
    ASSERT_EQ(Video()->m_types.size(), 1u);
    EXPECT_EQ(*Video()->m_types[0].Type(), MEDIATYPE_Video);
    EXPECT_EQ(*Video()->m_types[0].Subtype(), GetParam().subtype);
    EXPECT_EQ(PictureHeader(Video()->m_types[0]).biWidth, GetParam().lWidth);
}

Bytes Repeated(const Bytes& unit, int count)
{
    Bytes all;
    for (int i = 0; i < count; ++i)
        all.insert(all.end(), unit.begin(), unit.end());
    return all;
}

// An access unit delimiter and a slice of a picture that is not an IDR picture.
Bytes NonIdrAccessUnit() { return {0x00, 0x00, 0x00, 0x01, 0x09, 0x30, 0x00, 0x00, 0x01, 0x41, 0x9A, 0x21, 0x6C}; }

// A quantiser matrix announced and cut off by the end of the payload.
Bytes SequenceHeaderCutShort() { return Head(Concat({SequenceHeader(160, 120, 1, 4, 2875, 2), Bytes(64, 16)}), 40); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemVideoHeader,
    testing::Values(
        VideoHeaderCase{"SequenceHeaderAtThePayloadStart", {VideoPayload(352)}, MEDIASUBTYPE_MPEG1Packet, 352},
        VideoHeaderCase{"SequenceHeaderAfterAGop",
                        {Concat({GopHeader(), VideoPayload(100)})},
                        MEDIASUBTYPE_MPEG1Packet,
                        100},
        VideoHeaderCase{"SequenceHeaderDeepInThePayload",
                        {Concat({SliceData(600), VideoPayload(200)})},
                        MEDIASUBTYPE_MPEG1Packet,
                        200},
        VideoHeaderCase{"SequenceHeaderInALaterPacket",
                        {SliceData(500), SliceData(700), Concat({SliceData(300), VideoPayload(240)})},
                        MEDIASUBTYPE_MPEG1Packet,
                        240},
        VideoHeaderCase{"SequenceHeaderThatDoesNotDecodeIsPassedOver",
                        {Concat({SequenceHeader(64, 64, 0, 4), GopHeader(), VideoPayload(320)})},
                        MEDIASUBTYPE_MPEG1Packet,
                        320},
        VideoHeaderCase{"SequenceHeaderRunningPastThePayloadIsPassedOver",
                        {Concat({SliceData(50), SequenceHeaderCutShort()}), Concat({GopHeader(), VideoPayload(288)})},
                        MEDIASUBTYPE_MPEG1Packet,
                        288},
        VideoHeaderCase{"GopsAndSlicesAloneGiveNoPin",
                        {Concat({GopHeader(), SliceData(100)}), SliceData(300)},
                        GUID_NULL,
                        0},
        VideoHeaderCase{"H264AtThePayloadStart", {nal::H264AccessUnit()}, MEDIASUBTYPE_H264, 640},
        // The stream's second IDR picture, after the last slice of a picture
        // cut off by the start of the source.
        VideoHeaderCase{"H264BehindAFourByteStartCodeInALaterPacket",
                        {Bytes(300, 0x47), Concat({Bytes(200, 0x47), nal::H264AccessUnit()})},
                        MEDIASUBTYPE_H264,
                        640},
        // Annex B puts a zero_byte before every parameter set; without it the
        // bytes are taken for slice data.
        VideoHeaderCase{"H264BehindThreeByteStartCodesGivesNoPin",
                        {Concat({Bytes(200, 0x47), {0x00, 0x00, 0x01}, nal::H264Sps(), {0x00, 0x00, 0x01},
                                 nal::H264Pps(), {0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x21}})},
                        GUID_NULL,
                        0},
        // A try at a start code reads on to the next slice, and a payload of
        // nothing but delimiters and parameter sets could be read once for each
        // of its units (64 KiB of delimiters took half a minute): the tries in
        // one payload stop after 16 start codes with a zero_byte.
        VideoHeaderCase{"H264AsTheSixteenthAccessUnitInAPayloadIsFound",
                        {Concat({Bytes(10, 0x47), Repeated(NonIdrAccessUnit(), 15), nal::H264AccessUnit()})},
                        MEDIASUBTYPE_H264,
                        640},
        VideoHeaderCase{"H264AsTheSeventeenthAccessUnitInAPayloadIsNotLookedFor",
                        {Concat({Bytes(10, 0x47), Repeated(NonIdrAccessUnit(), 16), nal::H264AccessUnit()})},
                        GUID_NULL,
                        0},
        VideoHeaderCase{"HevcAtThePayloadStart", {nal::HevcAccessUnit()}, MEDIASUBTYPE_HEVC, 320},
        VideoHeaderCase{"HevcBehindAFourByteStartCode",
                        {Concat({Bytes(120, 0x47), nal::HevcAccessUnit()})},
                        MEDIASUBTYPE_HEVC,
                        320},
        // In a payload the sequence header is looked for first; across packets the
        // first packet with a header that decodes decides.
        VideoHeaderCase{"SequenceHeaderBeforeH264",
                        {Concat({VideoPayload(176), nal::H264AccessUnit()})},
                        MEDIASUBTYPE_MPEG1Packet,
                        176},
        VideoHeaderCase{"H264InAnEarlierPacketThanASequenceHeader",
                        {nal::H264AccessUnit(), VideoPayload(176)},
                        MEDIASUBTYPE_H264,
                        640}),
    [](const testing::TestParamInfo<VideoHeaderCase>& info) { return std::string(info.param.name); });

TEST_F(SystemStreamParserTest, AacInAdtsFramesIsTheAudioStreamWhenAFrameOpensThePayload)
{
    // An ADTS frame not at the payload start names nothing; the next packet's does.
    const Bytes stream = CSystemStreamBuilder()
                             .Pack()
                             .Packet(0xC1, Concat({Bytes(10, 0x21), nal::AdtsFrame()}), Fields().Pts(9000))
                             .Packet(0xC2, nal::AdtsFrame(), Fields().Pts(9000))
                             .Packet(VIDEO, VideoPayload(), Fields().Pts(9000))
                             .PadTo(4096)
                             .bytes();
    ASSERT_EQ(Probe(stream), S_OK);
    EXPECT_EQ(m_source->m_reads, std::vector<LONG>{4096});
    ASSERT_EQ(Requests(L"Audio"), 1u);
    ASSERT_EQ(Audio()->m_types.size(), 1u);
    const CMediaType& audio = Audio()->m_types[0];
    EXPECT_EQ(*audio.Type(), MEDIATYPE_Audio);
    EXPECT_EQ(*audio.Subtype(), MEDIASUBTYPE_MPEG_ADTS_AAC);
    ASSERT_GE(audio.FormatLength(), sizeof(WAVEFORMATEX));
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, audio.Format(), sizeof(wfx));
    EXPECT_EQ(wfx.nSamplesPerSec, 48000u);
    EXPECT_EQ(wfx.nChannels, 1);

    // Payloads of 0xC2 only, timed as MPEG audio is.
    ParseAll(CSystemStreamBuilder()
                 .Packet(0xC1, {0x11}, Fields().Pts(90000))
                 .Packet(0xC2, {0x12}, Fields().Pts(90000))
                 .Packet(0xC2, {0x13})
                 .Packet(0xC2, {0x14}, Fields().Pts(93600))
                 .bytes());
    ASSERT_EQ(Audio()->m_deliveries.size(), 3u);
    EXPECT_EQ(Audio()->m_deliveries[0].data, Bytes{0x12});
    EXPECT_EQ(Audio()->m_deliveries[0].rtTime, 0);
    EXPECT_FALSE(Audio()->m_deliveries[1].bTimeValid);
    EXPECT_EQ(Audio()->m_deliveries[2].rtTime, 400000);
}

TEST_F(SystemStreamParserTest, OneVideoStreamWhateverItsCodec)
{
    // H.264 on 0xE2 first, MPEG-1 video on 0xE0 after it: only the first gets a pin.
    const Bytes stream = CSystemStreamBuilder()
                             .Packet(0xE2, nal::H264AccessUnit(), Fields().Pts(9000))
                             .Packet(0xE0, VideoPayload(), Fields().Pts(9000))
                             .Packet(AUDIO, AudioPayload(), Fields().Pts(9000))
                             .PadTo(4096)
                             .bytes();
    ASSERT_EQ(Probe(stream), S_OK);
    EXPECT_EQ(m_callback.m_requests, (std::vector<std::wstring>{L"Video", L"Audio"}));
    EXPECT_EQ(*Video()->m_types.at(0).Subtype(), MEDIASUBTYPE_H264);

    ParseAll(CSystemStreamBuilder()
                 .Packet(0xE0, {0x10}, Fields().Pts(9000))
                 .Packet(0xE2, {0x12}, Fields().Pts(9000).Dts(6000))
                 .bytes());
    ASSERT_EQ(Video()->m_deliveries.size(), 1u);
    EXPECT_EQ(Video()->m_deliveries[0].data, Bytes{0x12});
}

TEST_F(SystemStreamParserTest, FailedPinKeepsTheStreamSetAndDropsItsPackets)
{
    // Both pin requests fail, yet the probe ends with the S_FALSE of a source that has run out and
    // does not pass E_OUTOFMEMORY on.
    m_callback.m_hrCreatePin = E_OUTOFMEMORY;
    EXPECT_EQ(Probe(AudioVideoStream(2 * 4096)), S_FALSE);
    EXPECT_EQ(m_callback.m_requests, (std::vector<std::wstring>{L"Video", L"Audio"}));  // never retried
    // ParseAll also checks the result and the byte count, so packets without a pin must still be
    // consumed with S_OK.
    ParseAll(AudioVideoStream(4096));  // nothing to deliver to, nothing delivered
}

// Packets parsed after the probe, with the delivery each must get.
struct TimedPacket {
    BYTE streamId;
    // In 90 kHz ticks; left empty, the packet is written without a PTS.
    std::optional<ULONGLONG> pts;
    // Expected time in 100 ns units: the ticks since the base times 1000 / 9, cut toward zero.
    // 3003 ticks give 333666.
    REFERENCE_TIME rtTime;
    // FALSE goes with a packet that has no PTS; its rtTime is then expected to be 0.
    BOOL bTimeValid;
    // Calls Restart just before this packet, so the packet has to set a new base.
    bool bRestartBefore = false;
};

struct TimingCase {
    const char* name;
    // Order matters: one parser takes the whole list, and each expected time depends on the
    // packets before it.
    std::vector<TimedPacket> packets;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class SystemStreamTiming : public SystemStreamParserTest, public testing::WithParamInterface<TimingCase> {};

TEST_P(SystemStreamTiming, DeliversPayloadsWithStreamTimes)
{
    // The probe has to come first to create the sinks. The PTS values it saw must not become the
    // base, or the first packet of a case would not start at 0.
    ProbeAudioAndVideo();
    std::size_t audio = 0;
    std::size_t video = 0;
    BYTE tag = 0;
    for (const TimedPacket& packet : GetParam().packets) {
        // The argument appears in none of the expected times: the packet after a restart is
        // expected at 0, not at 123456789.
        if (packet.bRestartBefore)
            m_parser.Restart(123456789);
        PacketFields fields;
        if (packet.pts)
            fields = fields.Pts(*packet.pts);
        // The running tag makes each payload unique, so a delivery repeated from an earlier packet
        // cannot pass for the current one.
        const Bytes payload = {packet.streamId, ++tag};
        ParseAll(SystemPacket(packet.streamId, payload, fields));

        CRecordingSink* pSink = packet.streamId == AUDIO ? Audio() : Video();
        std::size_t& index = packet.streamId == AUDIO ? audio : video;
        // The sink must have grown by exactly one after each packet, which catches lost, doubled
        // and held back payloads. The int cast prints the tag as a number instead of a character.
        ASSERT_EQ(pSink->m_deliveries.size(), index + 1) << int(tag);
        const RecordedDelivery& d = pSink->m_deliveries[index++];
        EXPECT_EQ(d.data, payload) << int(tag);
        EXPECT_EQ(d.rtTime, packet.rtTime) << int(tag);
        EXPECT_EQ(d.bTimeValid, packet.bTimeValid) << int(tag);
    }
}

// PTS values have 33 bits and wrap at 8589934592. After 8589934000 a PTS of 200 is therefore 792
// ticks on, which is 88000 units. The boundary cases fix the rule: a step back of more than
// 0x4000000 ticks is a wrap, and a step forward of 0x4000000 or more is a late packet from before
// a wrap. Steps are measured from an earlier packet and not from the base, so two steps just under
// the window may add up to more than it. A late packet does not move that reference: 900000001
// still gives 111.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemStreamTiming,
    testing::Values(
        // The video's base is replaced, not kept, when the first audio has no PTS.
        TimingCase{"FirstAudioWithoutPtsMakesTheBaseZero",
                   {{VIDEO, 900000, 0, TRUE},
                    {AUDIO, {}, 0, FALSE},
                    {AUDIO, 90000, 10000000, TRUE},
                    {VIDEO, 99000, 11000000, TRUE}}},
        TimingCase{"VideoIsTimedAgainstTheAudioBaseWithoutOffset",
                   {{AUDIO, 90000, 0, TRUE},
                    {VIDEO, 99000, 1000000, TRUE},
                    {VIDEO, 102000, 1333333, TRUE},
                    {VIDEO, 81000, -1000000, TRUE}}},
        TimingCase{"VideoBeforeAnyPtsIsDeliveredUntimed",
                   {{VIDEO, {}, 0, FALSE},
                    {AUDIO, 90000, 0, TRUE},
                    {VIDEO, {}, 0, FALSE},
                    {VIDEO, 93000, 333333, TRUE}}},
        TimingCase{"VideoOnlyStreamIsTimedFromItsFirstPts",
                   {{VIDEO, 900000, 0, TRUE},
                    {VIDEO, 903003, 333666, TRUE},
                    {VIDEO, 906006, 667333, TRUE},
                    {VIDEO, 1800000, 0, TRUE, true},
                    {VIDEO, 1803003, 333666, TRUE}}},
        TimingCase{"AudioStartingAfterVideoTakesOverTheBase",
                   {{VIDEO, 900000, 0, TRUE}, {AUDIO, 1800000, 0, TRUE}, {VIDEO, 1809000, 1000000, TRUE}}},
        TimingCase{"RestartTakesTheNextAudioPtsAsBase",
                   {{AUDIO, 90000, 0, TRUE},
                    {VIDEO, 90000, 0, TRUE},
                    {AUDIO, 450000, 0, TRUE, true},
                    {VIDEO, 459000, 1000000, TRUE}}},
        TimingCase{"PtsWrapIsUnwrappedAndLatePacketsKeepTheirSide",
                   {{AUDIO, 8589934000, 0, TRUE},
                    {AUDIO, 8589934500, 55555, TRUE},
                    {AUDIO, 200, 88000, TRUE},
                    {AUDIO, 8589934550, 61111, TRUE},
                    {AUDIO, 300, 99111, TRUE}}},
        // A wrap counted before a restart is not carried past it, on either side.
        TimingCase{"RestartForgetsTheAudioWrapCount",
                   {{AUDIO, 8589934000, 0, TRUE},
                    {AUDIO, 200, 88000, TRUE},
                    {AUDIO, 450000, 0, TRUE, true},
                    {AUDIO, 459000, 1000000, TRUE}}},
        TimingCase{"RestartForgetsTheVideoWrapCount",
                   {{VIDEO, 8589934000, 0, TRUE},
                    {VIDEO, 200, 88000, TRUE},
                    {VIDEO, 1800000, 0, TRUE, true},
                    {VIDEO, 1809000, 1000000, TRUE}}},
        // 0x4000000 ticks are 7456540444 units; the wrap window is that wide each way.
        TimingCase{"BackByTheWindowIsNoWrap",
                   {{AUDIO, 900000000, 0, TRUE}, {AUDIO, 900000000 - 0x4000000, -7456540444, TRUE}}},
        TimingCase{"BackByMoreThanTheWindowIsAWrap",
                   {{AUDIO, 900000000, 0, TRUE},
                    {AUDIO, 900000000 - 0x4000000 - 1, (8589934592 - 0x4000000 - 1) * 1000 / 9, TRUE}}},
        TimingCase{"ForwardByLessThanTheWindowMovesOn",
                   {{AUDIO, 900000000, 0, TRUE},
                    {AUDIO, 900000000 + 0x4000000 - 1, 7456540333, TRUE},
                    {AUDIO, 900000000 + 2 * 0x4000000 - 2, 14913080666, TRUE}}},
        TimingCase{"ForwardByTheWindowIsBeforeAWrap",
                   {{AUDIO, 900000000, 0, TRUE},
                    {AUDIO, 900000000 + 0x4000000, (0x4000000 - 8589934592) * 1000 / 9, TRUE},
                    {AUDIO, 900000001, 111, TRUE}}}),
    [](const testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

TEST_F(SystemStreamParserTest, PacketSplitAcrossBlocksIsDeliveredOnce)
{
    ProbeAudioAndVideo();
    const Bytes packet = SystemPacket(AUDIO, Bytes(300, 0x5A), Fields().Pts(90000));
    // The five bytes in front contain a start code, 00 00 01 B3, that opens no packet, so they
    // have to be skipped. The end code behind the packet checks where parsing stops.
    const Bytes stream = Concat({{0x00, 0x00, 0x01, 0xB3, 0x47}, packet, {0x00, 0x00, 0x01, 0xB9}});

    LONG lConsumed = -1;
    // 200 bytes cut the packet inside its 300-byte payload.
    ASSERT_EQ(m_parser.Parse(stream.data(), 200, &lConsumed), S_OK);
    EXPECT_EQ(lConsumed, 5);  // up to the packet that is not complete yet
    EXPECT_TRUE(Audio()->m_deliveries.empty());

    // The caller has to offer the unconsumed bytes again, so the second block begins at the
    // packet's own start code.
    const Bytes rest(stream.begin() + lConsumed, stream.end());
    ASSERT_EQ(m_parser.Parse(rest.data(), static_cast<LONG>(rest.size()), &lConsumed), S_OK);
    EXPECT_EQ(lConsumed, static_cast<LONG>(packet.size()));  // the end code stays
    ASSERT_EQ(Audio()->m_deliveries.size(), 1u);
    EXPECT_EQ(Audio()->m_deliveries[0].data, Bytes(300, 0x5A));

    // A packet ending exactly at the end of the data needs nothing after it.
    ASSERT_EQ(m_parser.ParseAtEnd(packet.data(), static_cast<LONG>(packet.size()), &lConsumed), S_OK);
    EXPECT_EQ(lConsumed, static_cast<LONG>(packet.size()));
    EXPECT_EQ(Audio()->m_deliveries.size(), 2u);
}

struct ChunkCase {
    const char* name;
    // In KiB; left empty, the registry value is not written at all.
    std::optional<DWORD> kib;
    // Registry type the value is stored with; a type other than REG_DWORD also changes the length
    // of the data.
    DWORD dwType;
    DWORD cbExpected;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class SystemProbeChunk : public SystemStreamParserTest, public testing::WithParamInterface<ChunkCase> {};

TEST_P(SystemProbeChunk, ComesFromTheRegistryWithinTheSaneRange)
{
    const ChunkCase& c = GetParam();
    if (c.kib) {
        const DWORD v = *c.kib;
        // Lowest byte first, the way a REG_DWORD is stored.
        Bytes data = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                      static_cast<BYTE>(v >> 24)};
        // The number stays 64 and only the length grows to 8 bytes, so falling back to 4096 must
        // come from the length.
        if (c.dwType == REG_QWORD)
            data.resize(8, 0);
        m_registry.SetSplitterValue("InitParseData_1", c.dwType, data);
    }
    EXPECT_EQ(CSystemStreamParser::ProbeChunkSize(), c.cbExpected);

    // The first probe read has that size when the source is longer.
    if (c.cbExpected <= 65536) {
        // The result is ignored on purpose: with no audio and no PTS the probe cannot succeed, and
        // only its first read matters.
        Probe(CSystemStreamBuilder().Packet(VIDEO, VideoPayload()).PadTo(70000).bytes());
        ASSERT_FALSE(m_source->m_reads.empty());
        EXPECT_EQ(static_cast<DWORD>(m_source->m_reads[0]), c.cbExpected);
    }
}

// The accepted range is 1 to 16384 KiB, and values outside it give the default of 4096 bytes.
// 0x400000 KiB is 4 GiB, which becomes 0 when multiplied by 1024 in 32 bits and so must not end up
// as a chunk size.
INSTANTIATE_TEST_SUITE_P(Values, SystemProbeChunk,
                         testing::Values(ChunkCase{"Absent", {}, REG_DWORD, 4096},
                                         ChunkCase{"SixtyFourKiB", 64, REG_DWORD, 65536},
                                         ChunkCase{"OneKiB", 1, REG_DWORD, 1024},
                                         ChunkCase{"SixteenMiB", 16384, REG_DWORD, 16 * 1024 * 1024},
                                         ChunkCase{"Zero", 0, REG_DWORD, 4096},
                                         ChunkCase{"AboveSixteenMiB", 16385, REG_DWORD, 4096},
                                         ChunkCase{"FourGiBWrapsToZero", 0x400000, REG_DWORD, 4096},
                                         ChunkCase{"Huge", 0xFFFFFFFF, REG_DWORD, 4096},
                                         ChunkCase{"LongerThanFourBytesIsNotRead", 64, REG_QWORD, 4096}),
                         [](const testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

TEST_F(SystemStreamParserTest, RealSystemStreamProbesAndSplitsLikeTheReference)
{
    const Bytes stream = ReadSample("mpeg1_sys.mpg");
    ASSERT_EQ(stream.size(), 673792u);
    ASSERT_EQ(Probe(stream), S_OK);
    EXPECT_EQ(m_source->m_reads, std::vector<LONG>{4096});

    ASSERT_NE(Video(), nullptr);
    ASSERT_EQ(Video()->m_types.size(), 1u);
    const CMediaType& video = Video()->m_types[0];
    EXPECT_EQ(*video.Type(), MEDIATYPE_Video);
    EXPECT_EQ(*video.Subtype(), MEDIASUBTYPE_MPEG1Packet);
    EXPECT_EQ(*video.FormatType(), FORMAT_MPEGVideo);
    ASSERT_GE(video.FormatLength(), sizeof(VIDEOINFOHEADER));
    VIDEOINFOHEADER vi;
    std::memcpy(&vi, video.Format(), sizeof(vi));
    EXPECT_EQ(vi.bmiHeader.biWidth, 352);
    EXPECT_EQ(vi.bmiHeader.biHeight, 240);
    EXPECT_EQ(vi.AvgTimePerFrame, 333667);

    ASSERT_NE(Audio(), nullptr);
    ASSERT_EQ(Audio()->m_types.size(), 1u);
    const CMediaType& audio = Audio()->m_types[0];
    EXPECT_EQ(*audio.Subtype(), MEDIASUBTYPE_MPEG1Payload);
    ASSERT_EQ(audio.FormatLength(), sizeof(MPEG1WAVEFORMAT));
    MPEG1WAVEFORMAT wf;
    std::memcpy(&wf, audio.Format(), sizeof(wf));
    EXPECT_EQ(wf.wfx.nSamplesPerSec, 44100u);
    EXPECT_EQ(wf.wfx.nChannels, 2);
    EXPECT_EQ(wf.fwHeadLayer, ACM_MPEG_LAYER2);
    EXPECT_EQ(wf.dwHeadBitrate, 224000u);

    FeedLikeFilter(m_parser, stream);
    const Bytes videoBytes = Video()->Concatenated();
    const Bytes audioBytes = Audio()->Concatenated();
    EXPECT_EQ(videoBytes.size(), 442611u);
    EXPECT_EQ(audioBytes.size(), 224548u);
    EXPECT_EQ(CMd5::Of(videoBytes.data(), videoBytes.size()).substr(0, 12), "37c2017c50c1");
    EXPECT_EQ(CMd5::Of(audioBytes.data(), audioBytes.size()).substr(0, 12), "57c7d7bc0cdc");
    EXPECT_EQ(m_callback.Sink(L"AC3"), nullptr);

    // Times start at 0 on the first audio packet and never run backwards by more
    // than a reordered frame.
    EXPECT_EQ(Audio()->m_deliveries.front().rtTime, 0);
    EXPECT_TRUE(Audio()->m_deliveries.front().bTimeValid);
    REFERENCE_TIME rtLast = -1;
    for (const RecordedDelivery& d : Audio()->m_deliveries)
        if (d.bTimeValid) {
            EXPECT_GT(d.rtTime, rtLast);
            rtLast = d.rtTime;
        }
}

// A sample system stream, or its end from byte cbCut on (a file cut with tail
// or dd), and what its pins must be: each stream's subtype and the bytes FFmpeg
// extracts from it (`ffmpeg -i CUT -map 0:v -c copy -copyinkf -f data`). No
// audio subtype: the audio is not checked.
struct SampleCut {
    const char* file;
    std::size_t cbCut;
    GUID videoSubtype;
    LONG lWidth;
    LONG lHeight;
    std::size_t cbVideo;
    const char* videoMd5;
    GUID audioSubtype;
    std::size_t cbAudio;
    const char* audioMd5;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const SampleCut& c, std::ostream* os) { *os << c.file << " from byte " << c.cbCut; }

class SystemStreamSampleCut : public SystemStreamParserTest, public testing::WithParamInterface<SampleCut> {};

TEST_P(SystemStreamSampleCut, EveryStreamGetsItsPinAndFfmpegsBytes)
{
    const SampleCut& c = GetParam();
    const Bytes whole = ReadSample(c.file);
    ASSERT_GT(whole.size(), c.cbCut);
    const Bytes stream(whole.begin() + static_cast<std::ptrdiff_t>(c.cbCut), whole.end());
    ASSERT_TRUE(SUCCEEDED(Probe(stream)));  // S_FALSE: the probe read to the end of the source

    ASSERT_NE(Video(), nullptr);
    ASSERT_EQ(Video()->m_types.size(), 1u);
    const CMediaType& video = Video()->m_types[0];
    EXPECT_EQ(*video.Type(), MEDIATYPE_Video);
    EXPECT_EQ(*video.Subtype(), c.videoSubtype);
    EXPECT_EQ(PictureHeader(video).biWidth, c.lWidth);
    EXPECT_EQ(PictureHeader(video).biHeight, c.lHeight);
    if (c.audioSubtype != GUID_NULL) {
        ASSERT_NE(Audio(), nullptr);
        ASSERT_EQ(Audio()->m_types.size(), 1u);
        EXPECT_EQ(*Audio()->m_types[0].Subtype(), c.audioSubtype);
    }

    FeedLikeFilter(m_parser, stream);
    const Bytes videoBytes = Video()->Concatenated();
    EXPECT_EQ(videoBytes.size(), c.cbVideo);
    EXPECT_EQ(CMd5::Of(videoBytes.data(), videoBytes.size()).substr(0, 12), c.videoMd5);
    if (c.audioMd5) {
        ASSERT_NE(Audio(), nullptr);
        const Bytes audioBytes = Audio()->Concatenated();
        EXPECT_EQ(audioBytes.size(), c.cbAudio);
        EXPECT_EQ(CMd5::Of(audioBytes.data(), audioBytes.size()).substr(0, 12), c.audioMd5);
    }
}

// The H.264, HEVC and AAC samples are 176x144, 25 fps, 2 s, with 64 kbit/s MP2
// at 48 kHz: FFmpeg's MPEG-1 system streams from its test source (`ffmpeg -f
// lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000
// -t 2 -pix_fmt yuv420p -c:v libx264 (or libx265) -preset veryfast -b:v 80k -g 25
// -c:a mp2 -b:a 64k -ac 1 -f mpeg`, H.264 on 0xE2, HEVC on 0xE0), and the
// H.264 one with AAC in ADTS frames in place of the MP2 (FFmpeg writes no AAC
// there; scripts/mux_adts_system_stream.py). FFmpeg reads that AAC as MP2 and
// extracts nothing: its bytes are those of the ADTS file muxed in.
INSTANTIATE_TEST_SUITE_P(
    Samples, SystemStreamSampleCut,
    testing::Values(
        SampleCut{"h264_mp2_sys.mpg", 0, MEDIASUBTYPE_H264, 176, 144, 10800, "6f19fa05a88d",
                  MEDIASUBTYPE_MPEG1Payload, 16128, "505369e17f92"},
        SampleCut{"hevc_mp2_sys.mpg", 0, MEDIASUBTYPE_HEVC, 176, 144, 11705, "8ca1f8754083",
                  MEDIASUBTYPE_MPEG1Payload, 16128, "505369e17f92"},
        SampleCut{"h264_aac_sys.mpg", 0, MEDIASUBTYPE_H264, 176, 144, 10800, "6f19fa05a88d",
                  MEDIASUBTYPE_MPEG_ADTS_AAC, 12869, "7f40cf697486"},
        // Past the first IDR picture: the second one's parameter sets lie inside
        // a packet's payload.
        SampleCut{"h264_mp2_sys.mpg", 5000, MEDIASUBTYPE_H264, 176, 144, 6766, "773262cd55f3", GUID_NULL, 0, nullptr},
        SampleCut{"hevc_mp2_sys.mpg", 5000, MEDIASUBTYPE_HEVC, 176, 144, 7671, "41b2f3015ab2", GUID_NULL, 0, nullptr}),
    [](const testing::TestParamInfo<SampleCut>& info) {
        std::string name = info.param.file;
        return name.substr(0, name.find('.')) + "_from_" + std::to_string(info.param.cbCut);
    });

// mpeg1_sys.mpg cut at pack boundaries (2048, 22528) and at arbitrary bytes: the
// video pin from the first sequence header, wherever it lies, with the whole
// file's type.
INSTANTIATE_TEST_SUITE_P(
    Mpeg1Cuts, SystemStreamSampleCut,
    testing::Values(
        SampleCut{"mpeg1_sys.mpg", 2048, MEDIASUBTYPE_MPEG1Packet, 352, 240, 440609, "7babf30b7781", GUID_NULL,
                  224548, "57c7d7bc0cdc"},
        SampleCut{"mpeg1_sys.mpg", 4999, MEDIASUBTYPE_MPEG1Packet, 352, 240, 438568, "015d67dff3e9", GUID_NULL,
                  222511, "f6ab183909fe"},
        // The cut packet ends with 00 00 01, the first bytes of a slice start code
        // whose last byte is in the next video packet. FFmpeg reads them and the
        // next packet's first zero as a start code, misses that packet's start
        // code and extracts 2041 bytes less (428372, 9adee925f980); GStreamer's
        // mpegpsdemux gives these bytes.
        SampleCut{"mpeg1_sys.mpg", 12345, MEDIASUBTYPE_MPEG1Packet, 352, 240, 430413, "a945f13f5649", GUID_NULL,
                  222511, "f6ab183909fe"},
        SampleCut{"mpeg1_sys.mpg", 22528, MEDIASUBTYPE_MPEG1Packet, 352, 240, 424308, "af02d5c9d898", GUID_NULL,
                  220474, "a19357bb5bdf"},
        SampleCut{"mpeg1_sys.mpg", 73249, MEDIASUBTYPE_MPEG1Packet, 352, 240, 379577, "3532df1734a7", GUID_NULL,
                  214375, "90b458855e79"},
        SampleCut{"mpeg1_sys.mpg", 99999, MEDIASUBTYPE_MPEG1Packet, 352, 240, 361292, "a90b5ba10409", GUID_NULL,
                  206263, "40fe473f239c"},
        SampleCut{"mpeg1_sys.mpg", 333332, MEDIASUBTYPE_MPEG1Packet, 352, 240, 206974, "2f363d91270b", GUID_NULL,
                  129169, "91b7e07820fc"},
        SampleCut{"mpeg1_sys.mpg", 600001, MEDIASUBTYPE_MPEG1Packet, 352, 240, 32321, "2e3b8a921242", GUID_NULL,
                  39889, "c4912c82baaf"}),
    [](const testing::TestParamInfo<SampleCut>& info) { return "from_" + std::to_string(info.param.cbCut); });

// A private stream 1 packet of a DVD-style AC-3 sub-stream: sub-stream id, one
// frame counted, first access unit at 1, then the frames.
Bytes Ac3SubStreamPayload(BYTE bSubStreamId, const Bytes& frames)
{
    return Concat({{bSubStreamId, 0x01, 0x00, 0x01}, frames});
}

// count 128-byte AC-3 sync frames (48 kHz, 32 kbit/s, 2/0), each confirming the
// one before.
Bytes Ac3Frames(std::size_t count, BYTE fill)
{
    Bytes frames;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes frame = {0x0B, 0x77, 0x00, 0x00, 0x00, 0x40, 0x40};
        frame.resize(128, fill);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}

constexpr BYTE PRIVATE_1 = 0xBD;

TEST_F(SystemStreamParserTest, PrivateStream1DeliversOnlyItsFirstAc3SubStreamWithoutTheSubStreamHeader)
{
    const Bytes frames = Ac3Frames(2, 0x11);
    const Bytes stream = CSystemStreamBuilder()
                             .Pack()
                             .Packet(VIDEO, VideoPayload(), Fields().Std().Pts(9000).Dts(6000))
                             .Packet(PRIVATE_1, {0xA0, 0x01, 0x00, 0x01, 0x0C, 0x00, 0x80}, Fields().Pts(8000))
                             .Packet(PRIVATE_1, Ac3SubStreamPayload(0x80, frames), Fields().Pts(7200))
                             .Packet(PRIVATE_1, Ac3SubStreamPayload(0x81, Ac3Frames(2, 0x22)), Fields().Pts(7200))
                             .PadTo(8192)
                             .bytes();
    ASSERT_TRUE(SUCCEEDED(Probe(stream)));  // S_FALSE: no "Audio" pin, so the probe read to the end
    EXPECT_EQ(Requests(L"AC3"), 1u);
    EXPECT_EQ(Audio(), nullptr);
    CRecordingSink* pAc3 = m_callback.Sink(L"AC3");
    ASSERT_NE(pAc3, nullptr);
    ASSERT_EQ(pAc3->m_types.size(), 1u);
    const CMediaType& mt = pAc3->m_types[0];
    EXPECT_EQ(*mt.Subtype(), MEDIASUBTYPE_DOLBY_AC3);
    ASSERT_GE(mt.FormatLength(), sizeof(WAVEFORMATEX));
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, mt.Format(), sizeof(wfx));
    EXPECT_EQ(wfx.nSamplesPerSec, 48000u);
    EXPECT_EQ(wfx.nChannels, 2);

    // Without an "Audio" pin the AC-3 stream sets the base, as the audio would;
    // the video, met first, is timed from its own PTS until then.
    ParseAll(stream);
    ASSERT_EQ(pAc3->m_deliveries.size(), 1u);
    EXPECT_EQ(pAc3->m_deliveries[0].data, frames);
    EXPECT_EQ(pAc3->m_deliveries[0].rtTime, 0);
    EXPECT_TRUE(pAc3->m_deliveries[0].bTimeValid);
    ASSERT_EQ(Video()->m_deliveries.size(), 1u);
    EXPECT_EQ(Video()->m_deliveries[0].rtTime, 0);

    ParseAll(SystemPacket(VIDEO, {0x00, 0x00, 0x01, 0x00}, Fields().Pts(10800)));
    ASSERT_EQ(Video()->m_deliveries.size(), 2u);
    EXPECT_EQ(Video()->m_deliveries[1].rtTime, (10800 - 7200) * 1000 / 9);
}

TEST_F(SystemStreamParserTest, Ac3BesideMpegAudioFollowsTheAudioBase)
{
    const Bytes stream = CSystemStreamBuilder()
                             .Pack()
                             .Packet(VIDEO, VideoPayload(), Fields().Std().Pts(9000).Dts(6000))
                             .Packet(AUDIO, AudioPayload(), Fields().Std().Pts(9000))
                             .Packet(PRIVATE_1, Ac3SubStreamPayload(0x80, Ac3Frames(2, 0x11)), Fields().Pts(9000))
                             .PadTo(8192)
                             .bytes();
    ASSERT_EQ(Probe(stream), S_OK);
    ASSERT_NE(Audio(), nullptr);
    CRecordingSink* pAc3 = m_callback.Sink(L"AC3");
    ASSERT_NE(pAc3, nullptr);

    // An AC-3 packet before the first audio packet is timed from its own PTS,
    // as video would be; once the audio has started, from the audio's base.
    ParseAll(SystemPacket(PRIVATE_1, Ac3SubStreamPayload(0x80, {0x01}), Fields().Pts(18000)));
    ParseAll(SystemPacket(AUDIO, {0x02}, Fields().Pts(9000)));
    ParseAll(SystemPacket(PRIVATE_1, Ac3SubStreamPayload(0x80, {0x03}), Fields().Pts(12600)));
    ParseAll(SystemPacket(PRIVATE_1, Ac3SubStreamPayload(0x80, {0x04})));
    ASSERT_EQ(pAc3->m_deliveries.size(), 3u);
    EXPECT_EQ(pAc3->m_deliveries[0].data, Bytes{0x01});
    EXPECT_EQ(pAc3->m_deliveries[0].rtTime, 0);
    ASSERT_EQ(Audio()->m_deliveries.size(), 1u);
    EXPECT_EQ(Audio()->m_deliveries[0].rtTime, 0);
    EXPECT_EQ(pAc3->m_deliveries[1].rtTime, 3600 * 1000 / 9);
    EXPECT_TRUE(pAc3->m_deliveries[1].bTimeValid);
    EXPECT_FALSE(pAc3->m_deliveries[2].bTimeValid);
}

// FFmpeg's MPEG-1 system streams with AC-3 on private stream 1, sub-stream 0x80
// (`ffmpeg -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i
// sine=f=440:sample_rate=48000 -t 1.5 -c:v mpeg1video -b:v 150k -c:a ac3 -b:a 96k
// -f mpeg`; the second with `-map 0:v -map 1:a -map 1:a -c:a:0 mp2 -b:a:0 96k
// -c:a:1 ac3`, its first AC-3 packet after the first 4 KiB), and the bytes FFmpeg
// extracts (`-map 0:a:N -c copy -f data`).
struct Ac3SampleCase {
    const char* file;
    const char* audioMd5;  // null: no MPEG audio stream
};

void PrintTo(const Ac3SampleCase& c, std::ostream* os) { *os << c.file; }

class SystemStreamAc3Sample : public SystemStreamParserTest, public testing::WithParamInterface<Ac3SampleCase> {};

TEST_P(SystemStreamAc3Sample, Ac3OnPrivateStream1GetsAnAc3PinWithFfmpegsBytes)
{
    const Ac3SampleCase& c = GetParam();
    const Bytes stream = ReadSample(c.file);
    ASSERT_FALSE(stream.empty());
    ASSERT_TRUE(SUCCEEDED(Probe(stream)));  // S_FALSE: the probe read to the end of the source
    ASSERT_NE(Video(), nullptr);
    CRecordingSink* pAc3 = m_callback.Sink(L"AC3");
    ASSERT_NE(pAc3, nullptr);
    ASSERT_EQ(pAc3->m_types.size(), 1u);
    const CMediaType& mt = pAc3->m_types[0];
    EXPECT_EQ(*mt.Type(), MEDIATYPE_Audio);
    EXPECT_EQ(*mt.Subtype(), MEDIASUBTYPE_DOLBY_AC3);
    ASSERT_GE(mt.FormatLength(), sizeof(WAVEFORMATEX));
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, mt.Format(), sizeof(wfx));
    EXPECT_EQ(wfx.nSamplesPerSec, 48000u);
    EXPECT_EQ(wfx.nChannels, 1);
    EXPECT_EQ(wfx.nAvgBytesPerSec, 96000u / 8);

    FeedLikeFilter(m_parser, stream);
    const Bytes ac3 = pAc3->Concatenated();
    EXPECT_EQ(ac3.size(), 18048u);
    EXPECT_EQ(CMd5::Of(ac3.data(), ac3.size()), "14b76080acecb05bc382af32b46da582");
    ASSERT_FALSE(pAc3->m_deliveries.empty());
    EXPECT_TRUE(pAc3->m_deliveries.front().bTimeValid);
    if (c.audioMd5) {
        ASSERT_NE(Audio(), nullptr);
        const Bytes audio = Audio()->Concatenated();
        EXPECT_EQ(CMd5::Of(audio.data(), audio.size()), c.audioMd5);
    } else {
        EXPECT_EQ(Audio(), nullptr);
        EXPECT_EQ(pAc3->m_deliveries.front().rtTime, 0);
    }
    REFERENCE_TIME rtLast = -1;
    for (const RecordedDelivery& d : pAc3->m_deliveries)
        if (d.bTimeValid) {
            EXPECT_GT(d.rtTime, rtLast);
            rtLast = d.rtTime;
        }
}

INSTANTIATE_TEST_SUITE_P(Samples, SystemStreamAc3Sample,
                         testing::Values(Ac3SampleCase{"mpeg1_ac3_sys.mpg", nullptr},
                                         Ac3SampleCase{"mpeg1_mp2_ac3_sys.mpg", "a740e12b93ca512dcb0b6ad5f953af08"}),
                         [](const testing::TestParamInfo<Ac3SampleCase>& info) {
                             return std::string(info.param.audioMd5 ? "Mp2AndAc3" : "Ac3Only");
                         });

// The sample test relies on these digests. The 43-byte text fits one block with its padding, while
// 64 bytes fill a block exactly and push the padding into a second one.
TEST(Md5, KnownDigests)
{
    EXPECT_EQ(CMd5::Of("", 0), "d41d8cd98f00b204e9800998ecf8427e");
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(CMd5::Of(fox.data(), fox.size()), "9e107d9d372bb6826bd81d3542a419d6");
    const std::string long64(64, 'a');
    EXPECT_EQ(CMd5::Of(long64.data(), long64.size()), "014842d480b571495a4a0363793f7367");
}

}  // namespace
