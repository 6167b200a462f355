// DVD LPCM to WAV: the sample reorder for each word length and channel count,
// payloads cut inside a sample chunk, the RIFF header and its sizes written at
// the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/CLpcmToPcm.h"
#include "tools/CWavFileFormat.h"

namespace {

using Bytes = std::vector<BYTE>;

// Appends to memory; the room it offers in place is cbRoom bytes beyond what
// is asked (0: just what is asked, so that a conversion is cut into many).
class CMemoryWriter final : public CByteWriter {
public:
    explicit CMemoryWriter(std::size_t cbRoom = 4096) : m_cbRoom(cbRoom) {}
    HRESULT Put(const BYTE* p, std::size_t cb) override
    {
        bytes.insert(bytes.end(), p, p + cb);
        return S_OK;
    }
    HRESULT Claim(std::size_t cbMin, BYTE** pp, std::size_t* pcb) override
    {
        m_room.assign(cbMin + m_cbRoom, 0xEE);
        *pp = m_room.data();
        *pcb = m_room.size();
        return S_OK;
    }
    HRESULT Commit(std::size_t cb) override
    {
        EXPECT_LE(cb, m_room.size());
        return Put(m_room.data(), cb);
    }
    ULONGLONG Position() const override { return bytes.size(); }
    Bytes bytes;

private:
    std::size_t m_cbRoom;
    Bytes m_room;
};

// Appends to a file descriptor.
class CFdWriter final : public CByteWriter {
public:
    explicit CFdWriter(int fd) : m_fd(fd) {}
    HRESULT Put(const BYTE* p, std::size_t cb) override
    {
        m_cb += cb;
        return ::write(m_fd, p, cb) == static_cast<ssize_t>(cb) ? S_OK : E_FAIL;
    }
    HRESULT Claim(std::size_t cbMin, BYTE** pp, std::size_t* pcb) override
    {
        m_room.resize(cbMin + 100);
        *pp = m_room.data();
        *pcb = m_room.size();
        return S_OK;
    }
    HRESULT Commit(std::size_t cb) override { return Put(m_room.data(), cb); }
    ULONGLONG Position() const override { return m_cb; }

private:
    int m_fd;
    ULONGLONG m_cb = 0;
    Bytes m_room;
};

// A distinct sample value of the given word length for frame f, channel c.
std::uint32_t SampleValue(int bits, int f, int c)
{
    const std::uint32_t v = static_cast<std::uint32_t>(f * 0x9E3779B1u + c * 0x85EBCA77u + 0x1234567u);
    return v & ((1u << bits) - 1);
}

// DVD LPCM bytes of frames x channels samples, laid out as the stream carries
// them: 16-bit big-endian interleaved; 20/24-bit in chunks of 2 samples (one
// channel) or 4 (more), the high words first, then the low bits.
Bytes EncodeDvd(int bits, int channels, int frames)
{
    std::vector<std::uint32_t> s;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            s.push_back(SampleValue(bits, f, c));
    Bytes out;
    if (bits == 16) {
        for (std::uint32_t v : s) {
            out.push_back(static_cast<BYTE>(v >> 8));
            out.push_back(static_cast<BYTE>(v));
        }
        return out;
    }
    const std::size_t n = channels == 1 ? 2 : 4;
    for (std::size_t i = 0; i + n <= s.size(); i += n) {
        for (std::size_t k = 0; k < n; ++k) {
            out.push_back(static_cast<BYTE>(s[i + k] >> (bits - 8)));
            out.push_back(static_cast<BYTE>(s[i + k] >> (bits - 16)));
        }
        if (bits == 24) {
            for (std::size_t k = 0; k < n; ++k)
                out.push_back(static_cast<BYTE>(s[i + k]));
        } else {
            for (std::size_t k = 0; k < n; k += 2)
                out.push_back(static_cast<BYTE>((s[i + k] & 0xF) << 4 | (s[i + k + 1] & 0xF)));
        }
    }
    return out;
}

// The WAV data of the same samples: little-endian, 20-bit shifted up by 4 in 3 bytes.
Bytes EncodeWav(int bits, int channels, int frames)
{
    Bytes out;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            const std::uint32_t v = SampleValue(bits, f, c) << (bits == 20 ? 4 : 0);
            out.push_back(static_cast<BYTE>(v));
            out.push_back(static_cast<BYTE>(v >> 8));
            if (bits != 16)
                out.push_back(static_cast<BYTE>(v >> 16));
        }
    return out;
}

struct Layout {
    int bits;
    int channels;
};

