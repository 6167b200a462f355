// What the command shows of a stream, read from its first payload bytes: every
// codec with the facts its headers give, and inputs cut short or not what the
// stream id claims, which give the facts that are known and never a wrong one.
#include "analysis/StreamFacts.h"
#include "tools/StreamFactsJson.h"

#include <gtest/gtest.h>

#include "parser/NalStreams.h"
#include "parser/PesBuilder.h"

namespace {

struct FactsCase {
    const char* name;
    BYTE bStreamId;
    BYTE bSubStreamId;
    BYTE bMapStreamType;
    Bytes payload;
    const char* expected;  // StreamFactsJson, as the command prints it
};

void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.name; }

Bytes Cut(Bytes b, std::size_t n)
{
    b.resize(n);
    return b;
}

Bytes WithByte(Bytes b, std::size_t at, BYTE v)
{
    b[at] = v;
    return b;
}

const Bytes kGarbage = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};

// MPEG-2 video cut mid-picture: the rest of one slice, then slices 0x07 and
// 0x08, which read as an SPS and a PPS header would in H.264 (also 0x27 and
// 0x28 of a taller picture, with nal_ref_idc 1).
const Bytes kMpeg2Slices = {0x3C, 0x5A, 0x00, 0x00, 0x01, 0x07, 0x4D, 0x40, 0x1E, 0x11, 0x00, 0x00, 0x01, 0x08,
                            0x9A, 0xBC, 0x00, 0x00, 0x01, 0x27, 0x64, 0x00, 0x1E, 0xAC, 0x00, 0x00, 0x01, 0x28,
                            0xEE, 0x3C, 0x80, 0x00, 0x00, 0x01, 0x29, 0x12, 0x34, 0x56};

Bytes Concat(const Bytes& a, const Bytes& b)
{
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// ISO/IEC 14496-2: visual_object_sequence (simple profile), visual_object,
// video_object, video_object_layer, then a group_of_vop (00 00 01 B3, which
// MPEG-1/2 would take for a sequence header) and a VOP.
const Bytes kMpeg4Headers = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x09, 0x00, 0x00, 0x01,
                             0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0x84, 0x5D, 0x4C, 0x28, 0x58, 0x21, 0x20,
                             0x8F, 0x00, 0x00, 0x01, 0xB3, 0x00, 0x10, 0x07, 0x00, 0x00, 0x01, 0xB6, 0x10,
                             0x60, 0x51, 0x82, 0x3D, 0xB3, 0x7F};
// The same stream cut after its headers: group_of_vop and VOPs only.
const Bytes kMpeg4Cut = {0x00, 0x00, 0x01, 0xB3, 0x00, 0x10, 0x07, 0x00, 0x00, 0x01, 0xB6, 0x10, 0x60,
                         0x51, 0x82, 0x3D, 0xB3, 0x7F, 0x00, 0x00, 0x01, 0xB6, 0x50, 0x22, 0x11};

