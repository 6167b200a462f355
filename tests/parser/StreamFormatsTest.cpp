/*
 * Feeds hand-built MPEG video, MPEG audio and AC-3 bytes to the stream decoders and checks the
 * media types that come out. Video takes two steps: a sequence header, read directly or found
 * inside a larger payload, fills a VideoSequenceInfo, and a builder then turns that into a
 * DirectShow format block. Audio takes one step, from frame header to finished CMediaType. The
 * expected values are literals worked out by hand from the bit fields, so a change to a helper's
 * bytes usually means changing numbers in several tests. No state passes between tests.
 */
#include "parser/StreamFormats.h"

#include <gtest/gtest.h>

#include <cstring>

#include "parser/SystemStreamBuilder.h"
#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"

namespace {

// ISO/IEC 13818-2 sequence_extension: identifier 1, main profile at main level,
// progressive 4:2:0, with the given size and bit-rate extensions.
Bytes SequenceExtension(DWORD horizontal, DWORD vertical, DWORD bitRate)
{
    // The extension fields straddle bytes. The two horizontal bits are split between byte 5
    // (upper) and byte 6 (top bit), and the twelve bit-rate bits between the low five bits of byte
    // 6 and the top seven of byte 7, whose lowest bit is the marker that must be 1. The result is
    // 10 bytes long, a length the truncation test relies on.
    return {0x00,
            0x00,
            0x01,
            0xB5,
            0x14,
            static_cast<BYTE>(0x8A | (horizontal >> 1 & 1)),
            static_cast<BYTE>((horizontal & 1) << 7 | (vertical & 3) << 5 | (bitRate >> 7 & 0x1F)),
            static_cast<BYTE>((bitRate & 0x7F) << 1 | 1),
            0x00,
            0x00};
}

// A sequence header with quantiser matrices: flags as in SequenceHeader, and the
// load_non_intra bit in byte 75 when an intra matrix is loaded.
Bytes HeaderWithMatrices(BYTE flags, bool nonIntraAfterIntra, std::size_t cbTotal)
{
    // The bit-rate field is all ones, which stands for a variable rate; the matrix tests look only
    // at lengths and bytes.
    Bytes s = SequenceHeader(720, 480, 2, 4, 0x3FFFF, flags);
    // A cbTotal below the plain 12-byte header cuts it, and a larger one pads it with 0x10 bytes
    // that serve as matrix entries.
    if (cbTotal < s.size()) {
        s.erase(s.begin() + static_cast<std::ptrdiff_t>(cbTotal), s.end());
    } else {
        const Bytes fill(cbTotal - s.size(), 0x10);
        s.insert(s.end(), fill.begin(), fill.end());
    }
    // An intra matrix starts at the lowest bit of byte 11, so its 64 bytes end one bit short of
    // the end of byte 75, and that last bit is the load_non_intra flag. 0x11 sets it and 0x10
    // clears it. Without an intra matrix, byte 75 is just the last non-intra entry.
    if (s.size() > 75)
        s[75] = nonIntraAfterIntra ? 0x11 : 0x10;
    return s;
}

// Copies a T out of the format block with memcpy, so an offset inside the block need not be
// aligned for T. T has to be trivially copyable.
template <typename T>
T ReadBlock(const CMediaType& mt, std::size_t offset = 0)
{
    T value;
    EXPECT_GE(mt.FormatLength(), offset + sizeof(T));
    std::memcpy(&value, mt.Format() + offset, sizeof(T));
    return value;
}

TEST(DecodeSequenceHeader, WorkedHeaderGivesSizeAspectPeriodAndVariableRate)
{
    // Worked through: 2D 01 E0 holds two 12-bit sizes, 0x2D0 = 720 and 0x1E0 = 480. 0x24 is aspect
    // code 2 and frame rate code 4. FF FF and the top two bits of E0 make the 18-bit rate 0x3FFFF,
    // and the next bit of E0 (0x20) is the marker. The low two bits of 0x18 are clear, so no
    // matrix follows and the header is 12 bytes long.
    const CExactSpan s({0x00, 0x00, 0x01, 0xB3, 0x2D, 0x01, 0xE0, 0x24, 0xFF, 0xFF, 0xE0, 0x18});
    VideoSequenceInfo info;
    ASSERT_TRUE(DecodeSequenceHeader(s.data(), s.size(), &info));
    EXPECT_EQ(info.dwWidth, 720u);
    EXPECT_EQ(info.dwHeight, 480u);
    EXPECT_EQ(info.dwAspectX, 2000u);
    EXPECT_EQ(info.dwAspectY, 53031u);
    // In units of 100 ns: 1001/30000 s is about 333667.
    EXPECT_EQ(info.rtFramePeriod, 333667);
    // 0x3FFFF means a variable rate and is reported as 0, not as 0x3FFFF * 400.
    EXPECT_EQ(info.dwBitRate, 0u);
    EXPECT_EQ(info.cbHeader, 12u);
    EXPECT_EQ(std::memcmp(info.header, s.data(), 12), 0);
}

TEST(DecodeSequenceHeader, FrameRateAndAspectTables)
{
    // Indexed by the frame rate code. Codes 9 to 15 repeat the periods of codes 1 to 7. Entry 0
    // only fills the slot, as the loop starts at 1 and code 0 is rejected in a test of its own.
    const REFERENCE_TIME periods[16] = {0,      417083, 416666, 400000, 333667, 333333, 200000, 166833,
                                        166666, 417083, 416666, 400000, 333667, 333333, 200000, 166833};
    for (BYTE code = 1; code < 16; ++code) {
        VideoSequenceInfo info;
        const Bytes s = SequenceHeader(352, 288, 1, code, 1000);
        ASSERT_TRUE(DecodeSequenceHeader(s.data(), 12, &info)) << int(code);
        EXPECT_EQ(info.rtFramePeriod, periods[code]) << int(code);
        // The header counts in units of 400 bits per second: 1000 * 400 = 400000.
        EXPECT_EQ(info.dwBitRate, 400000u);
    }
    // Vertical density for a horizontal one of 2000, that is 78740 times the MPEG-1 pel aspect
    // ratio: code 2 is 0.6735, giving 53031. Code 15 has no ratio and yields 0, yet the header is
    // still accepted.
    const DWORD aspectY[16] = {0,     78740, 53031, 55362, 59960, 63425, 66433, 70354,
                               73819, 77283, 80748, 84212, 88582, 91141, 94606, 0};
    for (BYTE code = 1; code < 16; ++code) {
        VideoSequenceInfo info;
        const Bytes s = SequenceHeader(352, 288, code, 3);
        ASSERT_TRUE(DecodeSequenceHeader(s.data(), 12, &info)) << int(code);
        EXPECT_EQ(info.dwAspectY, aspectY[code]) << int(code);
    }
}

TEST(DecodeSequenceHeader, RejectsZeroCodesClearedMarkerAndShortInput)
{
    VideoSequenceInfo info;
    EXPECT_FALSE(DecodeSequenceHeader(SequenceHeader(352, 288, 0, 3).data(), 12, &info));
    EXPECT_FALSE(DecodeSequenceHeader(SequenceHeader(352, 288, 1, 0).data(), 12, &info));
    Bytes noMarker = SequenceHeader(352, 288, 1, 3);
    // Bit 0x20 of byte 10 is the marker just after the bit rate's last two bits.
    noMarker[10] &= ~0x20;
    EXPECT_FALSE(DecodeSequenceHeader(noMarker.data(), 12, &info));
    // One byte short of the 12 that a header without matrices takes.
    const CExactSpan truncated(Head(SequenceHeader(352, 288, 1, 3), 11));
    EXPECT_FALSE(DecodeSequenceHeader(truncated.data(), truncated.size(), &info));
}

TEST(DecodeSequenceHeader, QuantiserMatricesSetTheHeaderLength)
{
    struct Case {
        BYTE flags;
        bool nonIntraAfterIntra;
        std::size_t cbAvailable;
        bool ok;
        DWORD cbHeader;
    };
    // A single matrix ends at byte 76 whichever it is: 12 + 64. Two end at 12 + 64 + 64 = 140.
    // Where flag 0x02 is set, bit 0x01 of byte 11 already belongs to the intra matrix, so 0x02 and
    // 0x03 must give the same length; the answer then comes from byte 75.
    const Case cases[] = {
        {0x01, false, 76, true, 76},    // non-intra matrix only
        {0x03, false, 140, true, 76},   // intra matrix, byte 75 says no non-intra one
        {0x03, true, 140, true, 140},   // both matrices
        {0x02, true, 140, true, 140},
        {0x01, false, 75, false, 0},    // matrix runs past the data
        {0x02, false, 75, false, 0},    // byte 75 itself is missing
        {0x03, true, 139, false, 0},
    };
    for (const Case& c : cases) {
        const CExactSpan s(HeaderWithMatrices(c.flags, c.nonIntraAfterIntra, c.cbAvailable));
        VideoSequenceInfo info;
        ASSERT_EQ(DecodeSequenceHeader(s.data(), s.size(), &info), c.ok) << int(c.flags) << " " << c.cbAvailable;
        if (c.ok) {
            EXPECT_EQ(info.cbHeader, c.cbHeader);
            EXPECT_EQ(std::memcmp(info.header, s.data(), c.cbHeader), 0);
        }
    }
}

TEST(DecodeMpeg2VideoPayload, SequenceExtensionWidensSizeAndBitRate)
{
    // Two zero bytes come before the header, so it must be searched for rather than assumed at
    // offset 0. The base rate is 0x3FFFE because 0x3FFFF would mean a variable rate.
    const CExactSpan payload(
        Concat({{0x00, 0x00}, SequenceHeader(720, 480, 3, 3, 0x3FFFE), SequenceExtension(1, 2, 0xFFF)}));
    VideoSequenceInfo info;
    ASSERT_TRUE(DecodeMpeg2VideoPayload(payload.data(), static_cast<LONG>(payload.size()), &info));
    // The extension bits sit above the header's 12-bit sizes: 1 << 12 = 4096 for the width, 2 <<
    // 12 = 8192 for the height.
    EXPECT_EQ(info.dwWidth, 720u + 4096u);
    EXPECT_EQ(info.dwHeight, 480u + 8192u);
    // The twelve extension bits sit above the 18-bit rate, so each step is worth 2^18 * 400 =
    // 104857600. The full product is 100 * 2^32 - 800, which wraps to 4294966496.
    EXPECT_EQ(info.dwBitRate, DWORD(0x3FFFEu * 400u + 0xFFFu * 104857600u));  // modulo 2^32
    // Neither the leading zeros nor the extension count towards the header.
    EXPECT_EQ(info.cbHeader, 12u);
    EXPECT_EQ(info.dwAspectY, 55362u);
}

// The tail of a picture a payload begins with when the stream was cut mid-GOP:
// slice start codes (0x01 to 0xAF), which H.264 would read as NAL unit headers.
Bytes SliceTail()
{
    return {0x12, 0x34, 0x00, 0x00, 0x01, 0x07, 0x55, 0x66, 0x77, 0x00, 0x00, 0x01, 0x08,
            0x9A, 0xBC, 0x00, 0x00, 0x01, 0x1E, 0x21, 0x43, 0x65, 0x87, 0xA9};
}

// MPEG-4 part 2: 0xB3 opens a group_of_vop there, and a VOP (0xB6) follows it.
Bytes Mpeg4GroupOfVop() { return {0x00, 0x00, 0x01, 0xB3, 0x00, 0x10, 0x07, 0x00, 0x00, 0x01, 0xB6, 0x10, 0x60, 0x00}; }

struct FoundSequenceCase {
    const char* name;
    Bytes payload;
    DWORD dwOffset;  // where the sequence header that opens the sequence lies
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Failures then show the case name instead of a byte dump.
void PrintTo(const FoundSequenceCase& c, std::ostream* os) { *os << c.name; }

class Mpeg2SequenceAnywhere : public ::testing::TestWithParam<FoundSequenceCase> {};

// A payload of a stream that was cut (a later VOB, a file split with dd) holds
// its first sequence header after other video data: the stream is set up from
// it all the same.
TEST_P(Mpeg2SequenceAnywhere, IsFoundAfterOtherVideoData)
{
    const FoundSequenceCase& c = GetParam();
    const CExactSpan payload(c.payload);
    VideoSequenceInfo info;
    ASSERT_TRUE(DecodeMpeg2VideoPayload(payload.data(), static_cast<LONG>(payload.size()), &info));
    EXPECT_EQ(info.dwWidth, 720u);
    EXPECT_EQ(info.dwHeight, 576u);
    MpegVideoSequence sequence{};
    DWORD from = 0;
    // Walks from one sequence to the next until one has an extension; an extension offset of 0
    // means none, since a real one lies after its header. Restarting one byte past the last header
    // keeps the search from finding it again. In AfterAnMpeg1Header the first hit is at 0 and the
    // second at 20. The ASSERT ends the loop if the search runs dry.
    do {
        ASSERT_TRUE(FindMpegVideoSequence(payload.data(), static_cast<DWORD>(payload.size()), from, &sequence));
        from = sequence.dwOffset + 1;
    } while (sequence.dwExtensionOffset == 0);
    EXPECT_EQ(sequence.dwOffset, c.dwOffset);
    // The headers in these cases have no matrices, so the extension starts 12 bytes on.
    EXPECT_EQ(sequence.dwExtensionOffset, c.dwOffset + 12);
}

// Each offset is the length of what precedes the header: 8 for the group header, 24 for the
// slices, 14 for the group_of_vop, and 12 + 8 = 20 for the MPEG-1 header with its group header.
// The group_of_vop, read as a sequence header, has a zero byte where the aspect and frame rate
// codes belong, and zero codes are refused.
INSTANTIATE_TEST_SUITE_P(
    DecodeMpeg2VideoPayload, Mpeg2SequenceAnywhere,
    ::testing::Values(
        FoundSequenceCase{"AfterAGroupHeader", Concat({GopHeader(), SequenceHeader(720, 576, 2, 3), SequenceExtension(0, 0, 0)}), 8},
        FoundSequenceCase{"AfterSlices", Concat({SliceTail(), SequenceHeader(720, 576, 2, 3), SequenceExtension(0, 0, 0)}), 24},
        // A 00 00 01 B3 that is no sequence header (MPEG-4's group_of_vop, a
        // header whose marker bit is clear) or one not followed by a sequence
        // extension is passed over for the next one.
        FoundSequenceCase{"AfterAGroupOfVop",
                          Concat({Mpeg4GroupOfVop(), SequenceHeader(720, 576, 2, 3), SequenceExtension(0, 0, 0)}), 14},
        FoundSequenceCase{"AfterAnMpeg1Header",
                          Concat({SequenceHeader(352, 288, 1, 3), GopHeader(), SequenceHeader(720, 576, 2, 3),
                                  SequenceExtension(0, 0, 0)}),
                          20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindMpegVideoSequence, TellsMpeg1AndPassesOverWhatIsNoSequence)
{
    MpegVideoSequence sequence{};
    const CExactSpan mpeg1(Concat({SliceTail(), SequenceHeader(352, 288, 1, 3), GopHeader()}));
    ASSERT_TRUE(FindMpegVideoSequence(mpeg1.data(), static_cast<DWORD>(mpeg1.size()), 0, &sequence));
    EXPECT_EQ(sequence.dwOffset, 24u);
    // A sequence followed by some other start code is still reported, with an extension offset of
    // 0; that is how a caller tells MPEG-1 from MPEG-2.
    EXPECT_EQ(sequence.dwExtensionOffset, 0u);
    EXPECT_EQ(sequence.info.dwWidth, 352u);
    // Search from a later offset.
    EXPECT_FALSE(FindMpegVideoSequence(mpeg1.data(), static_cast<DWORD>(mpeg1.size()), 25, &sequence));
    // MPEG-4 part 2 and slices alone hold no sequence; nor does a header whose
    // next start code the span cuts off.
    for (const Bytes& bytes : {Concat({Mpeg4GroupOfVop(), Mpeg4GroupOfVop()}), SliceTail(),
                               Concat({SliceTail(), SequenceHeader(720, 576, 2, 3), Bytes{0x00, 0x00, 0x01}})}) {
        const CExactSpan span(bytes);
        EXPECT_FALSE(FindMpegVideoSequence(span.data(), static_cast<DWORD>(span.size()), 0, &sequence));
    }
}

TEST(DecodeMpeg2VideoPayload, RejectsMpeg1OtherCodesAndTruncatedExtensions)
{
    const Bytes header = SequenceHeader(720, 576, 2, 3);
    Bytes displayExtension = SequenceExtension(0, 0, 0);
    displayExtension[4] = 0x24;  // sequence_display_extension
    // The truncated cases sit right at a limit: an extension of 9 bytes out of 10, and a 76-byte
    // header with only three bytes after it, too few for another start code.
    const Bytes cases[] = {
        Concat({header, GopHeader()}),                          // MPEG-1: no extension
        Concat({SliceTail(), header, GopHeader()}),            // MPEG-1 after slices
        Concat({Mpeg4GroupOfVop(), Mpeg4GroupOfVop()}),         // MPEG-4 part 2
        Concat({header, displayExtension}),
        Concat({header, Head(SequenceExtension(0, 0, 0), 9)}),
        header,      // fewer than 16 bytes from the header
        Concat({HeaderWithMatrices(0x01, false, 76), Bytes(3, 0)}),
        {},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const CExactSpan payload(cases[i]);
        VideoSequenceInfo info;
        EXPECT_FALSE(DecodeMpeg2VideoPayload(payload.data(), static_cast<LONG>(payload.size()), &info)) << i;
    }
    VideoSequenceInfo info;
    // The length is a signed LONG, so a negative one must be refused before it is used as a size.
    EXPECT_FALSE(DecodeMpeg2VideoPayload(header.data(), -5, &info));
}

TEST(BuildMpeg1VideoType, FormatBlockCarriesTheHeader)
{
    VideoSequenceInfo info;
    const Bytes s = SequenceHeader(352, 240, 1, 4, 2875);
    ASSERT_TRUE(DecodeSequenceHeader(s.data(), 12, &info));
    CMediaType mt;
    ASSERT_EQ(BuildMpeg1VideoType(info, &mt), S_OK);
    EXPECT_EQ(*mt.Type(), MEDIATYPE_Video);
    EXPECT_EQ(*mt.Subtype(), MEDIASUBTYPE_MPEG1Packet);
    EXPECT_EQ(*mt.FormatType(), FORMAT_MPEGVideo);
    // 96 is the offset of the header bytes within MPEG1VIDEOINFO. sizeof would not do here, as it
    // also counts the one-byte array and its padding.
    ASSERT_EQ(mt.FormatLength(), 96u + 12u);
    const auto vi = ReadBlock<VIDEOINFOHEADER>(mt);
    EXPECT_EQ(vi.rcSource.right, 352);
    EXPECT_EQ(vi.rcSource.bottom, 240);
    EXPECT_EQ(vi.rcTarget.right, 0);
    // 2875 * 400 = 1150000.
    EXPECT_EQ(vi.dwBitRate, 1150000u);
    EXPECT_EQ(vi.AvgTimePerFrame, 333667);
    EXPECT_EQ(vi.bmiHeader.biSize, 40u);
    EXPECT_EQ(vi.bmiHeader.biWidth, 352);
    EXPECT_EQ(vi.bmiHeader.biHeight, 240);
    EXPECT_EQ(vi.bmiHeader.biXPelsPerMeter, 2000);
    EXPECT_EQ(vi.bmiHeader.biYPelsPerMeter, 78740);
    EXPECT_EQ(ReadBlock<DWORD>(mt, offsetof(MPEG1VIDEOINFO, dwStartTimeCode)), 0u);
    EXPECT_EQ(ReadBlock<DWORD>(mt, offsetof(MPEG1VIDEOINFO, cbSequenceHeader)), 12u);
    EXPECT_EQ(std::memcmp(mt.Format() + 96, s.data(), 12), 0);
}

TEST(BuildMpeg2VideoType, BlockIsFourTimesTheHeaderWithFixedFourToThree)
{
    VideoSequenceInfo info;
    const Bytes payload = Concat({SequenceHeader(720, 480, 2, 4, 15000), SequenceExtension(0, 0, 0)});
    ASSERT_TRUE(DecodeMpeg2VideoPayload(payload.data(), static_cast<LONG>(payload.size()), &info));
    CMediaType mt;
    ASSERT_EQ(BuildMpeg2VideoType(info, &mt), S_OK);
    EXPECT_EQ(*mt.Type(), MEDIATYPE_Video);
    EXPECT_EQ(*mt.Subtype(), MEDIASUBTYPE_MPEG2_VIDEO);
    EXPECT_EQ(*mt.FormatType(), FORMAT_MPEG2Video);
    // 132 is the offset of the header bytes within MPEG2VIDEOINFO. Four bytes are set aside for
    // each header byte, 132 + 48 = 180 in all, while cbSequenceHeader still says 12 and the last
    // 36 bytes are zero.
    ASSERT_EQ(mt.FormatLength(), 132u + 4u * 12u);
    const auto vi = ReadBlock<VIDEOINFOHEADER2>(mt);
    EXPECT_EQ(vi.rcSource.right, 720);
    EXPECT_EQ(vi.rcSource.bottom, 480);
    EXPECT_EQ(vi.dwBitRate, 6000000u);
    EXPECT_EQ(vi.AvgTimePerFrame, 333667);
    EXPECT_EQ(vi.dwPictAspectRatioX, 4u);
    EXPECT_EQ(vi.dwPictAspectRatioY, 3u);
    EXPECT_EQ(vi.bmiHeader.biSize, 40u);
    EXPECT_EQ(vi.bmiHeader.biXPelsPerMeter, 2000);
    EXPECT_EQ(vi.bmiHeader.biYPelsPerMeter, 53031);
    EXPECT_EQ(ReadBlock<DWORD>(mt, offsetof(MPEG2VIDEOINFO, cbSequenceHeader)), 12u);
    // The profile and level stay 0 even though the extension in the payload names main profile at
    // main level.
    for (std::size_t field : {offsetof(MPEG2VIDEOINFO, dwStartTimeCode), offsetof(MPEG2VIDEOINFO, dwProfile),
                              offsetof(MPEG2VIDEOINFO, dwLevel), offsetof(MPEG2VIDEOINFO, dwFlags)})
        EXPECT_EQ(ReadBlock<DWORD>(mt, field), 0u) << field;
    EXPECT_EQ(std::memcmp(mt.Format() + 132, payload.data(), 12), 0);  // the extension is not included
    for (std::size_t i = 132 + 12; i < mt.FormatLength(); ++i)
        EXPECT_EQ(mt.Format()[i], 0) << i;
}

// Input bytes and the MPEG1WAVEFORMAT fields expected from them. The layer, mode, modeExt and
// flags members hold the ACM bit values, not the raw header codes.
struct AudioCase {
    const char* name;
    Bytes header;
    // A bit value: Layers I, II and III are 1, 2 and 4.
    WORD layer;
    DWORD rate;
    DWORD bitRate;
    // Frame size in bytes, or 1 where it is not a whole number or the bit rate is 0.
    WORD blockAlign;
    WORD channels;
    WORD mode;
    // One bit chosen by the top four bits of the last header byte (mode, then mode extension):
    // 0x4A gives 1 << 4, 0xC1 gives 1 << 12.
    WORD modeExt;
    // The two-bit header code plus one, so 1 means no emphasis.
    WORD emphasis;
    WORD flags;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }

class MpegAudioHeader : public testing::TestWithParam<AudioCase> {};

TEST_P(MpegAudioHeader, FillsTheWaveFormat)
{
    const AudioCase& c = GetParam();
    const CExactSpan h(c.header);
    CMediaType mt;
    ASSERT_TRUE(DecodeMpegAudioHeader(h.data(), h.size(), &mt));
    EXPECT_EQ(*mt.Type(), MEDIATYPE_Audio);
    EXPECT_EQ(*mt.Subtype(), MEDIASUBTYPE_MPEG1Payload);
    EXPECT_EQ(*mt.FormatType(), FORMAT_WaveFormatEx);
    // 18 bytes of WAVEFORMATEX and the 22 that cbSize announces.
    ASSERT_EQ(mt.FormatLength(), 40u);
    const auto wf = ReadBlock<MPEG1WAVEFORMAT>(mt);
    EXPECT_EQ(wf.wfx.wFormatTag, WAVE_FORMAT_MPEG);
    EXPECT_EQ(wf.wfx.nChannels, c.channels);
    EXPECT_EQ(wf.wfx.nSamplesPerSec, c.rate);
    EXPECT_EQ(wf.wfx.nAvgBytesPerSec, c.bitRate / 8);
    EXPECT_EQ(wf.wfx.nBlockAlign, c.blockAlign);
    EXPECT_EQ(wf.wfx.wBitsPerSample, 0);
    EXPECT_EQ(wf.wfx.cbSize, 22);
    EXPECT_EQ(wf.fwHeadLayer, c.layer);
    EXPECT_EQ(wf.dwHeadBitrate, c.bitRate);
    EXPECT_EQ(wf.fwHeadMode, c.mode);
    EXPECT_EQ(wf.fwHeadModeExt, c.modeExt);
    EXPECT_EQ(wf.wHeadEmphasis, c.emphasis);
    EXPECT_EQ(wf.fwHeadFlags, c.flags);
    EXPECT_EQ(wf.dwPTSLow, 0u);
    EXPECT_EQ(wf.dwPTSHigh, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MpegAudioHeader,
    testing::Values(
        AudioCase{"LayerTwo48k", {0xFF, 0xFD, 0x84, 0x04}, 2, 48000, 128000, 384, 2, 1, 1, 1, 28},
        AudioCase{"LayerTwo44kHasBlockAlignOne", {0xFF, 0xFD, 0x80, 0x04}, 2, 44100, 128000, 1, 2, 1, 1, 1, 28},
        AudioCase{"LayerOne", {0xFF, 0xFF, 0x94, 0x00}, 1, 48000, 288000, 288, 2, 1, 1, 1, 24},
        AudioCase{"LayerThree32k", {0xFF, 0xFA, 0x99, 0x4A}, 4, 32000, 128000, 576, 2, 2, 1 << 4, 3, 1 + 2 + 16},
        AudioCase{"LayerThreeFreeFormat", {0xFF, 0xFB, 0x04, 0xC1}, 4, 48000, 0, 1, 1, 8, 1 << 12, 2, 24},
        // ISO/IEC 13818-3 low sampling rates: no ACM_MPEG_ID_MPEG1, half the rates,
        // their own bit rates, 576-sample Layer III frames.
        AudioCase{"LowSamplingRateLayerTwo24k", {0xFF, 0xF5, 0x84, 0x04}, 2, 24000, 64000, 384, 2, 1, 1, 1, 4 + 8},
        AudioCase{"LowSamplingRateLayerThree22k", {0xFF, 0xF3, 0x80, 0xC4}, 4, 22050, 64000, 1, 1, 8, 1 << 12, 1, 4 + 8},
        AudioCase{"LowSamplingRateLayerThree16k", {0xFF, 0xF3, 0x48, 0x44}, 4, 16000, 32000, 144, 2, 2, 1 << 4, 1, 4 + 8},
        AudioCase{"Mpeg25LayerThree8k", {0xFF, 0xE3, 0x28, 0xC4}, 4, 8000, 16000, 144, 1, 8, 1 << 12, 1, 4 + 8}),
    [](const testing::TestParamInfo<AudioCase>& info) { return std::string(info.param.name); });

TEST(DecodeMpegAudioHeader, RejectsBadSyncReservedFieldsAndShortPayloads)
{
    // The four-byte cases each differ from the valid header FF FD 84 04 in one byte, so only the
    // field named can be the cause of the refusal.
    const Bytes cases[] = {
        {0x12, 0xFD, 0x84, 0x04},  // no sync word (once read from any 4 bytes)
        {0xFF, 0xED, 0x84, 0x04},  // ID '01', reserved
        {0xFF, 0xF9, 0x84, 0x04},  // layer '00'
        {0xFF, 0xFD, 0x8C, 0x04},  // sampling frequency '11'
        {0xFF, 0xFD, 0xF4, 0x04},  // bitrate_index 15
        {0xFF, 0xFD, 0x84},        // fewer than 4 bytes
        {},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const CExactSpan h(cases[i]);
        CMediaType mt;
        EXPECT_FALSE(DecodeMpegAudioHeader(h.data(), h.size(), &mt)) << i;
    }
}

TEST(BuildAc3Format, SyncWordInStreamOrderSetsTheExtraByte)
{
    struct Case {
        Bytes frame;
        BYTE extra;
    };
    // Only the order 0B 77 sets the extra byte. The swapped order, a lone first byte and an empty
    // frame leave it 0 and still succeed, so a missing sync word is no error here.
    const Case cases[] = {{{0x0B, 0x77, 0x12}, 1}, {{0x77, 0x0B, 0x12}, 0}, {{0x0B}, 0}, {{}, 0}};
    for (const Case& c : cases) {
        const CExactSpan frame(c.frame);
        CMediaType mt;
        ASSERT_EQ(BuildAc3Format(frame.data(), frame.size(), &mt), S_OK);
        EXPECT_EQ(*mt.Type(), MEDIATYPE_Audio);
        EXPECT_EQ(*mt.Subtype(), MEDIASUBTYPE_DOLBY_AC3);
        EXPECT_EQ(*mt.FormatType(), FORMAT_WaveFormatEx);
        ASSERT_EQ(mt.FormatLength(), 23u);
        const auto wfx = ReadBlock<WAVEFORMATEX>(mt);
        EXPECT_EQ(wfx.wFormatTag, WAVE_FORMAT_DOLBY_AC3);
        // These figures are the same for all four inputs, the empty one included, so they are not
        // read from the frame. They agree with one another: 768 bytes at 24000 bytes per second
        // last 32 ms, the 1536 samples of an AC-3 frame at 48 kHz.
        EXPECT_EQ(wfx.nChannels, 6);
        EXPECT_EQ(wfx.nSamplesPerSec, 48000u);
        EXPECT_EQ(wfx.nAvgBytesPerSec, 24000u);
        EXPECT_EQ(wfx.nBlockAlign, 768);
        EXPECT_EQ(wfx.wBitsPerSample, 0);
        EXPECT_EQ(wfx.cbSize, 5);
        // The five bytes after the 18-byte WAVEFORMATEX, matching cbSize; only the first of them
        // varies.
        const Bytes extra(mt.Format() + 18, mt.Format() + 23);
        EXPECT_EQ(extra, (Bytes{c.extra, 0, 0, 0, 0}));
    }
}

}  // namespace
