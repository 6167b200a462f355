// Real program streams made with FFmpeg: the pins and types the probe finds, and
// the bytes each pin receives when the whole file is fed the way the filter feeds
// it, compared by MD5 with FFmpeg's own extraction.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "winapi/FormatBlocks.h"
#include "common/Md5.h"
#include "tests/parser/ProgramStreamFixtures.h"

namespace {

Bytes ReadSample(const char* pszName)
{
    std::ifstream file(std::string(MPEGSPLIT_SAMPLES_DIR) + "/" + pszName, std::ios::binary);
    EXPECT_TRUE(file) << pszName;
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string Md5Of(const Bytes& bytes)
{
    return CMd5::Of(bytes.data(), bytes.size());
}

struct ExpectedStream {
    const wchar_t* pin;
    std::size_t cbBytes;
    const char* md5Prefix;
    std::size_t index = 0;  // among the pins of that name, in creation order
};

struct SampleCase {
    const char* file;
    std::vector<std::wstring> pins;  // in the order the probe creates them
    std::vector<ExpectedStream> streams;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.file; }

class SampleStream : public ::testing::TestWithParam<SampleCase> {
protected:
    void ProbeAndParse(bool bWholePrivate2 = false)
    {
        m_stream = ReadSample(GetParam().file);
        ASSERT_FALSE(m_stream.empty());
        CMemoryByteSource source(m_stream);
        source.m_bComplete = TRUE;  // a file, not followed: a short sample ends the probe
        ASSERT_EQ(S_OK, m_parser.Probe(&source));
        if (bWholePrivate2) {
            for (CRecordingSink* pSink : m_callback.Named(L"Private_2"))
                pSink->m_connected = PesConnectionType();
        }
        // As the filter does when it starts to run.
        m_parser.UpdateDeliveryModes();
        FeedLikeFilter(m_parser, m_stream);
    }

    ScopedRegistry m_registry;
    CRecordingCallback m_callback;
    TestProgramStreamParser m_parser{&m_callback};
    Bytes m_stream;
};

TEST_P(SampleStream, ProbeFindsTheExpectedPins)
{
    m_stream = ReadSample(GetParam().file);
    CMemoryByteSource source(m_stream);
    source.m_bComplete = TRUE;
    ASSERT_EQ(S_OK, m_parser.Probe(&source));
    EXPECT_EQ(GetParam().pins, m_callback.Names());
    EXPECT_EQ(0, m_parser.m_cWaits);
    for (const auto& sink : m_callback.m_sinks) {
        // MPEG-2 video and MPEG audio offer their extra types; private stream 2
        // only whole packets; every other kind its type and the PES variant.
        const GUID& subtype = sink->m_types.at(0).subtype;
        const std::size_t expected = subtype == MEDIASUBTYPE_MPEG2_VIDEO     ? 3
                                     : subtype == MEDIASUBTYPE_MPEG1Payload ? 4
                                     : sink->m_name == L"Private_2"         ? 1
                                                                            : 2;
        EXPECT_EQ(expected, sink->m_types.size());
    }
}

TEST_P(SampleStream, EveryStreamIsDeliveredByteForByte)
{
    ProbeAndParse();
    for (const ExpectedStream& expected : GetParam().streams) {
        const CRecordingSink* pSink = m_callback.Sink(expected.pin, expected.index);
        ASSERT_NE(nullptr, pSink);
        const Bytes bytes = pSink->Concatenated();
        EXPECT_EQ(expected.cbBytes, bytes.size()) << GetParam().file;
        EXPECT_EQ(expected.md5Prefix, Md5Of(bytes).substr(0, 12)) << GetParam().file;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ProgramStream, SampleStream,
    ::testing::Values(SampleCase{"dvd_ac3_mp2.vob",
                                 {L"Video", L"AC3", L"Audio"},
                                 {{L"Video", 1048935, "92cd4fce529b"},
                                  {L"AC3", 240384, "4b23dc29b8a0"},
                                  {L"Audio", 240192, "a5803cfd4744"}}},
                      SampleCase{"dvd_target.vob",
                                 {L"Private_2", L"Video", L"AC3"},
                                 {{L"Video", 627546, "13d3b6694467"},
                                  {L"AC3", 336896, "8adef893475c"},
                                  // Payload mode; the two packets before the first
                                  // timestamp are delivered untimed.
                                  {L"Private_2", 19980, "5bcdb8c173ff"}}},
                      SampleCase{"wrap.vob",
                                 {L"Video", L"Audio"},
                                 {{L"Video", 1475265, "e6e59babee39"}, {L"Audio", 288000, "2b8a848ea690"}}},
                      // LPCM keeps its 3-byte frame header; DTS and LPCM drop the
                      // 4-byte sub-stream header, subpictures the sub-stream id.
                      SampleCase{"dvd_lpcm_dts.vob",
                                 {L"Video", L"LPCM", L"DTS"},
                                 {{L"Video", 624430, "5ed5dda9f083"},
                                  {L"LPCM", 480717, "c294584d91a9"},
                                  {L"DTS", 480256, "7ffd5d3da4f3"}}},
                      SampleCase{"dvd_spu.vob",
                                 {L"Video", L"AC3", L"Subpicture", L"Subpicture"},
                                 {{L"Video", 628727, "4a5d7671f903"},
                                  {L"AC3", 144384, "43420dd4b3f0"},
                                  {L"Subpicture", 152, "d91c6e9eef8b", 0},  // 0x21 comes first
                                  {L"Subpicture", 228, "9cb5b3b01ffb", 1}}},
                      // H.264 and AAC named by the program stream map. The first
                      // video packet (SPS and PPS) comes before any timestamp and
                      // is delivered untimed: FFmpeg's 550411 bytes.
                      SampleCase{"h264_aac_psm.mpg",
                                 {L"Video", L"Audio"},
                                 {{L"Video", 550411, "83cb1a18d707"}, {L"Audio", 97950, "59023756db09"}}},
                      // GStreamer's mpegpsmux from elementary streams without
                      // times: no video packet has a PTS, the first (sequence
                      // header and first GOP) comes before the first audio one.
                      // Every byte FFmpeg extracts, the source .m2v exactly.
                      SampleCase{"mpeg2_mp2_psmux.mpg",
                                 {L"Video", L"Audio"},
                                 {{L"Video", 40757, "e1f824edc5a4"}, {L"Audio", 8064, "ef0c2bbf5dd3"}}},
                      // FFmpeg's program streams without a map: H.264 on 0xE2,
                      // HEVC on 0xE0, known by their payloads alone.
                      SampleCase{"h264_nomap.mpg",
                                 {L"Video", L"Audio"},
                                 {{L"Video", 35913, "7a415801793b"}, {L"Audio", 384768, "2e043a01291c"}}},
                      SampleCase{"hevc_nomap.mpg",
                                 {L"Video", L"Audio"},
                                 {{L"Video", 23741, "51519133470d"}, {L"Audio", 384768, "2e043a01291c"}}},
                      // A dvdauthor title (NTSC, 352x240) whose spumux subtitles
                      // start 31 s in and whose AC-3 stream starts 25 s in (412 KiB,
                      // past the probe's early stop): both are found by the look
                      // further, and their bytes are FFmpeg's.
                      SampleCase{"dvd_late_sub.vob",
                                 {L"Private_2", L"Video", L"Audio", L"AC3", L"Subpicture"},
                                 {{L"Video", 422701, "d24e34abc117"},
                                  {L"Audio", 136032, "fe7a0812b3ee"},
                                  {L"AC3", 36096, "445d5adca44e"},
                                  {L"Subpicture", 1028, "775e40e7b48a"}}}),
    [](const auto& info) {
        std::string name = info.param.file;
        return name.substr(0, name.find('.'));
    });

class DvdTarget : public SampleStream {};

TEST_P(DvdTarget, PrivateStreamTwoConnectedAsPesGetsWholePackets)
{
    ProbeAndParse(true);
    const auto sinks = m_callback.Named(L"Private_2");
    ASSERT_EQ(1u, sinks.size());
    const Bytes bytes = sinks[0]->Concatenated();
    EXPECT_EQ(20100u, bytes.size());
    EXPECT_EQ("5fa473ddf5b0", Md5Of(bytes).substr(0, 12));
    for (const RecordedDelivery& d : sinks[0]->m_deliveries)
        ASSERT_TRUE(d.data.size() >= 6 && d.data[0] == 0 && d.data[1] == 0 && d.data[2] == 1 && d.data[3] == 0xBF);
}

INSTANTIATE_TEST_SUITE_P(ProgramStream, DvdTarget, ::testing::Values(SampleCase{"dvd_target.vob", {}, {}}));

TEST(SampleStreamTypes, DvdVideoAndAudioFormatsComeFromTheStreamHeaders)
{
    ScopedRegistry registry;
    CRecordingCallback callback;
    TestProgramStreamParser parser(&callback);
    CMemoryByteSource source(ReadSample("dvd_ac3_mp2.vob"));
    ASSERT_EQ(S_OK, parser.Probe(&source));

    const CMediaType& video = callback.Named(L"Video").at(0)->m_types.at(0);
    ASSERT_GE(video.cbFormat, MPEG2VIDEOINFO_HEADER_SIZE);
    const auto* pVideo = reinterpret_cast<const MPEG2VIDEOINFO*>(video.pbFormat);
    EXPECT_EQ(720, pVideo->hdr.bmiHeader.biWidth);
    EXPECT_EQ(480, pVideo->hdr.bmiHeader.biHeight);
    EXPECT_EQ(333667, pVideo->hdr.AvgTimePerFrame);

    const CMediaType& audio = callback.Named(L"Audio").at(0)->m_types.at(0);
    ASSERT_EQ(sizeof(MPEG1WAVEFORMAT), audio.cbFormat);
    MPEG1WAVEFORMAT wf;
    std::memcpy(&wf, audio.pbFormat, sizeof(wf));
    EXPECT_EQ(48000u, wf.wfx.nSamplesPerSec);
    EXPECT_EQ(1, wf.wfx.nChannels);
    EXPECT_EQ(ACM_MPEG_LAYER2, wf.fwHeadLayer);
    EXPECT_EQ(192000u, wf.dwHeadBitrate);

    const CMediaType& ac3 = callback.Named(L"AC3").at(0)->m_types.at(0);
    ASSERT_EQ(23u, ac3.cbFormat);
    EXPECT_EQ(1, ac3.pbFormat[18]);
}

TEST(SampleStreamTypes, DvdLpcmAndDtsFormatsComeFromTheirFrameHeaders)
{
    ScopedRegistry registry;
    CRecordingCallback callback;
    TestProgramStreamParser parser(&callback);
    CMemoryByteSource source(ReadSample("dvd_lpcm_dts.vob"));
    ASSERT_EQ(S_OK, parser.Probe(&source));

    WAVEFORMATEX lpcm;
    const CMediaType& lpcmType = callback.Named(L"LPCM").at(0)->m_types.at(0);
    ASSERT_EQ(sizeof(lpcm), lpcmType.cbFormat);
    std::memcpy(&lpcm, lpcmType.pbFormat, sizeof(lpcm));
    EXPECT_EQ(48000u, lpcm.nSamplesPerSec);
    EXPECT_EQ(1, lpcm.nChannels);
    EXPECT_EQ(16, lpcm.wBitsPerSample);

    WAVEFORMATEX dts;
    const CMediaType& dtsType = callback.Named(L"DTS").at(0)->m_types.at(0);
    ASSERT_EQ(sizeof(dts), dtsType.cbFormat);
    std::memcpy(&dts, dtsType.pbFormat, sizeof(dts));
    EXPECT_EQ(48000u, dts.nSamplesPerSec);
    EXPECT_EQ(2, dts.nChannels);
    EXPECT_EQ(768000u / 8, dts.nAvgBytesPerSec);
}

TEST(SampleStreamTypes, H264AndAacFormatsComeFromTheSpsAndTheAdtsHeader)
{
    ScopedRegistry registry;
    CRecordingCallback callback;
    TestProgramStreamParser parser(&callback);
    CMemoryByteSource source(ReadSample("h264_aac_psm.mpg"));
    ASSERT_EQ(S_OK, parser.Probe(&source));

    const CMediaType& video = callback.Named(L"Video").at(0)->m_types.at(0);
    EXPECT_EQ(MEDIASUBTYPE_H264, video.subtype);
    ASSERT_GT(video.cbFormat, MPEG2VIDEOINFO_HEADER_SIZE);
    MPEG2VIDEOINFO vi;
    std::memcpy(&vi, video.pbFormat, MPEG2VIDEOINFO_HEADER_SIZE);
    EXPECT_EQ(640, vi.hdr.bmiHeader.biWidth);
    EXPECT_EQ(360, vi.hdr.bmiHeader.biHeight);
    EXPECT_EQ(400000, vi.hdr.AvgTimePerFrame);
    EXPECT_EQ(100u, vi.dwProfile);
    EXPECT_EQ(video.cbFormat - MPEG2VIDEOINFO_HEADER_SIZE, vi.cbSequenceHeader);

    WAVEFORMATEX aac;
    const CMediaType& audio = callback.Named(L"Audio").at(0)->m_types.at(0);
    EXPECT_EQ(MEDIASUBTYPE_MPEG_ADTS_AAC, audio.subtype);
    ASSERT_EQ(sizeof(aac), audio.cbFormat);
    std::memcpy(&aac, audio.pbFormat, sizeof(aac));
    EXPECT_EQ(48000u, aac.nSamplesPerSec);
    EXPECT_EQ(1, aac.nChannels);
}

TEST(SampleStreamTypes, WithExtendedStreamsOffDvdLpcmAndDtsGetNoPins)
{
    ScopedRegistry registry;
    registry.SetSplitterValue("ExtendedStreams", 0);
    CRecordingCallback callback;
    TestProgramStreamParser parser(&callback);
    CMemoryByteSource source(ReadSample("dvd_lpcm_dts.vob"));
    ASSERT_EQ(S_OK, parser.Probe(&source));
    EXPECT_EQ((std::vector<std::wstring>{L"Video"}), callback.Names());
}

}  // namespace

namespace {

// wrap.vob's 33-bit PTS wraps about 6.7 s in: the stream times run on through it.
TEST(SampleStreamTimes, TimesRunOnAcrossThePtsWrap)
{
    ScopedRegistry registry;
    CRecordingCallback callback;
    TestProgramStreamParser parser(&callback);
    const Bytes stream = ReadSample("wrap.vob");
    CMemoryByteSource source(stream);
    ASSERT_EQ(S_OK, parser.Probe(&source));
    FeedLikeFilter(parser, stream);
    for (const auto& sink : callback.m_sinks) {
        REFERENCE_TIME rtLast = 0;
        int cTimed = 0;
        for (const RecordedDelivery& d : sink->m_deliveries) {
            if (!d.bTimeValid)
                continue;
            ++cTimed;
            EXPECT_GE(d.rtTime, 0);
            EXPECT_LT(d.rtTime, 13 * UNITS);  // a 12-second stream
            // Audio times only grow; video times are in presentation order, which
            // runs back by a few frames at most.
            EXPECT_GT(d.rtTime, rtLast - UNITS / 5);
            rtLast = std::max(rtLast, d.rtTime);
        }
        EXPECT_GT(cTimed, 100);
        EXPECT_GT(rtLast, 11 * UNITS);
    }
}

}  // namespace
