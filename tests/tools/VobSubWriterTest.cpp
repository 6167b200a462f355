// VobSub: the .idx settings block and timestamp lines, the palette from a
// program chain's YCrCb and from the command line, and the .sub's packs.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/CVobSubFormat.h"
#include "tools/CVobSubIndex.h"
#include "tools/VobSubPalette.h"

namespace {

using Bytes = std::vector<BYTE>;

// Collects what the writer emits so a test can inspect it byte by byte. Only Put succeeds; an
// attempt to claim buffer space fails the test at once, since whole packs are expected through
// Put.
class CMemoryWriter final : public CByteWriter {
public:
    HRESULT Put(const BYTE* p, std::size_t cb) override
    {
        bytes.insert(bytes.end(), p, p + cb);
        return S_OK;
    }
    HRESULT Claim(std::size_t, BYTE**, std::size_t*) override
    {
        ADD_FAILURE() << "the VobSub writer appends whole packs";
        return E_UNEXPECTED;
    }
    HRESULT Commit(std::size_t) override { return E_UNEXPECTED; }
    // The offset at which the next Put lands. It grows by 2048 with each pack, which is what the
    // filepos values in the index lines are checked against.
    ULONGLONG Position() const override { return bytes.size(); }
    Bytes bytes;
};

TEST(VobSubIndex, HeaderStatesSizePaletteAndStream)
{
    VobSubSettings s;
    s.dwWidth = 720;
    s.dwHeight = 576;
    s.language = "fr";
    s.iIndex = 3;
    // Only the first and last entries are changed, so the neighbours f0f0f0 and 33fafa checked
    // below must come from the default palette, and the hex must come out in lower case.
    s.palette[0] = 0x102030;
    s.palette[15] = 0xABCDEF;
    const std::string h = CVobSubIndex::Header(s);
    // rfind with position 0 can match only at the start, so this is a prefix test: the version
    // line has to be the first one.
    EXPECT_EQ(h.rfind("# VobSub index file, v7 (do not modify this line!)\n", 0), 0u);
    EXPECT_NE(h.find("\nsize: 720x576\n"), std::string::npos);
    EXPECT_NE(h.find("\npalette: 102030, f0f0f0, "), std::string::npos);
    EXPECT_NE(h.find(", 33fafa, abcdef\n"), std::string::npos);
    EXPECT_NE(h.find("\ncustom colors: OFF, tridx: 0000, colors: 000000, 000000, 000000, 000000\n"),
              std::string::npos);
    EXPECT_NE(h.find("\nlangidx: 3\n"), std::string::npos);
    // The expected text is 17 characters with its newline, so this also proves that the id line
    // ends the header and timestamp lines can follow directly. Its index and the langidx line both
    // come from iIndex.
    EXPECT_EQ(h.substr(h.size() - 17), "id: fr, index: 3\n");
    for (const char* line : {"org: 0, 0", "scale: 100%, 100%", "alpha: 100%", "smooth: OFF", "fadein/out: 50, 50",
                             "align: OFF at LEFT TOP", "time offset: 0", "forced subs: OFF"})
        EXPECT_NE(h.find(std::string("\n") + line + "\n"), std::string::npos) << line;
}

// A time and a pack offset with the exact line they must give. 59.9996 s is 59999.6 ms, which
// rounds to 60000 and has to carry into the minutes as 00:01:00:000, never 00:00:59:1000. A
// negative time is written as zero. The offset is lower-case hex padded to nine digits.
struct EntryCase {
    double seconds;
    ULONGLONG filepos;
    const char* line;
};

class VobSubTimestamp : public testing::TestWithParam<EntryCase> {};

TEST_P(VobSubTimestamp, RoundsToTheMillisecond)
{
    char buf[96];
    // The returned length, not a terminator, decides how much of the buffer is compared, so a
    // wrong count fails as surely as wrong text.
    const int n = CVobSubIndex::FormatEntry(buf, sizeof buf, GetParam().seconds, GetParam().filepos);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, VobSubTimestamp,
    testing::Values(EntryCase{0.0, 0, "timestamp: 00:00:00:000, filepos: 000000000\n"},
                    EntryCase{0.566733, 0x800, "timestamp: 00:00:00:567, filepos: 000000800\n"},
                    EntryCase{3723.4564, 0x1f800, "timestamp: 01:02:03:456, filepos: 00001f800\n"},
                    EntryCase{59.9996, 0xabcdef012, "timestamp: 00:01:00:000, filepos: abcdef012\n"},
                    EntryCase{-1.0, 0, "timestamp: 00:00:00:000, filepos: 000000000\n"}));

TEST(VobSubPalette, YCrCbToRgbByBt601)
{
    // Each entry holds Y, Cr and Cb from the high byte down. 0x51F05A is Y 81, Cr 240 and Cb 90,
    // and taking 128 from the last two leaves the 112 and -38 used in the sums below. Swapping Cr
    // and Cb would exchange the roles of red and blue.
    std::array<std::uint32_t, 16> ycrcb{};
    ycrcb.fill(0x108080);          // black: Y 16, no colour
    ycrcb[1] = 0xEB8080;           // white
    ycrcb[2] = 0x51F05A;           // R = 81 + 1.402 * 112 = 238.0, G = 81 + 0.344 * 38 - 0.714 * 112 = 14.1,
                                   // B = 81 - 1.772 * 38 = 13.7
    ycrcb[3] = 0xFFFFFF;           // clamped: R, B over 255
    ycrcb[4] = 0x000000;           // clamped: G over 255, R and B under 0
    const VobSubPalette rgb = VobSubPaletteFromYCrCb(ycrcb);
    // Luma is not stretched to full range: Y 16 stays 0x10 and Y 235 stays 0xEB.
    EXPECT_EQ(rgb[0], 0x101010u);
    EXPECT_EQ(rgb[1], 0xEBEBEBu);
    EXPECT_EQ(rgb[2], 0xEE0E0Eu);
    EXPECT_EQ(rgb[3], 0xFF79FFu);  // G = 255 - 0.344 * 127 - 0.714 * 127 = 120.6
    EXPECT_EQ(rgb[4], 0x008700u);  // G = 0 + 0.344 * 128 + 0.714 * 128 = 135.4
}

TEST(VobSubPalette, ParsesSixteenEntries)
{
    VobSubPalette p{};
    std::string why;
    // Entries may be parted by a comma, by a comma with spaces around it, or by a space alone, as
    // between 123456 and AbCdEf. Hex digits count in either case.
    const std::string text = "000000,ffffff, 808080 ,123456 AbCdEf,000005,000006,000007,"
                             "000008,000009,00000a,00000b,00000c,00000d,00000e,00000f";
    ASSERT_TRUE(ParseVobSubPalette(text, &p, &why)) << why;
    EXPECT_EQ(p[0], 0x000000u);
    EXPECT_EQ(p[1], 0xFFFFFFu);
    EXPECT_EQ(p[2], 0x808080u);
    EXPECT_EQ(p[3], 0x123456u);
    EXPECT_EQ(p[4], 0xABCDEFu);
    EXPECT_EQ(p[15], 0x00000Fu);
}

// Each refusal must leave the palette as it was and, where checked, give a reason that states the
// count found or quotes the bad entry.
TEST(VobSubPalette, RefusesWhatIsNotSixteenColours)
{
    VobSubPalette p = DefaultVobSubPalette();
    const VobSubPalette before = p;
    std::string why;
    EXPECT_FALSE(ParseVobSubPalette("", &p, &why));
    EXPECT_NE(why.find("not 0"), std::string::npos) << why;
    std::string fifteen, seventeen;
    for (int i = 0; i < 15; ++i)
        fifteen += "102030,";
    seventeen = fifteen + "102030,102030";
    EXPECT_FALSE(ParseVobSubPalette(fifteen, &p, &why));
    // The text ends in a comma, yet the count is 15: a trailing separator does not open an empty
    // sixteenth entry.
    EXPECT_NE(why.find("not 15"), std::string::npos) << why;
    EXPECT_FALSE(ParseVobSubPalette(seventeen, &p, &why));
    EXPECT_FALSE(ParseVobSubPalette(fifteen + "12345g", &p, &why));
    // Entries are numbered from 1 in the message, so the one after fifteen good ones is entry 16.
    EXPECT_NE(why.find("entry 16 is \"12345g\""), std::string::npos) << why;
    EXPECT_FALSE(ParseVobSubPalette(fifteen + "1234567", &p, &why));
    EXPECT_EQ(p, before);  // untouched on a refusal
}

// The .sub's packs and the .idx lines of a few subpictures.
class VobSubFile : public testing::Test {
protected:
    void SetUp() override
    {
        // mkstemp overwrites the six X's in place, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/mpegsplit-idx-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        // Only the path is kept. The descriptor is already closed, because the format under test
        // opens the index itself by name.
        m_idx = name;
    }
    void TearDown() override { ::unlink(m_idx.c_str()); }
    // Returns the timestamp lines alone, in file order and without newlines, skipping the settings
    // block. Call it after Close, when the index is complete.
    std::vector<std::string> IndexLines() const
    {
        std::ifstream in(m_idx);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("timestamp: ", 0) == 0)
                lines.push_back(line);
        return lines;
    }
    std::string m_idx;
};

