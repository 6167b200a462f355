// Real audio streams made with FFmpeg (MPEG-2 low-sampling-rate Layer II and
// III, 44.1 kHz AC-3, DTS 5.1) and a DVD-style file cut inside its packets: the
// format block the probe offers states what FFprobe reads from each stream.
//   lsf_mp2_24k.vob   ffmpeg -f lavfi -i sine=frequency=440:sample_rate=24000 -t 1.5
//                     -c:a mp2 -b:a 64k -ar 24000 -f vob
//   lsf_mp3_22k.vob   ... sample_rate=22050 -t 1.5 -c:a libmp3lame -b:a 32k -ar 22050 -ac 1 -f vob
//   ac3_44k_448k.vob  ... sample_rate=44100 -t 1 -c:a ac3 -b:a 448k -ac 2 -f vob
//   dts_51.vob        ... sample_rate=48000 -t 0.5 -af aformat=channel_layouts=5.1(side)
//                     -c:a dca -strict -2 -b:a 768k -f vob
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "winapi/FormatBlocks.h"
#include "parser/SystemStreamBuilder.h"
#include "tests/parser/ProgramStreamFixtures.h"

namespace {

Bytes ReadSample(const char* pszName)
{
    std::ifstream file(std::string(MPEGSPLIT_SAMPLES_DIR) + "/" + pszName, std::ios::binary);
    EXPECT_TRUE(file) << pszName;
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct AudioSampleCase {
    const char* name;
    const char* file;
    std::size_t cbCut;  // bytes dropped from the file's start
    const wchar_t* pin;
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD fwHeadLayer = 0;   // MPEG audio only
    WORD fwHeadFlags = 0;
};

void PrintTo(const AudioSampleCase& c, std::ostream* os) { *os << c.name; }

class AudioSampleFormat : public testing::TestWithParam<AudioSampleCase> {};

TEST_P(AudioSampleFormat, BlockStatesTheStreamsLayerRateAndChannels)
{
    const AudioSampleCase& c = GetParam();
    const Bytes file = ReadSample(c.file);
    ASSERT_GT(file.size(), c.cbCut);
    CMemoryByteSource source(Bytes(file.begin() + static_cast<std::ptrdiff_t>(c.cbCut), file.end()));
    ScopedRegistry registry;
    CRecordingCallback callback;
    TestProgramStreamParser parser{&callback};
    ASSERT_EQ(S_OK, parser.Probe(&source));
    const CRecordingSink* pSink = callback.Sink(c.pin);
    ASSERT_NE(nullptr, pSink);
    ASSERT_FALSE(pSink->m_types.empty());
    const CMediaType& mt = pSink->m_types[0];
    ASSERT_GE(mt.cbFormat, sizeof(WAVEFORMATEX));
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, mt.pbFormat, sizeof(wfx));
    EXPECT_EQ(c.wFormatTag, wfx.wFormatTag);
    EXPECT_EQ(c.nChannels, wfx.nChannels);
    EXPECT_EQ(c.nSamplesPerSec, wfx.nSamplesPerSec);
    EXPECT_EQ(c.nAvgBytesPerSec, wfx.nAvgBytesPerSec);
    EXPECT_EQ(c.nBlockAlign, wfx.nBlockAlign);
    if (c.wFormatTag == WAVE_FORMAT_MPEG) {
        ASSERT_EQ(sizeof(MPEG1WAVEFORMAT), mt.cbFormat);
        MPEG1WAVEFORMAT wf;
        std::memcpy(&wf, mt.pbFormat, sizeof(wf));
        EXPECT_EQ(c.fwHeadLayer, wf.fwHeadLayer);
        EXPECT_EQ(c.fwHeadFlags, wf.fwHeadFlags);
        // Every type the pin offers carries the same block.
        for (const CMediaType& other : pSink->m_types)
            EXPECT_EQ(0, std::memcmp(other.pbFormat, mt.pbFormat, mt.cbFormat));
    }
    if (c.wFormatTag == WAVE_FORMAT_DOLBY_AC3) {
        ASSERT_EQ(23u, mt.cbFormat);
        EXPECT_EQ((Bytes{1, 0, 0, 0, 0}), Bytes(mt.pbFormat + 18, mt.pbFormat + 23));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, AudioSampleFormat,
    testing::Values(
        // Low sampling rates: no ACM_MPEG_ID_MPEG1; 4 + 8 are original and no CRC.
        AudioSampleCase{"LowSamplingRateLayerTwo24k", "lsf_mp2_24k.vob", 0, L"Audio", WAVE_FORMAT_MPEG, 1, 24000, 8000,
                        384, ACM_MPEG_LAYER2, 4 + 8},
        AudioSampleCase{"LowSamplingRateLayerThree22k", "lsf_mp3_22k.vob", 0, L"Audio", WAVE_FORMAT_MPEG, 1, 22050,
                        4000, 1, ACM_MPEG_LAYER3, 4 + 8},
        AudioSampleCase{"Ac3Stereo44k448k", "ac3_44k_448k.vob", 0, L"AC3", WAVE_FORMAT_DOLBY_AC3, 2, 44100, 56000,
                        1950},
        AudioSampleCase{"DtsFivePointOne", "dts_51.vob", 0, L"DTS", WAVE_FORMAT_DTS2, 6, 48000, 96000, 1024},
        // The clean start keeps its block; cut 100 packs in, the first audio
        // payload starts inside a frame.
        AudioSampleCase{"DvdLayerTwoMono", "dvd_ac3_mp2.vob", 0, L"Audio", WAVE_FORMAT_MPEG, 1, 48000, 24000, 576,
                        ACM_MPEG_LAYER2, 4 + 8 + 16},
        AudioSampleCase{"DvdCutLayerTwoMono", "dvd_ac3_mp2.vob", 100 * 2048, L"Audio", WAVE_FORMAT_MPEG, 1, 48000,
                        24000, 576, ACM_MPEG_LAYER2, 4 + 8 + 16},
        AudioSampleCase{"DvdCutAc3Stereo", "dvd_ac3_mp2.vob", 100 * 2048, L"AC3", WAVE_FORMAT_DOLBY_AC3, 2, 48000,
                        24000, 768},
        AudioSampleCase{"DvdCutAtAnOddByteAc3Stereo", "dvd_ac3_mp2.vob", 100 * 2048 + 777, L"AC3",
                        WAVE_FORMAT_DOLBY_AC3, 2, 48000, 24000, 768}),
    [](const testing::TestParamInfo<AudioSampleCase>& info) { return std::string(info.param.name); });

// A DVD AC-3 packet whose bytes before the first access unit begin like a sync
// frame of another stream (32 kHz, 640 kbit/s, its successor past the packet):
// the frame the sub-stream header's pointer names gives the block.
TEST(Ac3SubStream, FirstAccessUnitPointerNamesTheFrame)
{
    const Bytes tail = {0x0B, 0x77, 0x00, 0x00, 0xA4, 0x40, 0x40, 0x00, 0x00, 0x00};  // fscod 2, frmsizecod 36
    Bytes frame = {0x0B, 0x77, 0x00, 0x00, 0x5E, 0x40, 0x40, 0x00};  // 44.1 kHz, frmsizecod 30, 2/0
    frame.resize(1950, 0x00);
    const std::size_t pointer = tail.size() + 1;
    const Bytes payload = Concat({{0x80, 0x01, static_cast<BYTE>(pointer >> 8), static_cast<BYTE>(pointer)}, tail,
                                  frame, Head(frame, 8)});
    PackBuilder stream;
    stream.Pack().Add(PesBuilder(0xBD).Pts(90000).Payload(payload));
    stream.Pack().Add(PesBuilder(0xE0).Pts(90000).Payload(es::Mpeg2SequenceStart()));
    CMemoryByteSource source(stream.Build());
    ScopedRegistry registry;
    CRecordingCallback callback;
    TestProgramStreamParser parser{&callback};
    ASSERT_EQ(S_OK, parser.Probe(&source));
    const CRecordingSink* pSink = callback.Sink(L"AC3");
    ASSERT_NE(nullptr, pSink);
    WAVEFORMATEX wfx;
    ASSERT_GE(pSink->m_types.at(0).cbFormat, sizeof(wfx));
    std::memcpy(&wfx, pSink->m_types[0].pbFormat, sizeof(wfx));
    EXPECT_EQ(44100u, wfx.nSamplesPerSec);
    EXPECT_EQ(2, wfx.nChannels);
    EXPECT_EQ(56000u, wfx.nAvgBytesPerSec);
    EXPECT_EQ(1950, wfx.nBlockAlign);
}

// A cut whose first AC-3 packet holds only the middle of a frame (its header
// counts no frame starting in it): the block comes from the next packet's frame,
// not from the fixed values.
TEST(Ac3SubStream, PacketWithoutAFrameStartLeavesTheSetupToTheNext)
{
    Bytes frame = {0x0B, 0x77, 0x00, 0x00, 0x5E, 0x40, 0x40, 0x00};  // 44.1 kHz, 448 kbit/s, 2/0
    frame.resize(1950, 0x00);
    const Bytes middle = Concat({{0x80, 0x00, 0x07, 0xD0}, Bytes(1500, 0x2A)});  // count 0, pointer past the packet
    const Bytes next = Concat({{0x80, 0x01, 0x00, 0x01}, frame, Head(frame, 8)});
    PackBuilder stream;
    stream.Pack().Add(PesBuilder(0xBD).Pts(90000).Payload(middle)).PadPackTo();
    stream.Pack().Add(PesBuilder(0xE0).Pts(90000).Payload(es::Mpeg2SequenceStart())).PadPackTo();
    stream.Pack().Add(PesBuilder(0xBD).Pts(99000).Payload(next)).PadPackTo();
    stream.Pack().Add(PesBuilder(0xE0).Pts(99000).Payload(es::Mpeg2SequenceStart())).PadPackTo();
    CMemoryByteSource source(stream.Build());
    ScopedRegistry registry;
    CRecordingCallback callback;
    TestProgramStreamParser parser{&callback};
    ASSERT_EQ(S_OK, parser.Probe(&source));
    ASSERT_EQ(1u, callback.Named(L"AC3").size());
    WAVEFORMATEX wfx;
    const CMediaType& mt = callback.Sink(L"AC3")->m_types.at(0);
    ASSERT_GE(mt.cbFormat, sizeof(wfx));
    std::memcpy(&wfx, mt.pbFormat, sizeof(wfx));
    EXPECT_EQ(44100u, wfx.nSamplesPerSec);
    EXPECT_EQ(2, wfx.nChannels);
}

}  // namespace