class LpcmReorder : public testing::TestWithParam<Layout> {};

// Every cut of the payload, mid-chunk ones included, gives the same PCM.
TEST_P(LpcmReorder, PayloadCutAnywhereGivesTheSamePcm)
{
    const Layout l = GetParam();
    const int frames = 24;  // a whole number of chunks for every layout
    const Bytes in = EncodeDvd(l.bits, l.channels, frames);
    const Bytes expected = EncodeWav(l.bits, l.channels, frames);
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
        CLpcmToPcm convert;
        ASSERT_TRUE(convert.Reset(static_cast<WORD>(l.bits), static_cast<WORD>(l.channels)));
        // Room for one chunk at a time on odd cuts, plenty on even ones.
        CMemoryWriter out(cut % 2 ? 0 : 4096);
        ASSERT_EQ(convert.Convert(in.data(), cut, out), S_OK);
        ASSERT_EQ(convert.Pending(), cut % convert.ChunkIn()) << "cut at " << cut;
        ASSERT_EQ(convert.Convert(in.data() + cut, in.size() - cut, out), S_OK);
        EXPECT_EQ(convert.Pending(), 0u);
        ASSERT_EQ(out.bytes, expected) << l.bits << "-bit, " << l.channels << " channels, cut at " << cut;
    }
}

// Three cuts inside chunks in a row, each payload shorter than a chunk.
TEST_P(LpcmReorder, PayloadsShorterThanAChunkAreCarried)
{
    const Layout l = GetParam();
    const Bytes in = EncodeDvd(l.bits, l.channels, 8);
    CLpcmToPcm convert;
    ASSERT_TRUE(convert.Reset(static_cast<WORD>(l.bits), static_cast<WORD>(l.channels)));
    CMemoryWriter out;
    for (std::size_t at = 0; at < in.size(); at += 3)
        ASSERT_EQ(convert.Convert(in.data() + at, std::min<std::size_t>(3, in.size() - at), out), S_OK);
    EXPECT_EQ(out.bytes, EncodeWav(l.bits, l.channels, 8));
}

INSTANTIATE_TEST_SUITE_P(WordLengthsAndChannels, LpcmReorder,
                         testing::Values(Layout{16, 1}, Layout{16, 2}, Layout{16, 6}, Layout{20, 1}, Layout{20, 2},
                                         Layout{20, 6}, Layout{24, 1}, Layout{24, 2}, Layout{24, 6}),
                         [](const testing::TestParamInfo<Layout>& info) {
                             return std::to_string(info.param.bits) + "bit" + std::to_string(info.param.channels) +
                                    "ch";
                         });

// 20-bit stereo worked by hand: the high words of L0 R0 L1 R1, then one
// nibble each, to 24-bit containers with the low nibble zero.
TEST(LpcmToPcm, TwentyBitStereoByHand)
{
    const Bytes in = {0x12, 0x34, 0x67, 0x89, 0xBC, 0xDE, 0x01, 0x23, 0x5A, 0xF4};
    CLpcmToPcm convert;
    ASSERT_TRUE(convert.Reset(20, 2));
    CMemoryWriter out;
    ASSERT_EQ(convert.Convert(in.data(), in.size(), out), S_OK);
    EXPECT_EQ(out.bytes, (Bytes{0x50, 0x34, 0x12, 0xA0, 0x89, 0x67, 0xF0, 0xDE, 0xBC, 0x40, 0x23, 0x01}));
}

// 24-bit with six channels as FFmpeg's pcm_dvd encoder lays it out (chunks of
// four samples across channels of one frame and the next).
TEST(LpcmToPcm, TwentyFourBitSixChannelsInChunksOfFour)
{
    // Samples 1..12 of frames 0 and 1: high words 0x0001.., low bytes 0xA0...
    Bytes in;
    for (int chunk = 0; chunk < 3; ++chunk) {
        for (int k = 0; k < 4; ++k) {
            in.push_back(0x00);
            in.push_back(static_cast<BYTE>(chunk * 4 + k + 1));
        }
        for (int k = 0; k < 4; ++k)
            in.push_back(static_cast<BYTE>(0xA0 + chunk * 4 + k));
    }
    CLpcmToPcm convert;
    ASSERT_TRUE(convert.Reset(24, 6));
    CMemoryWriter out;
    ASSERT_EQ(convert.Convert(in.data(), in.size(), out), S_OK);
    ASSERT_EQ(out.bytes.size(), 36u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(out.bytes[3 * i], 0xA0 + i);
        EXPECT_EQ(out.bytes[3 * i + 1], i + 1);
        EXPECT_EQ(out.bytes[3 * i + 2], 0x00);
    }
}