// A subpicture unit of cb bytes whose first two give its size.
Bytes Unit(std::size_t cb, BYTE fill)
{
    // The size is big-endian and counts its own two bytes: 3000 is 0x0BB8, stored as 0B B8. cb
    // must be at least 2 for the writes below and at most 65535 to fit.
    Bytes u(cb, fill);
    u[0] = static_cast<BYTE>(cb >> 8);
    u[1] = static_cast<BYTE>(cb);
    return u;
}

// Reassembles the 33-bit PTS from its five bytes. The shifts drop the marker bit that ends the
// first, third and fifth bytes, leaving 3, 8, 7, 8 and 7 bits of time.
std::uint64_t PtsAt(const BYTE* p)
{
    return (std::uint64_t{p[0]} >> 1 & 7) << 30 | std::uint64_t{p[1]} << 22 | std::uint64_t{p[2]} >> 1 << 15 |
           std::uint64_t{p[3]} << 7 | p[4] >> 1;
}

TEST_F(VobSubFile, EachPayloadInPacksOfTwoKilobytes)
{
    CVobSubFormat sub(m_idx, VobSubSettings{}, 0x21);
    FormatFailure failure;
    ASSERT_EQ(sub.Open(&failure), S_OK);
    CMemoryWriter out;
    const Bytes a = Unit(38, 0xAA);
    // A unit of 3000 bytes over two payloads, the second without a time.
    const Bytes b = Unit(3000, 0xBB);
    const Bytes b1(b.begin(), b.begin() + 2000), b2(b.begin() + 2000, b.end());
    // A payload larger than a pack holds: split over two packs.
    const Bytes c = Unit(2500, 0xCC);
    ASSERT_EQ(sub.Write(a.data(), a.size(), true, 1.5, out, &failure), S_OK);
    ASSERT_EQ(sub.Write(b1.data(), b1.size(), true, 2.0, out, &failure), S_OK);
    ASSERT_EQ(sub.Write(b2.data(), b2.size(), false, 0.0, out, &failure), S_OK);
    ASSERT_EQ(sub.Write(c.data(), c.size(), true, 3723.4564, out, &failure), S_OK);
    // A unit after a complete one, with no time of its own: the last time seen.
    ASSERT_EQ(sub.Write(a.data(), a.size(), false, 0.0, out, &failure), S_OK);
    ASSERT_EQ(sub.Finish(out, &failure), S_OK);
    ASSERT_EQ(sub.Close(-1, &failure), S_OK);
    EXPECT_EQ(sub.Subpictures(), 4u);

    ASSERT_EQ(out.bytes.size(), 6u * 2048);
    // With a PTS a pack has 14 + 6 + 3 + 5 + 1 = 29 bytes before the data, so kMaxWithPts is 2019
    // and the 2500-byte unit splits into 2019 and 481.
    const std::size_t payloads[6] = {38, 2000, 1000, CVobSubFormat::kMaxWithPts, 2500 - CVobSubFormat::kMaxWithPts, 38};
    // Only a pack that begins a payload written with a time carries a PTS. The second half of the
    // split unit has none, and neither has the last unit, though its index line repeats the
    // previous time.
    const bool timed[6] = {true, true, false, true, false, false};
    Bytes joined;
    for (std::size_t i = 0; i < 6; ++i) {
        const BYTE* pack = out.bytes.data() + i * 2048;
        EXPECT_EQ(Bytes(pack, pack + 4), (Bytes{0x00, 0x00, 0x01, 0xBA})) << i;
        EXPECT_EQ(pack[4] & 0xC4, 0x44) << "MPEG-2 pack header markers";
        EXPECT_EQ(pack[13] & 0x07, 0) << "no pack stuffing";
        const BYTE* pes = pack + 14;
        ASSERT_EQ(Bytes(pes, pes + 4), (Bytes{0x00, 0x00, 0x01, 0xBD})) << i;
        const std::size_t cbPes = static_cast<std::size_t>(pes[4] << 8 | pes[5]);
        EXPECT_EQ(pes[6], 0x81);
        EXPECT_EQ(pes[7] == 0x80, timed[i]) << i;
        const std::size_t cbHeader = pes[8];
        const BYTE* id = pes + 9 + cbHeader;
        EXPECT_EQ(*id, 0x21) << i;
        // The PES length counts what follows it: three fixed bytes, the optional header, the
        // sub-stream id and the data. For the first pack that is 3 + 5 + 1 + 38 = 47.
        EXPECT_EQ(cbPes, 3 + cbHeader + 1 + payloads[i]) << i;
        joined.insert(joined.end(), id + 1, id + 1 + payloads[i]);
        const std::size_t end = 14 + 6 + cbPes;
        // A full pack, such as the fourth, ends exactly at 2048 and has no padding. The first ends
        // at 67, so its padding packet must state 1975 bytes after its own six.
        if (end < 2048) {
            // The rest is one padding packet.
            const BYTE* pad = pack + end;
            ASSERT_EQ(Bytes(pad, pad + 4), (Bytes{0x00, 0x00, 0x01, 0xBE})) << i;
            EXPECT_EQ(end + 6 + static_cast<std::size_t>(pad[4] << 8 | pad[5]), 2048u) << i;
        }
        if (i == 3) {
            // The PTS comes from the unrounded time. The index's 3723.456 s would give 335111040,
            // 36 ticks less.
            EXPECT_EQ(PtsAt(pes + 9), 335111076u);  // 3723.4564 s at 90 kHz
        }
    }
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    all.insert(all.end(), a.begin(), a.end());
    EXPECT_EQ(joined, all);
    // Six packs but four lines: one for each unit, at the pack where it starts. The third unit
    // starts in pack 3, at 3 * 2048 = 0x1800, and the fourth in pack 5, at 0x2800.
    EXPECT_EQ(IndexLines(), (std::vector<std::string>{"timestamp: 00:00:01:500, filepos: 000000000",
                                                      "timestamp: 00:00:02:000, filepos: 000000800",
                                                      "timestamp: 01:02:03:456, filepos: 000001800",
                                                      "timestamp: 01:02:03:456, filepos: 000002800"}));
}

