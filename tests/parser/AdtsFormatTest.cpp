/*
 * Checks which bytes DecodeAdtsHeader accepts as an AAC frame and what audio format it derives
 * from them. The tests alter the header bits of nal::AdtsFrame, or the bytes around it, and pass
 * the result through Decode, which also checks the media type on success.
 */
#include "parser/AdtsFormat.h"

#include <gtest/gtest.h>

#include <cstring>

#include "parser/SystemStreamBuilder.h"
#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"
#include "tests/parser/NalStreams.h"

namespace {

bool Decode(const Bytes& bytes, AdtsSearch search, WAVEFORMATEX* pWfx = nullptr)
{
    const CExactSpan span(bytes);
    CMediaType mt;
    if (!DecodeAdtsHeader(span.data(), span.size(), search, &mt))
        return false;
    EXPECT_EQ(MEDIATYPE_Audio, mt.majortype);
    EXPECT_EQ(MEDIASUBTYPE_MPEG_ADTS_AAC, mt.subtype);
    EXPECT_EQ(FORMAT_WaveFormatEx, mt.formattype);
    EXPECT_EQ(sizeof(WAVEFORMATEX), mt.cbFormat);
    // A failed EXPECT does not stop the function, so the size is tested again before the copy.
    if (pWfx && mt.cbFormat >= sizeof(WAVEFORMATEX))
        std::memcpy(pWfx, mt.pbFormat, sizeof(WAVEFORMATEX));
    return true;
}

TEST(AdtsHeader, FieldsOfAnAacLcFrame)
{
    WAVEFORMATEX wfx{};
    ASSERT_TRUE(Decode(nal::AdtsFrame(), AdtsSearch::AtStart, &wfx));
    EXPECT_EQ(WAVE_FORMAT_MPEG_ADTS_AAC, wfx.wFormatTag);
    EXPECT_EQ(1, wfx.nChannels);
    EXPECT_EQ(48000u, wfx.nSamplesPerSec);
    // A 481-byte frame holds 1024 samples: 481 × 48000 / 1024 is 22546 after integer division.
    EXPECT_EQ(481u * 48000 / 1024, wfx.nAvgBytesPerSec);
    EXPECT_EQ(1, wfx.nBlockAlign);
    EXPECT_EQ(0, wfx.wBitsPerSample);
}

TEST(AdtsHeader, ChannelConfigurationSevenIsEightChannels)
{
    Bytes frame = nal::AdtsFrame();
    frame[2] |= 1;                                    // channel_configuration bit 2
    frame[3] = static_cast<BYTE>(frame[3] | 0xC0);    // bits 1..0
    WAVEFORMATEX wfx{};
    ASSERT_TRUE(Decode(frame, AdtsSearch::AtStart, &wfx));
    EXPECT_EQ(8, wfx.nChannels);
}

TEST(AdtsHeader, AFrameFurtherInIsFoundOnlyWhenSearched)
{
    // The third byte, 0xFF, looks like the start of a sync word, so the search has to get past a
    // false start.
    const Bytes shifted = Concat({{0x00, 0x12, 0xFF}, nal::AdtsFrame()});
    EXPECT_FALSE(Decode(shifted, AdtsSearch::AtStart));
    EXPECT_TRUE(Decode(shifted, AdtsSearch::Anywhere));
}

TEST(AdtsHeader, RejectsMpegAudioBadRatesShortFramesAndAMissingNextFrame)
{
    // MPEG-1 Layer II: layer bits not 00.
    EXPECT_FALSE(Decode({0xFF, 0xFD, 0x84, 0x04, 0x00, 0x00, 0x11, 0x22}, AdtsSearch::Anywhere));
    Bytes badRate = nal::AdtsFrame();
    // Clears the four-bit sampling frequency index and sets it to 13, a reserved value.
    badRate[2] = static_cast<BYTE>((badRate[2] & 0xC3) | (13 << 2));
    EXPECT_FALSE(Decode(badRate, AdtsSearch::AtStart));
    Bytes tooShort = nal::AdtsFrame();
    tooShort[3] &= 0xFC;
    tooShort[4] = 0x00;
    // The top three bits, 110, end the 13-bit length: 6 is less than the 7-byte header.
    tooShort[5] = 0xDF;  // frame_length 6
    EXPECT_FALSE(Decode(tooShort, AdtsSearch::AtStart));
    // The frame length points at bytes that are not the next frame.
    EXPECT_FALSE(Decode(Concat({nal::AdtsFrame(), {0x12, 0x34, 0x56}}), AdtsSearch::AtStart));
    // Seven bytes of the next frame are enough to confirm the first.
    EXPECT_TRUE(Decode(Concat({nal::AdtsFrame(), Head(nal::AdtsFrame(), 7)}), AdtsSearch::AtStart));
    EXPECT_FALSE(Decode(Head(nal::AdtsFrame(), 6), AdtsSearch::Anywhere));
}

}  // namespace
