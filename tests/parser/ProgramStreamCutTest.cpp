// Program streams that do not start at the start of their video: a later VOB
// of a title, a file cut with split or dd, a recording started mid-broadcast.
// The video stream is set up from its first sequence header wherever it lies,
// and every video packet is delivered, also the ones before that header's.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/parser/ProgramStreamFixtures.h"
#include "winapi/FormatBlocks.h"

namespace {

// The tail of a picture: slice start codes (0x01 to 0xAF, which H.264 would read
// as NAL unit headers) and their data.
Bytes SliceTail()
{
    return {0x12, 0x34, 0x00, 0x00, 0x01, 0x07, 0x55, 0x66, 0x77, 0x00, 0x00, 0x01, 0x08,
            0x9A, 0xBC, 0x00, 0x00, 0x01, 0x1E, 0x21, 0x43, 0x65, 0x87, 0xA9};
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        AppendBytes(all, part);
    return all;
}

Bytes ReadSample(const char* pszName)
{
    std::ifstream file(std::string(MPEGSPLIT_SAMPLES_DIR) + "/" + pszName, std::ios::binary);
    EXPECT_TRUE(file) << pszName;
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The MPEG2VIDEOINFO's picture size.
void ExpectMpeg2VideoOf(const CRecordingSink* pSink, LONG width, LONG height)
{
    ASSERT_FALSE(pSink->m_types.empty());
    const CMediaType& mt = pSink->m_types[0];
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MPEG2_VIDEO);
    ASSERT_GE(mt.cbFormat, sizeof(VIDEOINFOHEADER2));
    VIDEOINFOHEADER2 vih{};
    std::memcpy(&vih, mt.pbFormat, sizeof(vih));
    EXPECT_EQ(vih.bmiHeader.biWidth, width);
    EXPECT_EQ(vih.bmiHeader.biHeight, height);
}

struct CutCase {
    const char* name;
    std::vector<Bytes> videoPayloads;  // in stream order, each in its own pack beside an audio pack
    bool bFirstTimed;                  // whether the first video packets carry a PTS
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class VideoCutMidGop : public ::testing::TestWithParam<CutCase> {};

TEST_P(VideoCutMidGop, IsSetUpFromItsFirstSequenceHeaderAndDeliveredWhole)
{
    const CutCase& c = GetParam();
    PackBuilder stream;
    Bytes expected;
    for (std::size_t i = 0; stream.Size() < (1u << 20); ++i) {
        // After the listed payloads the stream goes on with pictures.
        const Bytes payload = i < c.videoPayloads.size() ? c.videoPayloads[i] : Concat({es::VideoPicture(), Bytes(900, 0x5A)});
        PesBuilder video(0xE0);
        if (c.bFirstTimed || i >= c.videoPayloads.size())
            video.Pts(90000 + 3600 * i);
        video.Payload(payload);
        stream.Pack().Add(video).PadPackTo().Pack().Add(PesBuilder(0xC0).Pts(90000 + 3600 * i).Payload(es::MpegAudioFrame()).Filler(600)).PadPackTo();
        AppendBytes(expected, payload);
    }
    const Bytes bytes = stream.Build();

    ScopedRegistry registry;
    CRecordingCallback callback;
    TestProgramStreamParser parser(&callback);
    CMemoryByteSource source(bytes);
    ASSERT_EQ(S_OK, parser.Probe(&source));
    const auto video = callback.Named(L"Video");
    ASSERT_EQ(1u, video.size());
    ExpectMpeg2VideoOf(video[0], 720, 480);
    parser.UpdateDeliveryModes();
    FeedLikeFilter(parser, bytes);
    EXPECT_EQ(expected, video[0]->Concatenated()) << "every video packet, the ones before the header's included";
    EXPECT_EQ(c.bFirstTimed, video[0]->m_deliveries.at(0).bTimeValid == TRUE);
}

INSTANTIATE_TEST_SUITE_P(
    ProgramStream, VideoCutMidGop,
    ::testing::Values(
        CutCase{"SequenceHeaderAtTheStart", {es::Mpeg2SequenceStart()}, true},
        CutCase{"SequenceHeaderAfterSlicesInThePacket", {Concat({SliceTail(), es::Mpeg2SequenceStart()})}, true},
        CutCase{"SequenceHeaderInALaterPacket",
                {SliceTail(), Concat({SliceTail(), SliceTail()}), es::VideoPicture(),
                 Concat({SliceTail(), es::Mpeg2SequenceStart()})},
                true},
        // Untimed slices first: they are delivered too, without a time.
        CutCase{"SequenceHeaderAfterUntimedPackets", {SliceTail(), SliceTail(), Concat({SliceTail(), es::Mpeg2SequenceStart()})}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A real DVD-style stream cut at pack boundaries and at arbitrary bytes: the
// video pin is there with the stream's own type, and the video bytes are those
// of the whole file's run from the first video packet after the cut on.
class SampleCut : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SampleCut, GivesTheVideoPinAndTheWholeFilesVideoFromTheCut)
{
    const Bytes whole = ReadSample("dvd_ac3_mp2.vob");
    ASSERT_GT(whole.size(), GetParam() + 300000);

    ScopedRegistry registry;
    // The whole file in one block, so that each delivery's place in it is known.
    CRecordingCallback wholeCallback;
    TestProgramStreamParser wholeParser(&wholeCallback);
    CMemoryByteSource wholeSource(whole);
    ASSERT_EQ(S_OK, wholeParser.Probe(&wholeSource));
    wholeParser.UpdateDeliveryModes();
    LONG lConsumed = 0;
    ASSERT_EQ(S_OK, wholeParser.ParseAtEnd(whole.data(), static_cast<LONG>(whole.size()), &lConsumed));
    Bytes expected;
    for (const RecordedDelivery& d : wholeCallback.Named(L"Video").at(0)->m_deliveries) {
        if (static_cast<std::size_t>(d.pData - whole.data()) >= GetParam())
            AppendBytes(expected, d.data);
    }

    const Bytes cut(whole.begin() + static_cast<std::ptrdiff_t>(GetParam()), whole.end());
    CRecordingCallback callback;
    TestProgramStreamParser parser(&callback);
    CMemoryByteSource source(cut);
    ASSERT_EQ(S_OK, parser.Probe(&source));
    const auto video = callback.Named(L"Video");
    ASSERT_EQ(1u, video.size());
    ExpectMpeg2VideoOf(video[0], 720, 480);
    EXPECT_EQ(video[0]->m_types.size(), wholeCallback.Named(L"Video")[0]->m_types.size());
    parser.UpdateDeliveryModes();
    FeedLikeFilter(parser, cut);
    const Bytes delivered = video[0]->Concatenated();
    EXPECT_EQ(expected.size(), delivered.size());
    EXPECT_TRUE(expected == delivered);
}

INSTANTIATE_TEST_SUITE_P(ProgramStream, SampleCut,
                         ::testing::Values(std::size_t{100 * 2048}, std::size_t{37 * 2048}, std::size_t{100 * 2048 + 777},
                                           std::size_t{51 * 2048 + 1}, std::size_t{200 * 2048 + 1999}));

}  // namespace