// A pack left with fewer bytes than a padding packet needs takes them as PES
// header stuffing.
TEST_F(VobSubFile, ShortRemainderBecomesHeaderStuffing)
{
    CVobSubFormat sub(m_idx, VobSubSettings{}, 0x20);
    FormatFailure failure;
    ASSERT_EQ(sub.Open(&failure), S_OK);
    CMemoryWriter out;
    // Three bytes under the maximum leaves 3 bytes of the pack, fewer than the 6 a padding
    // packet's start code and length take.
    const Bytes u = Unit(CVobSubFormat::kMaxWithPts - 3, 0x55);
    ASSERT_EQ(sub.Write(u.data(), u.size(), true, 0.0, out, &failure), S_OK);
    ASSERT_EQ(out.bytes.size(), 2048u);
    const BYTE* pes = out.bytes.data() + 14;
    // The header length covers the 5 PTS bytes and 3 stuffing bytes, so the stuffing lies at pes +
    // 14 and the sub-stream id moves to pes + 17.
    EXPECT_EQ(pes[8], 5 + 3);
    EXPECT_EQ(Bytes(pes + 14, pes + 17), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pes[17], 0x20);
    EXPECT_EQ(14u + 6u + static_cast<std::size_t>(pes[4] << 8 | pes[5]), 2048u);
}

// The folder does not exist, so Open itself must fail, before any subpicture is written, and must
// report both the path and a reason.
TEST_F(VobSubFile, UnwritableIndexIsNamed)
{
    CVobSubFormat sub("/nonexistent-folder/x.idx", VobSubSettings{}, 0x20);
    FormatFailure failure;
    EXPECT_TRUE(FAILED(sub.Open(&failure)));
    EXPECT_EQ(failure.path, "/nonexistent-folder/x.idx");
    EXPECT_FALSE(failure.reason.empty());
}

}  // namespace
