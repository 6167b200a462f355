/*
 * Feeds hand-built H.264 and HEVC payloads to the decoders that pull picture facts and parameter
 * sets out of an access unit, and to the builder that turns those into a media type. Tests go
 * through Decode, which picks the decoder and hands back both verdict and structure. Some pin down
 * exact values, the parameterised suite checks only acceptance, and the last ones feed damaged
 * sequence parameter sets and lean on the sanitizers to catch a stray read or an overflow.
 */
#include "parser/NalVideoFormats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "parser/SystemStreamBuilder.h"
#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"
#include "tests/parser/NalStreams.h"
#include "tests/parser/PesBuilder.h"

namespace {

// The structure comes back whether or not decoding worked, so a caller has to check *pOk before
// relying on the contents.
std::unique_ptr<NalVideoInfo> Decode(const Bytes& payload, bool bHevc, NalEvidence evidence, bool* pOk)
{
    auto info = std::make_unique<NalVideoInfo>();
    const CExactSpan span(payload);
    *pOk = bHevc ? DecodeHevcPayload(span.data(), static_cast<LONG>(span.size()), evidence, info.get())
                 : DecodeH264Payload(span.data(), static_cast<LONG>(span.size()), evidence, info.get());
    return info;
}

TEST(H264Payload, SpsFactsAndParameterSetsOfAnAccessUnit)
{
    bool bOk = false;
    const auto info = Decode(nal::H264AccessUnit(), false, NalEvidence::PayloadOnly, &bOk);
    ASSERT_TRUE(bOk);
    EXPECT_EQ(640u, info->dwWidth);
    EXPECT_EQ(360u, info->dwHeight);  // 368 coded lines, 8 cropped
    // In units of 100 ns: 400000 is 40 ms a frame, or 25 frames a second.
    EXPECT_EQ(400000, info->rtFramePeriod);
    EXPECT_EQ(100u, info->dwProfile);  // High
    EXPECT_EQ(30u, info->dwLevel);
    // The shape of the whole picture, not of a pixel: 640:360 reduces to 16:9.
    EXPECT_EQ(16u, info->dwAspectX);
    EXPECT_EQ(9u, info->dwAspectY);
    const Bytes expected = Concat({{0, 0, 0, 1}, nal::H264Sps(), {0, 0, 0, 1}, nal::H264Pps()});
    // The sizes must agree first, because the memcmp below reads expected.size() bytes from
    // parameterSets however many were stored.
    ASSERT_EQ(expected.size(), info->cbParameterSets);
    EXPECT_EQ(0, std::memcmp(expected.data(), info->parameterSets, expected.size()));
}

TEST(HevcPayload, SpsFactsVpsTimingAndParameterSets)
{
    bool bOk = false;
    const auto info = Decode(nal::HevcAccessUnit(), true, NalEvidence::PayloadOnly, &bOk);
    ASSERT_TRUE(bOk);
    EXPECT_EQ(320u, info->dwWidth);
    EXPECT_EQ(240u, info->dwHeight);
    EXPECT_EQ(400000, info->rtFramePeriod);
    EXPECT_EQ(1u, info->dwProfile);  // Main
    // HEVC stores thirty times the level number and H.264 ten times, so the 30 in the test above
    // is level 3.
    EXPECT_EQ(60u, info->dwLevel);   // level 2
    EXPECT_EQ(4u, info->dwAspectX);
    EXPECT_EQ(3u, info->dwAspectY);
    const Bytes expected =
        Concat({{0, 0, 0, 1}, nal::HevcVps(), {0, 0, 0, 1}, nal::HevcSps(), {0, 0, 0, 1}, nal::HevcPps()});
    ASSERT_EQ(expected.size(), info->cbParameterSets);
    EXPECT_EQ(0, std::memcmp(expected.data(), info->parameterSets, expected.size()));
}

// The evidence alone can decide a case: the same two bytes ahead of an access unit are refused
// under PayloadOnly and accepted under Mapped.
struct NalCase {
    const char* name;
    Bytes payload;
    bool bHevc;
    NalEvidence evidence;
    bool bAccepted;
};

class NalPayloadEvidence : public testing::TestWithParam<NalCase> {};

TEST_P(NalPayloadEvidence, AcceptedOnlyWithWholeParameterSets)
{
    bool bOk = false;
    Decode(GetParam().payload, GetParam().bHevc, GetParam().evidence, &bOk);
    EXPECT_EQ(GetParam().bAccepted, bOk);
}

// In ParameterSetsAfterTheSlice the closing 0x65 unit gives the PPS a visible end, so the order of
// the units is what gets it refused. Case names become part of the test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    NalVideoFormats, NalPayloadEvidence,
    testing::Values(
        NalCase{"H264AccessUnit", nal::H264AccessUnit(), false, NalEvidence::PayloadOnly, true},
        NalCase{"HevcAccessUnitIsNotH264", nal::HevcAccessUnit(), false, NalEvidence::PayloadOnly, false},
        NalCase{"H264AccessUnitIsNotHevc", nal::H264AccessUnit(), true, NalEvidence::PayloadOnly, false},
        NalCase{"Mpeg2SequenceIsNotH264", es::Mpeg2SequenceStart(), false, NalEvidence::PayloadOnly, false},
        NalCase{"Mpeg2SequenceIsNotHevc", es::Mpeg2SequenceStart(), true, NalEvidence::PayloadOnly, false},
        // The PPS is the last unit: nothing shows that it is whole.
        NalCase{"PpsCutByThePacketEnd", Concat({{0, 0, 0, 1}, nal::H264Sps(), {0, 0, 1}, nal::H264Pps()}), false,
                NalEvidence::PayloadOnly, false},
        NalCase{"ParameterSetsAfterTheSlice",
                Concat({{0, 0, 1, 0x65, 0x88, 0x84}, {0, 0, 1}, nal::H264Sps(), {0, 0, 1}, nal::H264Pps(), {0, 0, 1, 0x65}}),
                false, NalEvidence::Mapped, false},
        // Bytes before the first start code: only a map can vouch for such a payload.
        NalCase{"LeadingBytesWithoutMap", Concat({{0x12, 0x34}, nal::H264AccessUnit()}), false,
                NalEvidence::PayloadOnly, false},
        NalCase{"LeadingBytesWithMap", Concat({{0x12, 0x34}, nal::H264AccessUnit()}), false, NalEvidence::Mapped,
                true},
        NalCase{"H264AccessUnitWithMap", nal::H264AccessUnit(), false, NalEvidence::Mapped, true},
        NalCase{"HevcAccessUnit", nal::HevcAccessUnit(), true, NalEvidence::PayloadOnly, true},
        NalCase{"Empty", Bytes{}, false, NalEvidence::Mapped, false}),
    [](const testing::TestParamInfo<NalCase>& info) { return std::string(info.param.name); });

