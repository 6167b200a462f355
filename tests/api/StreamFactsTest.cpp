// What the library says of a stream from the media types its pin offers (when
// the survey could not tell its stream): the codec each subtype names, as
// FFprobe names it, and the facts its format block gives, nothing taken from a
// block too short to hold them.
#include "api/StreamFacts.h"

#include <functional>

#include <gtest/gtest.h>

#include "parser/AdtsFormat.h"
#include "parser/DvdStreamFormats.h"
#include "parser/NalStreams.h"
#include "parser/NalVideoFormats.h"
#include "parser/PesBuilder.h"
#include "parser/StreamFormats.h"

namespace {

// One media type and what must be said of it. The type is a function, so it is built while its own
// test runs and a failed expectation in a builder is charged to that case. A null summary leaves
// the text unchecked; an empty one demands that no facts were given.
struct DescribeCase {
    const char* name;
    std::function<CMediaType()> type;
    const char* codec;
    const char* summary;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in place of its raw
// bytes.
void PrintTo(const DescribeCase& c, std::ostream* os) { *os << c.name; }

// bHevc picks both the decoder and the subtype, so the two can't disagree. EXPECT_TRUE doesn't
// leave the function: after a failed decode the build still runs on what info holds.
CMediaType NalType(const Bytes& au, bool bHevc)
{
    NalVideoInfo info{};
    const LONG cb = static_cast<LONG>(au.size());
    EXPECT_TRUE(bHevc ? DecodeHevcPayload(au.data(), cb, NalEvidence::Mapped, &info)
                      : DecodeH264Payload(au.data(), cb, NalEvidence::Mapped, &info));
    CMediaType mt;
    EXPECT_EQ(BuildNalVideoType(info, bHevc ? MEDIASUBTYPE_HEVC : MEDIASUBTYPE_H264, &mt), S_OK);
    return mt;
}

CMediaType Mpeg2Type()
{
    const Bytes es = es::Mpeg2SequenceStart();
    VideoSequenceInfo info{};
    EXPECT_TRUE(DecodeMpeg2VideoPayload(es.data(), static_cast<LONG>(es.size()), &info));
    CMediaType mt;
    EXPECT_EQ(BuildMpeg2VideoType(info, &mt), S_OK);
    return mt;
}

// Serves the decoders that take data, size and type and return a truth value. AC-3 returns an
// HRESULT and ADTS needs a search mode, so their cases have lambdas of their own.
template <typename Decode>
CMediaType AudioType(const Bytes& frame, Decode decode)
{
    CMediaType mt;
    EXPECT_TRUE(decode(frame.data(), static_cast<DWORD>(frame.size()), &mt));
    return mt;
}

// The type with its format block cut to n bytes.
CMediaType Shortened(CMediaType mt, ULONG n)
{
    // The bytes are copied out first because SetFormat replaces the block they come from. The
    // minimum keeps the copy inside a block already shorter than n.
    Bytes head(mt.Format(), mt.Format() + std::min<ULONG>(n, mt.FormatLength()));
    EXPECT_TRUE(mt.SetFormat(head.data(), static_cast<ULONG>(head.size())));
    return mt;
}

const DescribeCase kCases[] = {
    {"Mpeg2Video", Mpeg2Type, "mpeg2video", "720x480, 29.97 fps, variable bit rate"},
    {"H264", [] { return NalType(nal::H264AccessUnit(), false); }, "h264", "640x360, 25 fps, variable bit rate"},
    {"Hevc", [] { return NalType(nal::HevcAccessUnit(), true); }, "hevc", "320x240, 25 fps, variable bit rate"},
    {"MpegAudio", [] { return AudioType(es::MpegAudioFrame(), DecodeMpegAudioHeader); }, "mp2",
     "mp2, 48000 Hz, 2 channels, 128 kbit/s"},
    {"Ac3",
     [] {
         CMediaType mt;
         const Bytes f = es::Ac3Frame();
         EXPECT_EQ(BuildAc3Format(f.data(), static_cast<DWORD>(f.size()), &mt), S_OK);
         return mt;
     },
     "ac3", nullptr},
    // ISO/IEC 13818-3 low sampling rates: Layer II still, at 24 kHz.
    {"LowSamplingRateMpegAudio", [] { return AudioType(Bytes{0xFF, 0xF5, 0x84, 0xC4}, DecodeMpegAudioHeader); },
     "mp2", "mp2, 24000 Hz, mono, 64 kbit/s"},
    // The sync frame's own facts: mono, 48 kHz, 192 kbit/s.
    {"Ac3FromItsSyncFrame",
     [] {
         CMediaType mt;
         const Bytes f = es::Ac3Frame();
         EXPECT_EQ(BuildAc3Format(f.data(), static_cast<DWORD>(f.size()), &mt), S_OK);
         return mt;
     },
     "ac3", "ac3, 48000 Hz, mono, 192 kbit/s"},
    {"Lpcm", [] { return AudioType(es::LpcmFrame(), DecodeLpcmHeader); }, "pcm_dvd", "pcm_dvd, 48000 Hz, mono"},
    {"Dts", [] { return AudioType(es::DtsFrame(), DecodeDtsHeader); }, "dts", "dts, 48000 Hz, 2 channels, 768 kbit/s"},
    {"Aac",
     [] {
         CMediaType mt;
         const Bytes f = nal::AdtsFrame();
         EXPECT_TRUE(DecodeAdtsHeader(f.data(), static_cast<DWORD>(f.size()), AdtsSearch::AtStart, &mt));
         return mt;
     },
     "aac", nullptr},
    // A block too short for its header: the subtype's codec, no facts.
    {"H264BlockCutShort", [] { return Shortened(NalType(nal::H264AccessUnit(), false), 20); }, "h264", ""},
    {"Mpeg2BlockCutShort", [] { return Shortened(Mpeg2Type(), 20); }, "mpeg2video", ""},
    {"LpcmBlockCutShort", [] { return Shortened(AudioType(es::LpcmFrame(), DecodeLpcmHeader), 10); }, "pcm_dvd", ""},
};

class DescribedStream : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribedStream, NamesTheCodecAndTheFactsOfItsFormatBlock)
{
    const DescribeCase& c = GetParam();
    mpegsplit::Stream s;
    mpegsplit::DescribeStream({c.type()}, &s);
    EXPECT_EQ(s.codec, c.codec);
    if (c.summary) {
        EXPECT_EQ(s.summary, c.summary);
    }
    // An empty expected summary also means the numeric fields must stay zero, so a fact read from
    // a cut block shows up even if the text omits it.
    if (c.summary && std::string(c.summary).empty()) {
        EXPECT_EQ(s.width, 0);
        EXPECT_EQ(s.sample_rate, 0);
        EXPECT_EQ(s.frame_rate, 0.0);
    }
}

// The name becomes part of the test's name, so each must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Types, DescribedStream, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DescribeCase>& info) { return info.param.name; });

}  // namespace
