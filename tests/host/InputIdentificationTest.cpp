/*
 * Checks how the first bytes of an input are turned into a kind and an offset. Small builders make
 * buffers in memory, and a table pairs each with the expected result. One parameterised test
 * passes every entry to IdentifyInput and also checks that a refusal reason exists exactly for the
 * kinds the splitter does not take. Two further tests cover short or missing input and a real
 * transport stream loaded through the file source.
 */
#include "host/InputIdentification.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/CFileSource.h"
#include "common/HostPipeline.h"

namespace {

using Bytes = std::vector<BYTE>;

// cPackets transport packets of stride bytes with the sync byte at phase.
Bytes TransportPackets(std::size_t stride, std::size_t phase, std::size_t cPackets)
{
    Bytes b(stride * cPackets, 0x00);
    for (std::size_t k = 0; k < cPackets; ++k) {
        // Packet k has its sync byte at k * stride + phase: with stride 188 and phase 100, at 100,
        // 288, 476. Eight bytes are written from there, so phase + 7 must stay below stride or the
        // last packet would run past the buffer.
        b[k * stride + phase] = 0x47;
        // A PES start in the payload, as a real stream carries: it must not make
        // the stream look like a program stream.
        b[k * stride + phase + 4] = 0x00;
        b[k * stride + phase + 5] = 0x00;
        b[k * stride + phase + 6] = 0x01;
        b[k * stride + phase + 7] = 0xE0;
    }
    return b;
}

// Puts a file signature in front of neutral filler. A prefix longer than cbTotal would be cut to
// that size.
Bytes WithPrefix(const std::string& prefix, std::size_t cbTotal = 4096)
{
    Bytes b(prefix.begin(), prefix.end());
    b.resize(cbTotal, 0x11);
    return b;
}

// Complete pack headers of 14 and 12 bytes. They share the four-byte start code and differ from
// the fifth byte on.
const Bytes kMpeg2Pack = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
const Bytes kMpeg1Pack = {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x59};

// The pack starts at index cbGarbage, which is therefore the offset to expect: 3000 filler bytes
// give offset 3000.
Bytes AfterGarbage(const Bytes& pack, std::size_t cbGarbage)
{
    Bytes b(cbGarbage, 0x33);
    b.insert(b.end(), pack.begin(), pack.end());
    b.resize(b.size() + 100, 0xFF);
    return b;
}

struct IdentityCase {
    const char* name;
    Bytes bytes;
    InputKind kind;
    DWORD dwOffset;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class Identify : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Identify, TellsWhatTheFirstBytesAre)
{
    const IdentityCase& c = GetParam();
    const InputIdentity id = IdentifyInput(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(id.kind, c.kind);
    EXPECT_EQ(id.dwOffset, c.dwOffset);
    // The two functions must agree: an accepted kind has an empty reason, a refused one has some
    // text.
    EXPECT_EQ(IsSplitterInput(id.kind), std::string(RefusalReason(id.kind)).empty());
}

// The offset for transport streams is that of the first sync byte, so 192-byte packets give 4. Two
// packets are enough evidence, one is not. The cut header has 13 of its 14 bytes and nothing after
// it. Signatures containing zero bytes are built with an explicit length, as the string would
// otherwise end at the first zero. The Mp4 literal is split so that the f of ftyp is not read as
// part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    InputIdentification, Identify,
    ::testing::Values(
        IdentityCase{"ProgramStream", AfterGarbage(kMpeg2Pack, 0), InputKind::ProgramStream, 0},
        IdentityCase{"SystemStream", AfterGarbage(kMpeg1Pack, 0), InputKind::SystemStream, 0},
        IdentityCase{"ProgramStreamAfterGarbage", AfterGarbage(kMpeg2Pack, 3000), InputKind::ProgramStream, 3000},
        IdentityCase{"CutPackHeaderIsNotOne", Bytes(kMpeg2Pack.begin(), kMpeg2Pack.end() - 1), InputKind::Unknown, 0},
        IdentityCase{"Transport188", TransportPackets(188, 0, 20), InputKind::TransportStream, 0},
        IdentityCase{"Transport188CutMidPacket", TransportPackets(188, 100, 20), InputKind::TransportStream, 100},
        IdentityCase{"TransportTwoPacketsOnly", TransportPackets(188, 0, 2), InputKind::TransportStream, 0},
        IdentityCase{"OnePacketIsNoEvidence", TransportPackets(188, 0, 1), InputKind::Unknown, 0},
        IdentityCase{"M2ts192", TransportPackets(192, 4, 20), InputKind::TransportStream192, 4},
        IdentityCase{"Transport204", TransportPackets(204, 0, 20), InputKind::TransportStream204, 0},
        IdentityCase{"Mp4", WithPrefix(std::string("\0\0\0\x18" "ftypisom", 12)), InputKind::IsoMedia, 0},
        IdentityCase{"Matroska", WithPrefix("\x1A\x45\xDF\xA3"), InputKind::Matroska, 0},
        IdentityCase{"Avi", WithPrefix(std::string("RIFF\x10\0\0\0AVI LIST", 16)), InputKind::Avi, 0},
        IdentityCase{"Wave", WithPrefix(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), InputKind::Wave, 0},
        IdentityCase{"Png", WithPrefix("\x89PNG\r\n\x1A\n"), InputKind::Png, 0},
        IdentityCase{"MpegVideo", WithPrefix(std::string("\0\0\x01\xB3", 4)), InputKind::MpegVideoElementary, 0},
        IdentityCase{"Noise", WithPrefix("hello"), InputKind::Unknown, 0}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

TEST(InputIdentification, ShortOrMissingInputIsUnknown)
{
    const BYTE b[] = {0x00, 0x00, 0x01};
    EXPECT_EQ(IdentifyInput(b, sizeof b).kind, InputKind::Unknown);
    // The length claims 100 bytes, so the null pointer itself has to be checked before anything is
    // read.
    EXPECT_EQ(IdentifyInput(nullptr, 100).kind, InputKind::Unknown);
}

TEST(FileSourceLoad, TransportStreamIsOfferedAsOne)
{
    auto* pSource = new CFileSource();
    ASSERT_EQ(S_OK, pSource->Load(testkit::SamplePath("foreign/testsrc.ts").c_str()));
    EXPECT_EQ(pSource->OutputType().subtype, MEDIASUBTYPE_MPEG2_TRANSPORT);
    EXPECT_EQ(pSource->Identity().kind, InputKind::TransportStream);
    pSource->Release();
}

}  // namespace