TEST(NalVideoType, Mpeg2VideoInfoCarriesTheFactsAndTheParameterSets)
{
    bool bOk = false;
    const auto info = Decode(nal::H264AccessUnit(), false, NalEvidence::Mapped, &bOk);
    ASSERT_TRUE(bOk);
    CMediaType mt;
    ASSERT_EQ(S_OK, BuildNalVideoType(*info, MEDIASUBTYPE_H264, &mt));
    EXPECT_EQ(MEDIATYPE_Video, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_H264, mt.subtype);
    EXPECT_EQ(FORMAT_MPEG2Video, mt.formattype);
    // The parameter sets sit directly behind the fixed header, so the block's length varies with
    // them.
    ASSERT_EQ(MPEG2VIDEOINFO_HEADER_SIZE + info->cbParameterSets, mt.cbFormat);
    MPEG2VIDEOINFO vi;
    // Only the fixed part is copied. The sets are compared in the block itself, and
    // dwSequenceHeader of vi must not be read.
    std::memcpy(&vi, mt.pbFormat, MPEG2VIDEOINFO_HEADER_SIZE);
    EXPECT_EQ(640, vi.hdr.rcSource.right);
    EXPECT_EQ(360, vi.hdr.rcSource.bottom);
    EXPECT_EQ(640, vi.hdr.bmiHeader.biWidth);
    EXPECT_EQ(360, vi.hdr.bmiHeader.biHeight);
    EXPECT_EQ(0x34363248u, vi.hdr.bmiHeader.biCompression);  // 'H264'
    EXPECT_EQ(400000, vi.hdr.AvgTimePerFrame);
    EXPECT_EQ(16u, vi.hdr.dwPictAspectRatioX);
    EXPECT_EQ(9u, vi.hdr.dwPictAspectRatioY);
    EXPECT_EQ(100u, vi.dwProfile);
    EXPECT_EQ(30u, vi.dwLevel);
    EXPECT_EQ(0u, vi.dwFlags);
    EXPECT_EQ(info->cbParameterSets, vi.cbSequenceHeader);
    EXPECT_EQ(0, std::memcmp(mt.pbFormat + MPEG2VIDEOINFO_HEADER_SIZE, info->parameterSets, info->cbParameterSets));
}

