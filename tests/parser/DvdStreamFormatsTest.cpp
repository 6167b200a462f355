/*
 * Checks the decoders that turn DVD private stream headers into media types: LPCM and DTS audio,
 * and subpictures. Header bytes are written out or patched bit by bit, decoded into a CMediaType,
 * and the wave format is read back through WaveFormat. Rejected headers must return false, and for
 * LPCM the media type must also stay without a format block.
 */
#include "parser/DvdStreamFormats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "parser/SystemStreamBuilder.h"
#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"
#include "tests/parser/PesBuilder.h"

namespace {

// Uses EXPECT because a function that returns a value cannot contain ASSERT. If the block is too
// short, the zeroed structure is returned and the callers' field checks fail as well.
WAVEFORMATEX WaveFormat(const CMediaType& mt)
{
    WAVEFORMATEX wfx{};
    EXPECT_EQ(sizeof(WAVEFORMATEX), mt.cbFormat);
    if (mt.cbFormat >= sizeof(wfx))
        std::memcpy(&wfx, mt.pbFormat, sizeof(wfx));
    return wfx;
}

struct LpcmCase {
    const char* name;
    // The top two bits select the sample size, the next two the rate, and the low three hold the
    // channel count minus one. 0x91 is 10 01 0 001: 24 bits, 96 kHz, 2 channels.
    BYTE bQuantFreqChannels;  // the second header byte
    WORD wChannels;
    DWORD dwRate;
    WORD wBits;
    // Bytes in the smallest whole group of samples. For 20 bits that is two samples per channel: 6
    // * 20 * 2 / 8 = 30.
    WORD wBlockAlign;
};

class LpcmHeader : public testing::TestWithParam<LpcmCase> {};

TEST_P(LpcmHeader, FieldsComeFromTheSecondByte)
{
    const LpcmCase& c = GetParam();
    const CExactSpan h(Bytes{0x0C, c.bQuantFreqChannels, 0x80});
    CMediaType mt;
    ASSERT_TRUE(DecodeLpcmHeader(h.data(), h.size(), &mt));
    EXPECT_EQ(MEDIATYPE_Audio, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_DVD_LPCM_AUDIO, mt.subtype);
    EXPECT_EQ(FORMAT_WaveFormatEx, mt.formattype);
    const WAVEFORMATEX wfx = WaveFormat(mt);
    EXPECT_EQ(WAVE_FORMAT_PCM, wfx.wFormatTag);
    EXPECT_EQ(c.wChannels, wfx.nChannels);
    EXPECT_EQ(c.dwRate, wfx.nSamplesPerSec);
    EXPECT_EQ(c.wBits, wfx.wBitsPerSample);
    EXPECT_EQ(c.wBlockAlign, wfx.nBlockAlign);
    // Worked out from the sample size and not from the block size, which spans two samples at 20
    // bits: 48000 * 6 * 20 / 8 is 720000, while 48000 * 30 would be twice that.
    EXPECT_EQ(c.dwRate * c.wChannels * c.wBits / 8, wfx.nAvgBytesPerSec);
    EXPECT_EQ(0, wfx.cbSize);
}

INSTANTIATE_TEST_SUITE_P(
    DvdStreamFormats, LpcmHeader,
    testing::Values(LpcmCase{"Mono16Bit48k", 0x00, 1, 48000, 16, 2}, LpcmCase{"Stereo16Bit48k", 0x01, 2, 48000, 16, 4},
                    LpcmCase{"Stereo24Bit96k", 0x91, 2, 96000, 24, 6},
                    LpcmCase{"SixChannels20Bit48k", 0x45, 6, 48000, 20, 30},  // 20-bit samples come in pairs
                    LpcmCase{"EightChannels16Bit44k", 0x27, 8, 44100, 16, 16},
                    LpcmCase{"Mono16Bit32k", 0x30, 1, 32000, 16, 2}),
    [](const testing::TestParamInfo<LpcmCase>& info) { return std::string(info.param.name); });

TEST(LpcmHeader, ReservedSampleSizeAndShortHeaderReject)
{
    CMediaType mt;
    // 0xC1 has both sample size bits set, the one value with no size assigned.
    const CExactSpan reserved(Bytes{0x0C, 0xC1, 0x80});
    EXPECT_FALSE(DecodeLpcmHeader(reserved.data(), reserved.size(), &mt));
    const CExactSpan cut(Bytes{0x0C, 0x01});
    EXPECT_FALSE(DecodeLpcmHeader(cut.data(), cut.size(), &mt));
    EXPECT_EQ(0u, mt.cbFormat);
}

TEST(DtsHeader, CoreFrameOfTheDvdSample)
{
    const CExactSpan frame(es::DtsFrame());
    CMediaType mt;
    ASSERT_TRUE(DecodeDtsHeader(frame.data(), frame.size(), &mt));
    EXPECT_EQ(MEDIATYPE_Audio, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_DTS, mt.subtype);
    EXPECT_EQ(FORMAT_WaveFormatEx, mt.formattype);
    const WAVEFORMATEX wfx = WaveFormat(mt);
    EXPECT_EQ(WAVE_FORMAT_DTS2, wfx.wFormatTag);
    EXPECT_EQ(2, wfx.nChannels);
    EXPECT_EQ(48000u, wfx.nSamplesPerSec);
    // The rate agrees with the frame size: 1024 bytes at 96000 bytes per second last as long as
    // 512 samples at 48000 Hz.
    EXPECT_EQ(96000u, wfx.nAvgBytesPerSec);
    EXPECT_EQ(1024, wfx.nBlockAlign);
    EXPECT_EQ(0, wfx.wBitsPerSample);
}

TEST(DtsHeader, SyncWordIsFoundPastLeadingBytesAndLfeCounts)
{
    // 5.1: AMODE 9 (five channels) and LFF 1; the frame starts three bytes in.
    Bytes frame = es::DtsFrame();
    // AMODE sits in bits 28..33 after the sync word: bytes 7 (low 4 bits) and 8 (top 2).
    frame[7] = static_cast<BYTE>((frame[7] & 0xF0) | (9 >> 2));
    // 9 is 001001 in six bits: the upper four, 0010, went into byte 7, and the lower two, 01, go
    // to the top of this byte. The mask keeps the sample rate bits below them.
    frame[8] = static_cast<BYTE>((frame[8] & 0x3F) | ((9 & 3) << 6));
    frame[10] = static_cast<BYTE>((frame[10] & 0xF9) | (1 << 1));  // LFF, bits 53..54: byte 10, bits 2..1
    const CExactSpan shifted(Concat({{0x00, 0x11, 0x22}, frame}));
    CMediaType mt;
    ASSERT_TRUE(DecodeDtsHeader(shifted.data(), shifted.size(), &mt));
    const WAVEFORMATEX wfx = WaveFormat(mt);
    // Five channels from AMODE plus one for the low frequency channel.
    EXPECT_EQ(6, wfx.nChannels);
    EXPECT_EQ(48000u, wfx.nSamplesPerSec);
}

TEST(DtsHeader, RejectsWhatIsNotAWholeValidHeader)
{
    CMediaType mt;
    const Bytes frame = es::DtsFrame();
    // The sync word is intact here, so the refusal has to come from the length.
    const CExactSpan cut(Head(frame, 10));
    EXPECT_FALSE(DecodeDtsHeader(cut.data(), cut.size(), &mt));
    Bytes badRate = frame;
    // The mask clears the four rate bits and leaves the AMODE bits above them alone.
    badRate[8] = static_cast<BYTE>(badRate[8] & 0xC3);  // SFREQ 0
    const CExactSpan invalid(badRate);
    EXPECT_FALSE(DecodeDtsHeader(invalid.data(), invalid.size(), &mt));
    const CExactSpan noSync(Bytes(32, 0x7F));
    EXPECT_FALSE(DecodeDtsHeader(noSync.data(), noSync.size(), &mt));
}

TEST(SubpictureType, EncryptedPackMajorTypeWithoutFormat)
{
    CMediaType mt;
    // No header is passed in: the type is fixed and carries no format block.
    BuildSubpictureType(&mt);
    EXPECT_EQ(MEDIATYPE_DVD_ENCRYPTED_PACK, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_DVD_SUBPICTURE, mt.subtype);
    EXPECT_EQ(0u, mt.cbFormat);
}

}  // namespace