TEST(LpcmToPcm, RefusesLayoutsItCannotWrite)
{
    CLpcmToPcm convert;
    EXPECT_FALSE(convert.Reset(18, 2));
    EXPECT_FALSE(convert.Reset(16, 0));
    EXPECT_FALSE(convert.Reset(24, 9));
}

std::uint32_t Le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
unsigned Le16(const BYTE* p) { return p[0] | p[1] << 8; }

TEST(WavHeader, SixteenBitMonoIsPlainPcm)
{
    BYTE h[CWavFileFormat::kMaxHeader];
    std::size_t at = 0;
    ASSERT_EQ(CWavFileFormat::BuildHeader(16, 48000, 1, 1000, h, &at), 44u);
    EXPECT_EQ(std::memcmp(h, "RIFF", 4), 0);
    EXPECT_EQ(Le32(h + 4), 36u + 1000u);
    EXPECT_EQ(std::memcmp(h + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(Le32(h + 16), 16u);
    EXPECT_EQ(Le16(h + 20), 1u);       // WAVE_FORMAT_PCM
    EXPECT_EQ(Le16(h + 22), 1u);
    EXPECT_EQ(Le32(h + 24), 48000u);
    EXPECT_EQ(Le32(h + 28), 96000u);
    EXPECT_EQ(Le16(h + 32), 2u);
    EXPECT_EQ(Le16(h + 34), 16u);
    EXPECT_EQ(std::memcmp(h + 36, "data", 4), 0);
    EXPECT_EQ(Le32(h + 40), 1000u);
    EXPECT_EQ(at, 40u);
}

struct ExtensibleCase {
    WORD bits;
    DWORD rate;
    WORD channels;
    unsigned validBits;
    unsigned blockAlign;
    std::uint32_t mask;
};

class WavExtensibleHeader : public testing::TestWithParam<ExtensibleCase> {};

TEST_P(WavExtensibleHeader, StatesContainerValidBitsAndMask)
{
    const ExtensibleCase c = GetParam();
    BYTE h[CWavFileFormat::kMaxHeader];
    std::size_t at = 0;
    ASSERT_EQ(CWavFileFormat::BuildHeader(c.bits, c.rate, c.channels, 0xFFFFFFFFu, h, &at), 68u);
    EXPECT_EQ(Le32(h + 4), 0xFFFFFFFFu);  // unknown until the end
    EXPECT_EQ(Le32(h + 16), 40u);
    EXPECT_EQ(Le16(h + 20), 0xFFFEu);
    EXPECT_EQ(Le16(h + 22), c.channels);
    EXPECT_EQ(Le32(h + 24), c.rate);
    EXPECT_EQ(Le32(h + 28), c.rate * c.blockAlign);
    EXPECT_EQ(Le16(h + 32), c.blockAlign);
    EXPECT_EQ(Le16(h + 34), c.bits == 16 ? 16u : 24u);
    EXPECT_EQ(Le16(h + 36), 22u);
    EXPECT_EQ(Le16(h + 38), c.validBits);
    EXPECT_EQ(Le32(h + 40), c.mask);
    EXPECT_EQ(Le32(h + 44), 1u);  // KSDATAFORMAT_SUBTYPE_PCM
    EXPECT_EQ(std::memcmp(h + 60, "data", 4), 0);
    EXPECT_EQ(Le32(h + 64), 0xFFFFFFFFu);
    EXPECT_EQ(at, 64u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WavExtensibleHeader,
                         testing::Values(ExtensibleCase{24, 96000, 2, 24, 6, 0x3}, ExtensibleCase{20, 48000, 1, 20, 3, 0x4},
                                         ExtensibleCase{16, 48000, 6, 16, 12, 0}, ExtensibleCase{24, 48000, 8, 24, 24, 0}));

// A DVD LPCM frame header: frame number, word length/rate/channels, dynamic range.
Bytes LpcmFrame(int bits, int rate96, int channels, const Bytes& audio)
{
    const int q = bits == 16 ? 0 : bits == 20 ? 1 : 2;
    Bytes f(3 + audio.size());
    f[0] = 0x01;
    f[1] = static_cast<BYTE>(q << 6 | rate96 << 4 | (channels - 1));
    f[2] = 0x80;
    std::copy(audio.begin(), audio.end(), f.begin() + 3);
    return f;
}

class WavFile : public testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/mpegsplit-wav-XXXXXX";
        m_fd = ::mkstemp(name);
        ASSERT_GE(m_fd, 0);
        m_path = name;
    }
    void TearDown() override
    {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    Bytes Contents() const
    {
        Bytes b(static_cast<std::size_t>(::lseek(m_fd, 0, SEEK_END)));
        EXPECT_EQ(::pread(m_fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
        return b;
    }
    int m_fd = -1;
    std::string m_path;
};

// The sizes say "to the end" while the run goes on and are written at Close;
// frames cut mid-chunk join up.
TEST_F(WavFile, SizesArePatchedAtTheEnd)
{
    const Bytes audio = EncodeDvd(24, 2, 8);  // 48 bytes, 4 chunks
    const Bytes first = LpcmFrame(24, 1, 2, Bytes(audio.begin(), audio.begin() + 17));
    const Bytes second = LpcmFrame(24, 1, 2, Bytes(audio.begin() + 17, audio.end()));
    CWavFileFormat wav(m_path, 16, 48000, 2);
    FormatFailure failure;
    CFdWriter out(m_fd);
    ASSERT_EQ(wav.Open(&failure), S_OK);
    ASSERT_EQ(wav.Write(first.data(), first.size(), true, 0.0, out, &failure), S_OK);
    ASSERT_EQ(wav.Write(second.data(), second.size(), false, 0.0, out, &failure), S_OK);
    ASSERT_EQ(wav.Finish(out, &failure), S_OK);

    Bytes early = Contents();  // what a run cut short leaves
    ASSERT_EQ(early.size(), 68u + 48u);
    EXPECT_EQ(Le32(early.data() + 4), 0xFFFFFFFFu);
    EXPECT_EQ(Le32(early.data() + 64), 0xFFFFFFFFu);
    EXPECT_EQ(Le32(early.data() + 24), 96000u);  // the frames' layout, not the pin's default

    ASSERT_EQ(wav.Close(m_fd, &failure), S_OK);
    const Bytes done = Contents();
    EXPECT_EQ(Le32(done.data() + 4), 60u + 48u);
    EXPECT_EQ(Le32(done.data() + 64), 48u);
    EXPECT_EQ(Bytes(done.begin() + 68, done.end()), EncodeWav(24, 2, 8));
}

// An odd data size (which whole sample chunks never give) is counted with its
// pad byte in the RIFF size.
TEST(WavHeader, RiffSizeCountsThePadOfAnOddDataChunk)
{
    BYTE h[CWavFileFormat::kMaxHeader];
    std::size_t at = 0;
    CWavFileFormat::BuildHeader(24, 48000, 1, 9, h, &at);
    EXPECT_EQ(Le32(h + 4), 60u + 9u + 1u);
    EXPECT_EQ(Le32(h + 64), 9u);
}

// A stream whose frames change layout is refused, not written as noise.
TEST_F(WavFile, LayoutChangeIsAFailure)
{
    const Bytes a = LpcmFrame(16, 0, 2, Bytes(8, 0));
    const Bytes b = LpcmFrame(16, 0, 1, Bytes(8, 0));
    CWavFileFormat wav(m_path, 16, 48000, 2);
    FormatFailure failure;
    CFdWriter out(m_fd);
    ASSERT_EQ(wav.Write(a.data(), a.size(), true, 0.0, out, &failure), S_OK);
    EXPECT_EQ(wav.Write(b.data(), b.size(), true, 0.0, out, &failure), VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(failure.hr, VFW_E_INVALIDMEDIATYPE);
    EXPECT_NE(failure.reason.find("changes from 16-bit 48000 Hz 2 channels to 16-bit 48000 Hz 1 channel"),
              std::string::npos)
        << failure.reason;
}

// No frame at all: a valid empty WAV in the pin's layout.
TEST_F(WavFile, NoFrameGivesAnEmptyWavOfThePinsLayout)
{
    CWavFileFormat wav(m_path, 16, 48000, 2);
    FormatFailure failure;
    CFdWriter out(m_fd);
    ASSERT_EQ(wav.Finish(out, &failure), S_OK);
    ASSERT_EQ(wav.Close(m_fd, &failure), S_OK);
    const Bytes done = Contents();
    ASSERT_EQ(done.size(), 44u);
    EXPECT_EQ(Le32(done.data() + 4), 36u);
    EXPECT_EQ(Le32(done.data() + 40), 0u);
    EXPECT_EQ(Le16(done.data() + 22), 2u);
}

}  // namespace
