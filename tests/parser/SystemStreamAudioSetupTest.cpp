// The system-stream probe's audio pin from the first MPEG audio header that the
// next frame confirms: a payload that starts inside a frame, and the low
// sampling rates of ISO/IEC 13818-3.
#include "parser/CSystemStreamParser.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/MemoryByteSource.h"
#include "common/RecordingSink.h"
#include "common/ScopedRegistry.h"
#include "parser/SystemStreamBuilder.h"
#include "winapi/FormatBlocks.h"

using testkit::CRecordingCallback;
using testkit::CRecordingSink;
using testkit::RecordedDelivery;

namespace {

// count frames of the header, cbFrame bytes each.
Bytes Frames(const Bytes& header, std::size_t cbFrame, std::size_t count)
{
    Bytes frames;
    for (std::size_t i = 0; i < count; ++i)
        frames = Concat({frames, AudioFrame(header, cbFrame)});
    return frames;
}

struct SystemAudioCase {
    const char* name;
    Bytes payload;
    DWORD nSamplesPerSec;
    WORD nChannels;
    WORD fwHeadLayer;
    WORD fwHeadFlags;
};

void PrintTo(const SystemAudioCase& c, std::ostream* os) { *os << c.name; }

class SystemStreamAudioSetup : public testing::TestWithParam<SystemAudioCase> {};

TEST_P(SystemStreamAudioSetup, PinTypeComesFromTheFirstConfirmedHeader)
{
    const SystemAudioCase& c = GetParam();
    const Bytes video = Concat({SequenceHeader(352, 240, 1, 4, 2875), GopHeader(), Bytes(40, 0x33)});
    CMemoryByteSource source(CSystemStreamBuilder()
                                 .Pack()
                                 .Packet(0xE0, video, Fields().Pts(9000))
                                 .Packet(0xC0, c.payload, Fields().Pts(9000))
                                 .PadTo(8192)
                                 .bytes());
    ScopedRegistry registry;
    CRecordingCallback callback;
    CSystemStreamParser parser{&callback};
    ASSERT_EQ(S_OK, parser.Probe(&source));
    const CRecordingSink* pAudio = callback.Sink(L"Audio");
    ASSERT_NE(nullptr, pAudio);
    ASSERT_EQ(sizeof(MPEG1WAVEFORMAT), pAudio->m_types.at(0).cbFormat);
    MPEG1WAVEFORMAT wf;
    std::memcpy(&wf, pAudio->m_types[0].pbFormat, sizeof(wf));
    EXPECT_EQ(c.nSamplesPerSec, wf.wfx.nSamplesPerSec);
    EXPECT_EQ(c.nChannels, wf.wfx.nChannels);
    EXPECT_EQ(c.fwHeadLayer, wf.fwHeadLayer);
    EXPECT_EQ(c.fwHeadFlags, wf.fwHeadFlags);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, SystemStreamAudioSetup,
    testing::Values(
        // The payload's first bytes read as a Layer I, 32 kHz header whose frame
        // length points at no other header; the real frames follow.
        SystemAudioCase{"StartingInsideAFrame",
                        Concat({{0xFF, 0xFF, 0x98, 0x00}, Bytes(100, 0x11), Frames({0xFF, 0xFD, 0xA4, 0xC4}, 576, 2)}),
                        48000, 1, ACM_MPEG_LAYER2, 4 + 8 + 16},
        SystemAudioCase{"LowSamplingRateLayerTwo", Frames({0xFF, 0xF5, 0x84, 0x04}, 384, 2), 24000, 2, ACM_MPEG_LAYER2,
                        4 + 8},
        SystemAudioCase{"LowSamplingRateLayerThree", Frames({0xFF, 0xF3, 0x40, 0xC4}, 104, 3), 22050, 1,
                        ACM_MPEG_LAYER3, 4 + 8}),
    [](const testing::TestParamInfo<SystemAudioCase>& info) { return std::string(info.param.name); });

}  // namespace