const FactsCase kCases[] = {
    {"Mpeg2Video", 0xE0, 0, 0, es::Mpeg2SequenceStart(),
     R"({"codec":"mpeg2video","kind":"video","profile":"Main","level":8,"level_name":"Main","width":720,"height":480,"frame_rate":"30000/1001"})"},
    {"Mpeg1Video", 0xE0, 0, 0, es::Mpeg1SequenceStart(),
     R"({"codec":"mpeg1video","kind":"video","width":352,"height":240,"frame_rate":"30000/1001"})"},
    {"MpegAudio", 0xC0, 0, 0, es::MpegAudioFrame(),
     R"({"codec":"mp2","kind":"audio","sample_rate":48000,"channels":2,"channel_layout":"stereo","bit_rate":128000})"},
    {"Ac3", 0xBD, 0x80, 0, es::Ac3Frame(),
     R"({"codec":"ac3","kind":"audio","sample_rate":48000,"channels":1,"channel_layout":"mono","bit_rate":192000})"},
    {"DvdLpcm", 0xBD, 0xA0, 0, es::LpcmFrame(),
     R"({"codec":"pcm_dvd","kind":"audio","sample_rate":48000,"channels":1,"channel_layout":"mono","bits_per_sample":16,"bit_rate":768000})"},
    {"Dts", 0xBD, 0x88, 0, es::DtsFrame(),
     R"({"codec":"dts","kind":"audio","sample_rate":48000,"channels":2,"channel_layout":"stereo","bit_rate":768000})"},
    {"Subpicture", 0xBD, 0x20, 0, es::SubpictureUnit(), R"({"codec":"dvd_subtitle","kind":"subtitle"})"},
    {"NavigationPacket", 0xBF, 0, 0, kGarbage, R"({"codec":"dvd_nav_packet","kind":"data"})"},
    {"AdtsAac", 0xC0, 0, 0x0F, nal::AdtsFrame(),
     R"({"codec":"aac","kind":"audio","profile":"LC","sample_rate":48000,"channels":1,"channel_layout":"mono"})"},
    // 640x368 coded, cropped to 640x360 by the SPS.
    {"H264ByItsMap", 0xE0, 0, 0x1B, nal::H264AccessUnit(),
     R"({"codec":"h264","kind":"video","profile":"High","level":30,"level_name":"3.0","width":640,"height":360,"frame_rate":"25/1"})"},
    {"H264ByItsPayload", 0xE2, 0, 0, nal::H264AccessUnit(),
     R"({"codec":"h264","kind":"video","profile":"High","level":30,"level_name":"3.0","width":640,"height":360,"frame_rate":"25/1"})"},
    {"HevcByItsMap", 0xE0, 0, 0x24, nal::HevcAccessUnit(),
     R"({"codec":"hevc","kind":"video","profile":"Main","level":60,"level_name":"2.0","width":320,"height":240,"frame_rate":"25/1"})"},
    {"HevcByItsPayload", 0xE0, 0, 0, nal::HevcAccessUnit(),
     R"({"codec":"hevc","kind":"video","profile":"Main","level":60,"level_name":"2.0","width":320,"height":240,"frame_rate":"25/1"})"},

    // A stream cut mid-GOP: the sequence header after other video data.
    {"Mpeg2VideoAfterSlices", 0xE0, 0, 0, Concat(kMpeg2Slices, es::Mpeg2SequenceStart()),
     R"({"codec":"mpeg2video","kind":"video","profile":"Main","level":8,"level_name":"Main","width":720,"height":480,"frame_rate":"30000/1001"})"},
    // Slice start codes are no NAL unit headers: slices alone are not H.264.
    {"Mpeg2SlicesAreNotH264", 0xE0, 0, 0, kMpeg2Slices, R"({"codec":"unknown","kind":"video"})"},
    // MPEG-4 part 2 is named as what it is, never MPEG-1 video for its group_of_vop.
    {"Mpeg4Part2", 0xE0, 0, 0, kMpeg4Headers, R"({"codec":"mpeg4","kind":"video"})"},
    {"Mpeg4Part2CutAfterItsHeaders", 0xE0, 0, 0, kMpeg4Cut, R"({"codec":"mpeg4","kind":"video"})"},
    {"Mpeg4Part2ByItsMap", 0xE0, 0, 0x10, kMpeg4Headers, R"({"codec":"mpeg4","kind":"video"})"},

    // Cut short or not what the id says: the known facts only.
    {"H264SpsCutShort", 0xE0, 0, 0x1B, Cut(nal::H264AccessUnit(), 20), R"({"codec":"h264","kind":"video"})"},
    {"H264UnknownProfile", 0xE0, 0, 0, WithByte(nal::H264AccessUnit(), 11, 0x00), R"({"codec":"h264","kind":"video"})"},
    {"HevcSpsCutShortWithItsMap", 0xE0, 0, 0x24, Cut(nal::HevcAccessUnit(), 40), R"({"codec":"hevc","kind":"video"})"},
    // Without a map, a VPS alone does not say HEVC, nor does it say MPEG video.
    {"HevcSpsCutShortWithoutAMap", 0xE0, 0, 0, Cut(nal::HevcAccessUnit(), 40), R"({"codec":"unknown","kind":"video"})"},
    // The extension that tells MPEG-2 from MPEG-1 is cut off: sizes, no version.
    {"Mpeg2ExtensionCutShort", 0xE0, 0, 0, Cut(es::Mpeg2SequenceStart(), 16),
     R"({"codec":"unknown","kind":"video","width":720,"height":480,"frame_rate":"30000/1001"})"},
    {"SequenceHeaderCutShort", 0xE0, 0, 0, Cut(es::Mpeg2SequenceStart(), 8), R"({"codec":"unknown","kind":"video"})"},
    {"VideoIdWithGarbage", 0xE0, 0, 0, kGarbage, R"({"codec":"unknown","kind":"video"})"},
    {"VideoIdEmpty", 0xE0, 0, 0, {}, R"({"codec":"unknown","kind":"video"})"},
    {"AudioIdWithGarbage", 0xC0, 0, 0, kGarbage, R"({"codec":"unknown","kind":"audio"})"},
    // Bit-rate index 15 is reserved: not a frame header.
    {"MpegAudioReservedBitRate", 0xC0, 0, 0, {0xFF, 0xFD, 0xF4, 0x04, 0x00, 0x00}, R"({"codec":"unknown","kind":"audio"})"},
    // The DVD sub-stream id names the codec; the header is not there to say more.
    {"Ac3SyncOnly", 0xBD, 0x80, 0, {0x0B, 0x77}, R"({"codec":"ac3","kind":"audio"})"},
    {"DtsCutShort", 0xBD, 0x88, 0, Cut(es::DtsFrame(), 6), R"({"codec":"dts","kind":"audio"})"},
    {"LpcmCutShort", 0xBD, 0xA0, 0, Cut(es::LpcmFrame(), 2), R"({"codec":"pcm_dvd","kind":"audio"})"},
    {"AdtsCutShort", 0xC0, 0, 0x0F, Cut(nal::AdtsFrame(), 3), R"({"codec":"aac","kind":"audio"})"},
    {"PrivateStream1UnknownSubStream", 0xBD, 0x70, 0, kGarbage, R"({"codec":"unknown","kind":"data"})"},
};

