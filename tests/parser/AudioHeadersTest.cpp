// The audio header readers over exact spans (a read past one is caught): what
// each accepts and rejects, and where each search finds the first frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "parser/Ac3Header.h"
#include "parser/AdtsHeader.h"
#include "parser/DtsHeader.h"
#include "parser/LpcmHeader.h"
#include "parser/MpegAudioHeader.h"
#include "parser/SystemStreamBuilder.h"
#include "tests/parser/PesBuilder.h"

namespace {

// Builds compressed-audio headers byte by byte and checks the readers' decoded fields and the
// searches' offsets against values worked out by hand. Byte builders such as FramesOf and
// Ac3HeaderBytes feed the case tables. A parameterized test copies a case's bytes into a
// CExactSpan, views it through this function and compares the optional result. The DTS search,
// LPCM and ADTS tests do the same inline, without a table. The view owns nothing, so its
// CExactSpan must outlive the call that reads it; a temporary inside the same full expression
// lives long enough.
std::span<const BYTE> SpanOf(const CExactSpan& s) { return {s.data(), s.size()}; }

// ---------------------------------------------------------------------------
// ISO/IEC 11172-3 / 13818-3

struct MpegAudioCase {
    // Becomes the suffix of the generated test name, so it must be unique within its suite and use
    // only letters, digits and underscores, as googletest requires.
    const char* name;
    Bytes bytes;
    // When false, the remaining fields keep their defaults and are not compared, which is why the
    // rejected cases list only a name and bytes.
    bool bValid;
    MpegAudioVersion version = MpegAudioVersion::Mpeg1;
    BYTE layer = 0;
    DWORD dwRate = 0;
    DWORD dwBitRate = 0;
    DWORD cbFrame = 0;
    WORD nChannels = 0;
};

// googletest finds this overload by argument-dependent lookup and prints the case's name on
// failure instead of a raw dump of the struct.
void PrintTo(const MpegAudioCase& c, std::ostream* os) { *os << c.name; }

class ReadMpegAudio : public testing::TestWithParam<MpegAudioCase> {};

TEST_P(ReadMpegAudio, ChecksTheSyncAndReservedFieldsAndGivesTheFrameLength)
{
    const MpegAudioCase& c = GetParam();
    const CExactSpan span(c.bytes);
    const std::optional<MpegAudioHeader> h = ReadMpegAudioHeader(SpanOf(span));
    // Must be an ASSERT: if only one side has a value, the test has to stop before h is
    // dereferenced below.
    ASSERT_EQ(c.bValid, h.has_value());
    if (!h)
        return;
    EXPECT_EQ(c.version, h->version);
    EXPECT_EQ(c.layer, h->layer);
    EXPECT_EQ(c.dwRate, h->dwSampleRate);
    EXPECT_EQ(c.dwBitRate, h->dwBitRate);
    EXPECT_EQ(c.cbFrame, h->cbFrame);
    EXPECT_EQ(c.nChannels, h->ChannelCount());
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ReadMpegAudio,
    testing::Values(
        MpegAudioCase{"LayerTwo48k", {0xFF, 0xFD, 0x84, 0x04}, true, MpegAudioVersion::Mpeg1, 2, 48000, 128000, 384, 2},
        MpegAudioCase{"LayerTwo44kPadded", {0xFF, 0xFD, 0x82, 0xC4}, true, MpegAudioVersion::Mpeg1, 2, 44100, 128000,
                      418, 1},
        MpegAudioCase{"LayerOne32kSlots", {0xFF, 0xFF, 0x98, 0x00}, true, MpegAudioVersion::Mpeg1, 1, 32000, 288000,
                      432, 2},
        MpegAudioCase{"LayerThree48k", {0xFF, 0xFB, 0x94, 0x40}, true, MpegAudioVersion::Mpeg1, 3, 48000, 128000, 384,
                      2},
        MpegAudioCase{"LowSamplingRateLayerTwo24k", {0xFF, 0xF5, 0x84, 0xC4}, true, MpegAudioVersion::Mpeg2, 2, 24000,
                      64000, 384, 1},
        MpegAudioCase{"LowSamplingRateLayerThree22kHalfLengthFrames", {0xFF, 0xF3, 0x40, 0xC4}, true,
                      MpegAudioVersion::Mpeg2, 3, 22050, 32000, 104, 1},
        MpegAudioCase{"LowSamplingRateLayerOne16k", {0xFF, 0xF7, 0x18, 0x00}, true, MpegAudioVersion::Mpeg2, 1, 16000,
                      32000, 96, 2},
        MpegAudioCase{"Mpeg25LayerThree8k", {0xFF, 0xE3, 0x28, 0xC4}, true, MpegAudioVersion::Mpeg25, 3, 8000, 16000,
                      144, 1},
        MpegAudioCase{"FreeFormatHasNoLength", {0xFF, 0xFB, 0x04, 0xC1}, true, MpegAudioVersion::Mpeg1, 3, 48000, 0, 0,
                      1},
        MpegAudioCase{"BadSync", {0xFF, 0x1D, 0x84, 0x04}, false},
        MpegAudioCase{"NoSyncAtAll", {0x00, 0x00, 0x01, 0xC0}, false},
        MpegAudioCase{"ReservedVersion", {0xFF, 0xED, 0x84, 0x04}, false},
        MpegAudioCase{"ReservedLayer", {0xFF, 0xF9, 0x84, 0x04}, false},
        MpegAudioCase{"BitRateIndexFifteen", {0xFF, 0xFD, 0xF4, 0x04}, false},
        MpegAudioCase{"ReservedSamplingFrequency", {0xFF, 0xFD, 0x8C, 0x04}, false},
        MpegAudioCase{"TruncatedHeader", {0xFF, 0xFD, 0x84}, false}, MpegAudioCase{"Empty", {}, false}),
    [](const testing::TestParamInfo<MpegAudioCase>& info) { return std::string(info.param.name); });

// Frames of the given header, each cbFrame long, zeros after the header.
Bytes FramesOf(const Bytes& header, std::size_t cbFrame, std::size_t count)
{
    Bytes frames;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes frame = header;
        // cbFrame must be at least the header's size, because a smaller value would cut the header
        // instead of padding it. It should also equal the length the header encodes, or the next
        // copy will not lie where a search looks for it.
        frame.resize(cbFrame, 0x00);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    return frames;
}

// Shared by the MPEG audio and AC-3 searches. The offset counts from the span's first byte and is
// compared only when bFound is true.
struct SearchCase {
    const char* name;
    Bytes bytes;
    bool bFound;
    std::size_t offset = 0;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class FindMpegAudio : public testing::TestWithParam<SearchCase> {};

TEST_P(FindMpegAudio, TakesTheFirstHeaderTheNextFrameConfirms)
{
    const SearchCase& c = GetParam();
    const CExactSpan span(c.bytes);
    const std::optional<MpegAudioHeaderAt> found = FindMpegAudioHeader(SpanOf(span));
    // Stops on a mismatch; an expected miss then skips the offset check.
    ASSERT_EQ(c.bFound, found.has_value());
    if (found) {
        EXPECT_EQ(c.offset, found->offset);
    }
}

// The length comes from 144 * 192000 / 48000 = 576, the spacing the cases below pass to FramesOf.
const Bytes kMono48k = {0xFF, 0xFD, 0xA4, 0xC4};  // Layer II, 192 kbit/s, 48 kHz, mono: 576-byte frames
const Bytes kLayerOne32k = {0xFF, 0xFF, 0x98, 0x00};  // what a payload starting mid-frame read as once

INSTANTIATE_TEST_SUITE_P(
    Spans, FindMpegAudio,
    testing::Values(
        SearchCase{"FrameAtTheStart", FramesOf(kMono48k, 576, 2), true, 0},
        SearchCase{"LoneHeaderAtTheStart", kMono48k, true, 0},
        // A payload that starts inside a frame whose first bytes look like a Layer I
        // header: its frame length points at no header.
        SearchCase{"MidFrameStartWithAFalseHeader", Concat({kLayerOne32k, Bytes(200, 0x11), FramesOf(kMono48k, 576, 2)}),
                   true, 204},
        SearchCase{"MidFrameStart", Concat({Bytes(37, 0x55), FramesOf(kMono48k, 576, 2)}), true, 37},
        // Past the span's first byte a header must be confirmed; its successor would
        // lie beyond the span.
        SearchCase{"UnconfirmedHeaderInsideTheSpan", Concat({Bytes(5, 0x00), kMono48k, Bytes(100, 0x00)}), false},
        SearchCase{"NextFrameOfAnotherRate",
                   Concat({Bytes(3, 0x00), FramesOf(kMono48k, 576, 1), FramesOf({0xFF, 0xFD, 0xA0, 0xC4}, 627, 1)}),
                   false},
        SearchCase{"LowSamplingRateFrames", Concat({Bytes(9, 0x00), FramesOf({0xFF, 0xF5, 0x84, 0xC4}, 384, 2)}), true,
                   9},
        SearchCase{"FreeFormatOnlyAtTheStart", Concat({Bytes(2, 0x00), Bytes{0xFF, 0xFB, 0x04, 0xC1}, Bytes(10, 0)}),
                   false},
        SearchCase{"HeaderCutByTheSpansEnd", Concat({Bytes(20, 0x00), Bytes{0xFF, 0xFD, 0x84}}), false},
        SearchCase{"Empty", {}, false}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// ATSC A/52

// bsid 8, bsmod 0; the mix-level fields that acmod calls for are zero.
Bytes Ac3HeaderBytes(BYTE fscod, BYTE frmsizecod, BYTE acmod, bool bLfe, BYTE bsid = 8)
{
    // Position of the LFE flag, counted from the top bit of the last two bytes. It starts after
    // the three acmod bits and moves by two for each optional field present: the centre mix level
    // (three front channels), the surround mix level (acmod bit 2) and the surround mode (acmod 2
    // only).
    int bit = 3;
    if ((acmod & 1) && acmod != 1)
        bit += 2;
    if (acmod & 4)
        bit += 2;
    if (acmod == 2)
        bit += 2;
    // For acmod 7 with LFE, bit is 3 + 2 + 2 = 7, so the value is 0xE000 | 0x0100 = 0xE100. For
    // acmod 1 no optional field intervenes, bit stays 3 and the value is 0x3000.
    const unsigned bits = unsigned{acmod} << 13 | (bLfe ? 1u << (15 - bit) : 0u);
    // Bytes 2 and 3, the CRC field, stay zero, and the valid cases still expect such a header to
    // be read. With fscod 1 and frmsizecod 30, byte 4 is 0x5E. frmsizecod must stay below 64 or it
    // would spill into fscod.
    return {0x0B, 0x77, 0x00, 0x00, static_cast<BYTE>(fscod << 6 | frmsizecod), static_cast<BYTE>(bsid << 3),
            static_cast<BYTE>(bits >> 8), static_cast<BYTE>(bits)};
}

struct Ac3Case {
    const char* name;
    Bytes bytes;
    bool bValid;
    DWORD dwRate = 0;
    DWORD dwBitRate = 0;
    DWORD cbFrame = 0;
    WORD nChannels = 0;
};

void PrintTo(const Ac3Case& c, std::ostream* os) { *os << c.name; }

class ReadAc3 : public testing::TestWithParam<Ac3Case> {};

TEST_P(ReadAc3, GivesRateBitRateChannelsAndFrameSize)
{
    const Ac3Case& c = GetParam();
    const CExactSpan span(c.bytes);
    const std::optional<Ac3Header> h = ReadAc3Header(SpanOf(span));
    ASSERT_EQ(c.bValid, h.has_value());
    if (!h)
        return;
    EXPECT_EQ(c.dwRate, h->dwSampleRate);
    EXPECT_EQ(c.dwBitRate, h->dwBitRate);
    EXPECT_EQ(c.cbFrame, h->cbFrame);
    EXPECT_EQ(c.nChannels, h->ChannelCount());
}

// A frame holds 1536 samples, so 192 kbit/s at 48 kHz takes 192000 * 1536 / 48000 / 8 = 768 bytes.
// At 44.1 kHz, 448 kbit/s does not fill whole 16-bit words: the even code 30 rounds down to 975
// words (1950 bytes), the odd code 31 up to 976 (1952). bsid 9 halves both sample rate and bit
// rate, which leaves the frame at 768 bytes. The channel count includes the LFE, so acmod 7 gives
// 5 or 6. The two bad-sync cases are otherwise valid stereo headers, so only the sync word can
// reject them.
INSTANTIATE_TEST_SUITE_P(
    Headers, ReadAc3,
    testing::Values(Ac3Case{"Stereo48k192k", Ac3HeaderBytes(0, 20, 2, false), true, 48000, 192000, 768, 2},
                    Ac3Case{"Stereo44k448k", Ac3HeaderBytes(1, 30, 2, false), true, 44100, 448000, 1950, 2},
                    Ac3Case{"Stereo44k448kRoundedUp", Ac3HeaderBytes(1, 31, 2, false), true, 44100, 448000, 1952, 2},
                    Ac3Case{"FivePointOne32k640k", Ac3HeaderBytes(2, 36, 7, true), true, 32000, 640000, 3840, 6},
                    Ac3Case{"MonoWithLfe", Ac3HeaderBytes(0, 12, 1, true), true, 48000, 96000, 384, 2},
                    Ac3Case{"ThreeTwoWithoutLfe", Ac3HeaderBytes(0, 30, 7, false), true, 48000, 448000, 1792, 5},
                    Ac3Case{"TwoOneWithLfe", Ac3HeaderBytes(0, 30, 4, true), true, 48000, 448000, 1792, 4},
                    Ac3Case{"BsidNineHalvesTheRate", Ac3HeaderBytes(0, 20, 2, false, 9), true, 24000, 96000, 768, 2},
                    Ac3Case{"BadSync", {0x0B, 0x78, 0x00, 0x00, 0x14, 0x40, 0x40, 0x00}, false},
                    Ac3Case{"ByteSwappedSync", {0x77, 0x0B, 0x00, 0x00, 0x14, 0x40, 0x40, 0x00}, false},
                    Ac3Case{"ReservedFscod", Ac3HeaderBytes(3, 20, 2, false), false},
                    Ac3Case{"FrmsizecodPastTheTable", Ac3HeaderBytes(0, 38, 2, false), false},
                    Ac3Case{"EnhancedAc3Bsid", Ac3HeaderBytes(0, 20, 2, false, 16), false},
                    Ac3Case{"Truncated", Head(Ac3HeaderBytes(0, 20, 2, false), 7), false}),
    [](const testing::TestParamInfo<Ac3Case>& info) { return std::string(info.param.name); });

class FindAc3 : public testing::TestWithParam<SearchCase> {};

TEST_P(FindAc3, TakesTheFirstSyncFrameTheNextConfirms)
{
    const SearchCase& c = GetParam();
    const CExactSpan span(c.bytes);
    const std::optional<Ac3HeaderAt> found = FindAc3Header(SpanOf(span));
    ASSERT_EQ(c.bFound, found.has_value());
    if (found) {
        EXPECT_EQ(c.offset, found->offset);
    }
}

// In the mid-frame case the header at 0 states 32 kbit/s at 48 kHz, a 128-byte frame. Offset 128
// lies in the zeros of the real frame that starts at 8 + 50 = 58, so the search goes on to 58,
// which the header at 58 + 1950 = 2008 confirms. The header at 4 in the unconfirmed case would
// need one at 772, past the 12-byte span.
INSTANTIATE_TEST_SUITE_P(
    Spans, FindAc3,
    testing::Values(SearchCase{"FrameAtTheStart", FramesOf(Ac3HeaderBytes(0, 20, 2, false), 768, 2), true, 0},
                    SearchCase{"LoneHeaderAtTheStart", Ac3HeaderBytes(0, 20, 2, false), true, 0},
                    SearchCase{"MidFrameStart",
                               Concat({Ac3HeaderBytes(0, 0, 2, false), Bytes(50, 0x00),
                                       FramesOf(Ac3HeaderBytes(1, 30, 2, false), 1950, 2)}),
                               true, 58},
                    SearchCase{"UnconfirmedInsideTheSpan", Concat({Bytes(4, 0x00), Ac3HeaderBytes(0, 20, 2, false)}), false},
                    SearchCase{"Empty", {}, false}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// DTS core

// es::DtsFrame with another AMODE and LFF.
Bytes DtsHeaderWith(BYTE amode, BYTE lff)
{
    Bytes frame = es::DtsFrame();
    // AMODE is six bits across two bytes: the upper four end byte 7, below the last bits of FSIZE,
    // and the lower two begin byte 8, above SFREQ. AMODE 9 thus puts 2 in byte 7 and 0x40 in byte
    // 8. The masks keep the neighbouring fields as es::DtsFrame set them.
    frame[7] = static_cast<BYTE>((frame[7] & 0xF0) | (amode >> 2));
    frame[8] = static_cast<BYTE>((frame[8] & 0x3F) | ((amode & 3) << 6));
    // LFF takes bits 2 and 1, so lff must be 0 to 3; a larger value would overwrite the bit above.
    frame[10] = static_cast<BYTE>((frame[10] & 0xF9) | (lff << 1));
    return frame;
}

struct DtsCase {
    const char* name;
    Bytes bytes;
    bool bValid;
    DWORD dwRate = 0;
    DWORD dwBitRate = 0;
    DWORD cbFrame = 0;
    WORD nChannels = 0;
};

void PrintTo(const DtsCase& c, std::ostream* os) { *os << c.name; }

class ReadDts : public testing::TestWithParam<DtsCase> {};

TEST_P(ReadDts, GivesRateChannelsWithLfeAndFrameSize)
{
    const DtsCase& c = GetParam();
    const CExactSpan span(c.bytes);
    const std::optional<DtsHeader> h = ReadDtsHeader(SpanOf(span));
    ASSERT_EQ(c.bValid, h.has_value());
    if (!h)
        return;
    EXPECT_EQ(c.dwRate, h->dwSampleRate);
    EXPECT_EQ(c.dwBitRate, h->dwBitRate);
    EXPECT_EQ(c.cbFrame, h->cbFrame);
    EXPECT_EQ(c.nChannels, h->ChannelCount());
}

// Works on its own copy, so calls can be nested to change several bytes of one frame. The index is
// not checked and must lie inside b.
Bytes WithByte(Bytes b, std::size_t at, BYTE value)
{
    b[at] = value;
    return b;
}

// AMODE 9 has five channels, and a nonzero LFF adds the sixth. FSIZE stores the length minus one:
// 0x05 in byte 6 and the upper half of 0xE0 in byte 7 make 0x5E = 94. The value 0x81 clears SFREQ
// but keeps the low AMODE bits at 2, so the layout stays stereo. Ten bytes are too few because LFF
// sits in byte 10.
INSTANTIATE_TEST_SUITE_P(
    Headers, ReadDts,
    testing::Values(DtsCase{"Stereo", es::DtsFrame(), true, 48000, 768000, 1024, 2},
                    DtsCase{"FivePointOne", DtsHeaderWith(9, 1), true, 48000, 768000, 1024, 6},
                    DtsCase{"FiveWithoutLfe", DtsHeaderWith(9, 0), true, 48000, 768000, 1024, 5},
                    DtsCase{"BadSync", WithByte(es::DtsFrame(), 3, 0x00), false},
                    DtsCase{"UserDefinedAmode", DtsHeaderWith(16, 0), false},
                    DtsCase{"InvalidLff", DtsHeaderWith(2, 3), false},
                    // SFREQ 0 (invalid) in byte 8's bits 5..2.
                    DtsCase{"InvalidSampleRate", WithByte(es::DtsFrame(), 8, 0x81), false},
                    // FSIZE 94: a 95-byte frame (96 is the least).
                    DtsCase{"FrameTooShort", WithByte(WithByte(es::DtsFrame(), 6, 0x05), 7, 0xE0), false},
                    DtsCase{"Truncated", Head(es::DtsFrame(), 10), false}),
    [](const testing::TestParamInfo<DtsCase>& info) { return std::string(info.param.name); });

TEST(FindDts, AnUnconfirmableHeaderCountsAnywhereAConfirmedOneFirst)
{
    const CExactSpan shifted(Concat({{0x00, 0x11, 0x22}, es::DtsFrame()}));
    // Unlike the MPEG audio and AC-3 searches, this one accepts an unconfirmed header past the
    // span's first byte.
    const std::optional<DtsHeaderAt> lone = FindDtsHeader(SpanOf(shifted));
    ASSERT_TRUE(lone);
    EXPECT_EQ(3u, lone->offset);

    // A header whose frame length points at no next header is passed over.
    const CExactSpan framed(Concat({es::DtsFrame(), Bytes(200, 0x00), FramesOf(DtsHeaderWith(9, 1), 1024, 2)}));
    // The first header leads to offset 1024, which is inside the span but holds no header. The
    // later pair, 1024 bytes apart, confirms itself and wins.
    const std::optional<DtsHeaderAt> confirmed = FindDtsHeader(SpanOf(framed));
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(es::DtsFrame().size() + 200, confirmed->offset);
    // The leading frame is stereo, so six channels show that the returned header was read at the
    // confirmed offset.
    EXPECT_EQ(6, confirmed->header.ChannelCount());
}

// ---------------------------------------------------------------------------
// DVD-Video LPCM and ISO/IEC 13818-7 ADTS

TEST(ReadLpcm, FieldsAndTheReservedWordLength)
{
    // In 0x51 the top two bits (01) select 20 bits, the next two (01) 96 kHz, and the low three
    // (001) hold the channel count minus one.
    const CExactSpan stereo20(Bytes{0x0C, 0x51, 0x80});  // 20-bit, 96 kHz, 2 channels
    const std::optional<LpcmHeader> h = ReadLpcmHeader(SpanOf(stereo20));
    ASSERT_TRUE(h);
    EXPECT_EQ(12, h->frameNumber);
    EXPECT_EQ(20, h->wBitsPerSample);
    EXPECT_EQ(96000u, h->dwSampleRate);
    EXPECT_EQ(2, h->nChannels);
    // 20-bit samples are packed in groups of two per channel, so a block is 2 * 2 * 20 / 8 = 10
    // bytes, not the 5 of a single stereo sample. The byte rate is 96000 * 2 * 20 / 8 = 480000.
    EXPECT_EQ(10, h->BlockAlign());
    EXPECT_EQ(480000u, h->BytesPerSecond());
    // 0xC0 sets the word-length bits to the reserved 11; the next line drops the third header
    // byte.
    EXPECT_FALSE(ReadLpcmHeader(SpanOf(CExactSpan(Bytes{0x0C, 0xC0, 0x80}))));
    EXPECT_FALSE(ReadLpcmHeader(SpanOf(CExactSpan(Bytes{0x0C, 0x00}))));
}

// An ADTS header: AAC LC, the given sampling frequency index, 2 channels, the
// given frame length.
Bytes AdtsHeaderOf(BYTE frequencyIndex, DWORD cbFrame)
{
    // The 13-bit frame length spans three bytes: two bits in byte 3, eight in byte 4 and three at
    // the top of byte 5. A length of 300 gives 0, 0x25 and 0x9F. cbFrame must stay below 8192, or
    // its high bits would run into the other fields of byte 3.
    return {0xFF, 0xF1, static_cast<BYTE>(0x40 | frequencyIndex << 2), static_cast<BYTE>(0x80 | (cbFrame >> 11)),
            static_cast<BYTE>(cbFrame >> 3), static_cast<BYTE>((cbFrame & 7) << 5 | 0x1F), 0xFC};
}

TEST(ReadAdts, FieldsAndRejections)
{
    const CExactSpan lc48k(AdtsHeaderOf(3, 300));
    const std::optional<AdtsHeader> h = ReadAdtsHeader(SpanOf(lc48k));
    ASSERT_TRUE(h);
    // The profile is the raw two-bit field, where 1 means AAC LC.
    EXPECT_EQ(1, h->profile);
    EXPECT_EQ(48000u, h->dwSampleRate);
    EXPECT_EQ(2, h->ChannelCount());
    EXPECT_EQ(300u, h->cbFrame);
    EXPECT_FALSE(ReadAdtsHeader(SpanOf(CExactSpan(AdtsHeaderOf(13, 300)))));  // frequency index 13
    // The length counts the 7-byte header itself, so 6 is impossible.
    EXPECT_FALSE(ReadAdtsHeader(SpanOf(CExactSpan(AdtsHeaderOf(3, 6)))));     // shorter than its header
    EXPECT_FALSE(ReadAdtsHeader(SpanOf(CExactSpan(WithByte(AdtsHeaderOf(3, 300), 1, 0xF3)))));  // layer '01'
    EXPECT_FALSE(ReadAdtsHeader(SpanOf(CExactSpan(Head(AdtsHeaderOf(3, 300), 6)))));

    const CExactSpan later(Concat({Bytes(5, 0x00), FramesOf(AdtsHeaderOf(3, 300), 300, 2)}));
    // The frames start at 5 and 305, so the first is confirmed by the second. Even so, false finds
    // nothing past the span's first byte, while true returns offset 5 from the same bytes.
    EXPECT_FALSE(FindAdtsHeader(SpanOf(later), false));
    const std::optional<AdtsHeaderAt> found = FindAdtsHeader(SpanOf(later), true);
    ASSERT_TRUE(found);
    EXPECT_EQ(5u, found->offset);
}

}  // namespace