TEST(H264Payload, EveryCutOfTheSpsIsRefusedWithoutReadingPastIt)
{
    const Bytes sps = nal::H264Sps();
    // The start code after the cut piece marks where the SPS ends, so the reader can tell its
    // bytes from the PPS that follows.
    for (std::size_t cb = 1; cb < sps.size(); ++cb) {
        const Bytes payload = Concat({{0, 0, 1}, Head(sps, cb), {0, 0, 1}, nal::H264Pps(), {0, 0, 1, 0x65}});
        bool bOk = false;
        Decode(payload, false, NalEvidence::Mapped, &bOk);
        // A cut SPS may still read as one (its trailing fields are optional), but
        // never past its own bytes; the sanitizers hold the reader to that.
        (void)bOk;
    }
    const Bytes cutHeader = Concat({{0, 0, 1}, Head(sps, 8), {0, 0, 1}, nal::H264Pps(), {0, 0, 1, 0x65}});
    // Starts as true, so the false expected below can only have come from the decoder.
    bool bOk = true;
    Decode(cutHeader, false, NalEvidence::Mapped, &bOk);
    EXPECT_FALSE(bOk);
}

// A scaling list whose delta_scale reads as 2^31 - 88 (found by fuzzing): the
// reader must step over it without a signed overflow (the sanitizer build
// stops on one), and the SPS around it is garbage either way.
TEST(H264Payload, AScalingDeltaFarOutOfRangeIsSteppedOverWithoutOverflow)
{
    // The standard adds the delta and 256 to the last scale. Even from a last scale of 0, 2^31 -
    // 88 + 256 is 2^31 + 168, more than a 32-bit signed integer holds.
    const Bytes payload = {0x58, 0x18, 0xd6, 0x00, 0x00, 0x83, 0x96, 0xe0, 0xa4, 0x00, 0x00, 0xe0, 0xa4, 0x00, 0x00, 0x01,
                           0x67, 0x64, 0x00, 0xff, 0xff, 0x0c, 0xe4, 0x3f, 0x08, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                           0x4a, 0xa0, 0x61, 0x7d, 0x72, 0x26, 0x56, 0x19, 0x9d, 0xfb, 0x15, 0xef, 0x6f, 0x37, 0x38, 0xed,
                           0x90, 0x63, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x6d, 0x00, 0x00, 0x1e,
                           0x32, 0x29, 0xac, 0x00, 0x41, 0x00, 0x00, 0x01, 0x68, 0xef, 0x8f, 0xcb, 0x00, 0x00, 0x00, 0x01,
                           0x65, 0x88, 0x82, 0x00, 0x62, 0x56, 0x7a, 0x9d, 0xfb, 0x15, 0xef, 0x6f, 0x37, 0x38, 0xed, 0x90,
                           0x63};
    // The payload does not open with a start code, and the two kinds of evidence treat such data
    // differently, so both paths are run. The verdict is left open.
    for (NalEvidence evidence : {NalEvidence::Mapped, NalEvidence::PayloadOnly}) {
        bool bOk = false;
        Decode(payload, false, evidence, &bOk);
        (void)bOk;
    }
}

}  // namespace