class StreamFactsRead : public ::testing::TestWithParam<FactsCase> {};

TEST_P(StreamFactsRead, GivesWhatTheHeadersSayAndNothingElse)
{
    const FactsCase& c = GetParam();
    const StreamFacts f =
        ReadStreamFacts(c.bStreamId, c.bSubStreamId, c.bMapStreamType, c.payload.data(), c.payload.size());
    EXPECT_EQ(StreamFactsJson(f).dump(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamFactsRead, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FactsCase>& info) { return info.param.name; });

// A video stream whose first payloads hold slices only shows its sequence
// header later on: the facts come from there, and H.264 is never named.
TEST(StreamFactsRead, VideoHeaderMetLaterGivesTheCodec)
{
    const Bytes later = Concat(es::Mpeg2SequenceStart(), kMpeg2Slices);
    EXPECT_EQ(StreamFactsSummary(ReadStreamFacts(0xE0, 0, 0, kMpeg2Slices.data(), kMpeg2Slices.size(), later.data(),
                                                 later.size())),
              "mpeg2video Main@Main, 720x480, 30000/1001 fps");
    const Bytes mpeg1 = es::Mpeg1SequenceStart();
    EXPECT_EQ(ReadStreamFacts(0xE0, 0, 0, kMpeg2Slices.data(), kMpeg2Slices.size(), mpeg1.data(), mpeg1.size()).codec,
              "mpeg1video");
    EXPECT_EQ(ReadStreamFacts(0xE0, 0, 0, kMpeg2Slices.data(), kMpeg2Slices.size(), kMpeg4Cut.data(), kMpeg4Cut.size())
                  .codec,
              "mpeg4");
    // The head's own header comes first; an H.264 head stays H.264.
    const Bytes au = nal::H264AccessUnit();
    EXPECT_EQ(ReadStreamFacts(0xE0, 0, 0, au.data(), au.size(), later.data(), later.size()).codec, "h264");
}

TEST(StreamFactsSummary, NamesProfileLevelSizeAndRate)
{
    const Bytes au = nal::HevcAccessUnit();
    EXPECT_EQ(StreamFactsSummary(ReadStreamFacts(0xE0, 0, 0x24, au.data(), au.size())),
              "hevc Main@2.0, 320x240, 25 fps");
}

}  // namespace
