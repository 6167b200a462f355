// What demux writes for DVD LPCM and subpicture streams: a WAV whose samples
// equal FFmpeg's decode of the stream, and a VobSub pair whose times are the
// stream's; --raw keeps the payload files.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

using json = nlohmann::json;

// Runs the demux command on DVD samples and judges it by what it leaves behind: its exit status,
// its output folder, its standard output and its messages. The LPCM cases walk the WAV header by
// fixed offsets and hash what follows it. The subpicture test runs demux several times into
// separate folders and checks the packs of the .sub against the payload files of a --raw run, with
// SubPayloads undoing the packing. Its last run replaces the first folder, so checks that read the
// first pair have to come before it.
class DvdStreamFilesTest : public CliTest {};

// Joins four bytes, lowest first: 80 BB 00 00 gives 0xBB80, 48000. The cast through unsigned char
// matters where char is signed, as 0x80 would otherwise widen to 0xFFFFFF80 and overwrite the
// higher bytes. The caller makes sure that at + 3 lies inside the string.
std::uint32_t Le32(const std::string& b, std::size_t at)
{
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

struct WavCase {
    const char* sample;
    const char* file;
    // Bytes before the first sample: 12 for RIFF and WAVE, 8 + 16 for a plain fmt chunk and 8 for
    // the data chunk's head make 44; a 40-byte extensible fmt chunk makes 68.
    std::size_t cbHeader;
    unsigned channels;
    unsigned rate;
    unsigned containerBits;
    // MD5 of `ffmpeg -i SAMPLE -map 0:a:0 -f s16le -` (s24le for 24-bit).
    const char* ffmpegPcmMd5;
};

class LpcmWav : public DvdStreamFilesTest, public testing::WithParamInterface<WavCase> {};

TEST_P(LpcmWav, DataEqualsFfmpegsDecode)
{
    const WavCase c = GetParam();
    const CliResult r = Run({"demux", SamplePath(c.sample), "-o", "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string wav = ReadFile(Folder() / "out" / c.file);
    // Stops here on a short file, because the reads below index into the header without a check of
    // their own.
    ASSERT_GT(wav.size(), c.cbHeader);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own eight bytes, the id and the size field.
    EXPECT_EQ(Le32(wav, 4), wav.size() - 8);
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    // The channel count is the 16-bit field at 22, the upper half of this word; the format tag
    // fills the lower half.
    EXPECT_EQ(Le32(wav, 20) >> 16, c.channels);
    EXPECT_EQ(Le32(wav, 24), c.rate);
    // Bits per sample sit at 34, above the block size at 32. Six channels of 24 bits give
    // 0x00180012, and the shift leaves 24.
    EXPECT_EQ(Le32(wav, 32) >> 16, c.containerBits);
    // The data chunk's id and size are the last eight bytes of the header, so this finds them at
    // 36 or at 60.
    EXPECT_EQ(wav.substr(c.cbHeader - 8, 4), "data");
    // The size must reach exactly to the end of the file, so a chunk after the samples would fail
    // here.
    EXPECT_EQ(Le32(wav, c.cbHeader - 4), wav.size() - c.cbHeader);
    EXPECT_EQ(Md5Of(wav.substr(c.cbHeader)), c.ffmpegPcmMd5);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, LpcmWav,
    testing::Values(WavCase{"dvd_lpcm_dts.vob", "2-LPCM.wav", 44, 1, 48000, 16, "2e0a97aaea092020f16ebb0f824ac6ea"},
                    WavCase{"dvd_lpcm24_96k.vob", "1-LPCM.wav", 68, 2, 96000, 24, "5de9eb3d550d2dfc4433e67642683fd1"},
                    WavCase{"dvd_lpcm24_6ch.vob", "1-LPCM.wav", 68, 6, 48000, 24, "0d14db561bbdeaa8b12878e19c0aae3a"}));

// The payloads the .sub's packs carry after their sub-stream id, joined.
std::string SubPayloads(const std::string& sub, unsigned char id)
{
    // Relies on one PES packet per 2048-byte pack. A trailing piece shorter than a pack is not
    // read by the loop; the remainder check after it reports that.
    std::string joined;
    for (std::size_t at = 0; at + 2048 <= sub.size(); at += 2048) {
        const std::string pack = sub.substr(at, 2048);
        // The explicit length 4 is needed because a string built from the bare literal would end
        // at its first zero byte.
        EXPECT_EQ(pack.substr(0, 4), std::string("\0\0\1\xBA", 4));
        EXPECT_EQ(pack.substr(14, 4), std::string("\0\0\1\xBD", 4));
        // The PES length is big-endian and counts from byte 20, just after the field itself.
        const std::size_t cbPes = static_cast<unsigned char>(pack[18]) << 8 | static_cast<unsigned char>(pack[19]);
        const std::size_t cbHeader = static_cast<unsigned char>(pack[22]);
        EXPECT_EQ(static_cast<unsigned char>(pack[23 + cbHeader]), id);
        // Takes off the 3 fixed header bytes, the optional fields and the id byte. With cbPes 2028
        // and cbHeader 5, that is 2019 bytes from offset 29, right up to the pack's end; a shorter
        // packet leaves its padding out.
        joined += pack.substr(24 + cbHeader, cbPes - 3 - cbHeader - 1);
    }
    EXPECT_EQ(sub.size() % 2048, 0u);
    return joined;
}

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    // Searching backwards from position 0 can match just at the line's start, which makes rfind a
    // prefix test.
    for (const std::string& line : Lines(text))
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

// ffprobe -show_packets of dvd_spu.vob's subtitle streams: 0x21 at 0.566733,
// 2.068233, 3.569733, 5.071233 s; 0x20 each second from 0.566733 s.
TEST_F(DvdStreamFilesTest, SubpicturesBecomeVobSubPairsWithTheStreamsTimes)
{
    CliResult r = Run({"demux", SamplePath("dvd_spu.vob"), "-o", "vobsub", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FolderEntries(Folder() / "vobsub"),
              (std::vector<std::string>{"1-Video.m2v", "2-AC3.ac3", "3-Subpicture-0xBD-0x21.idx", "3-Subpicture-0xBD-0x21.sub", "3-Subpicture-0xBD-0x21.sup",
                                        "4-Subpicture-0xBD-0x20.idx", "4-Subpicture-0xBD-0x20.sub", "4-Subpicture-0xBD-0x20.sup", "manifest.json"}));
    // Beside each pair, the payloads as the pin delivers them, as --raw writes them.
    ASSERT_EQ(Run({"demux", SamplePath("dvd_spu.vob"), "-o", "payloads", "-q", "--raw"}).status, 0);
    for (const char* sup : {"3-Subpicture-0xBD-0x21.sup", "4-Subpicture-0xBD-0x20.sup"})
        EXPECT_EQ(ReadFile(Folder() / "vobsub" / sup), ReadFile(Folder() / "payloads" / sup)) << sup;
    const std::string idx3 = ReadFile(Folder() / "vobsub/3-Subpicture-0xBD-0x21.idx");
    const std::string idx4 = ReadFile(Folder() / "vobsub/4-Subpicture-0xBD-0x20.idx");
    EXPECT_EQ(Lines(idx3).front(), "# VobSub index file, v7 (do not modify this line!)");
    EXPECT_EQ(LinesStartingWith(idx3, "size: "), std::vector<std::string>{"size: 720x480"});
    // The index follows the sub-stream id, not the pin order: 0x21 gives 1 although its pin comes
    // before that of 0x20.
    EXPECT_EQ(LinesStartingWith(idx3, "id: "), std::vector<std::string>{"id: --, index: 1"});
    EXPECT_EQ(LinesStartingWith(idx4, "id: "), std::vector<std::string>{"id: --, index: 0"});
    // Times are rounded to the millisecond, 3.569733 s to 3:570. File positions are hexadecimal,
    // and steps of 0x800 mean that each of these pictures fills one 2048-byte pack.
    EXPECT_EQ(LinesStartingWith(idx3, "timestamp: "),
              (std::vector<std::string>{"timestamp: 00:00:00:567, filepos: 000000000",
                                        "timestamp: 00:00:02:068, filepos: 000000800",
                                        "timestamp: 00:00:03:570, filepos: 000001000",
                                        "timestamp: 00:00:05:071, filepos: 000001800"}));
    EXPECT_EQ(LinesStartingWith(idx4, "timestamp: ").size(), 6u);
    // 0x2800 is five packs of 2048 bytes, the start of the sixth.
    EXPECT_EQ(LinesStartingWith(idx4, "timestamp: ").back(), "timestamp: 00:00:05:572, filepos: 000002800");

    const json manifest = json::parse(ReadFile(Folder() / "vobsub/manifest.json"));
    EXPECT_EQ(manifest["pins"][2]["file"], "3-Subpicture-0xBD-0x21.sub");
    EXPECT_EQ(manifest["pins"][2]["idx_file"], "3-Subpicture-0xBD-0x21.idx");

    // The packs carry exactly the payloads --raw writes.
    r = Run({"demux", SamplePath("dvd_spu.vob"), "-o", "raw", "-q", "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FolderEntries(Folder() / "raw"),
              (std::vector<std::string>{"1-Video.m2v", "2-AC3.ac3", "3-Subpicture-0xBD-0x21.sup", "4-Subpicture-0xBD-0x20.sup",
                                        "manifest.json"}));
    // Equality shows both that no payload byte is lost at a pack border and that no padding is
    // taken for payload.
    EXPECT_EQ(SubPayloads(ReadFile(Folder() / "vobsub/3-Subpicture-0xBD-0x21.sub"), 0x21),
              ReadFile(Folder() / "raw/3-Subpicture-0xBD-0x21.sup"));
    EXPECT_EQ(SubPayloads(ReadFile(Folder() / "vobsub/4-Subpicture-0xBD-0x20.sub"), 0x20),
              ReadFile(Folder() / "raw/4-Subpicture-0xBD-0x20.sup"));

    // A folder with .idx files is one an earlier run wrote: --force replaces it.
    r = Run({"demux", SamplePath("dvd_spu.vob"), "-o", "vobsub", "-q", "--force", "--pins", "0x20"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The pin keeps its number 4 though it is the sole one chosen, and nothing of pins 1 to 3 is
    // left from the first run.
    EXPECT_EQ(FolderEntries(Folder() / "vobsub"),
              (std::vector<std::string>{"4-Subpicture-0xBD-0x20.idx", "4-Subpicture-0xBD-0x20.sub", "4-Subpicture-0xBD-0x20.sup", "manifest.json"}));
}

TEST_F(DvdStreamFilesTest, PaletteOptionSetsTheIndexColours)
{
    // The last entry is in capitals to show that the index gets lower-case digits.
    const std::string palette =
        "000000,111111,222222,333333,444444,555555,666666,777777,888888,999999,aaaaaa,bbbbbb,cccccc,dddddd,eeeeee,FFFFFF";
    CliResult r = Run({"demux", SamplePath("dvd_spu.vob"), "-o", "pal", "-q", "--pins", "0x20", "--palette", palette});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LinesStartingWith(ReadFile(Folder() / "pal/4-Subpicture-0xBD-0x20.idx"), "palette: "),
              std::vector<std::string>{"palette: 000000, 111111, 222222, 333333, 444444, 555555, 666666, 777777, "
                                       "888888, 999999, aaaaaa, bbbbbb, cccccc, dddddd, eeeeee, ffffff"});

    r = Run({"demux", SamplePath("dvd_spu.vob"), "-o", "bad", "-q", "--palette", "000000,ffffff"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("--palette: a palette has 16 entries"), std::string::npos) << r.err;
    // A refused palette must not leave an output folder behind.
    EXPECT_FALSE(fs::exists(Folder() / "bad"));
}

// LPCM to standard output is a WAV too; --raw gives the payload.
TEST_F(DvdStreamFilesTest, StandardOutputCarriesTheWav)
{
    CliResult r = Run({"demux", SamplePath("dvd_lpcm_dts.vob"), "-o", "-", "-q", "--pins", "LPCM"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(r.out.size(), 44u);
    EXPECT_EQ(r.out.substr(0, 4), "RIFF");
    // The same digest as this sample's file case, so both ways out carry equal samples. The
    // header's size fields are not checked here.
    EXPECT_EQ(Md5Of(r.out.substr(44)), "2e0a97aaea092020f16ebb0f824ac6ea");

    r = Run({"demux", SamplePath("dvd_lpcm_dts.vob"), "-o", "-", "-q", "--pins", "LPCM", "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With --raw there is no header to skip, so the whole output is hashed; the first 12 digits
    // are compared.
    EXPECT_EQ(Md5Of(r.out).substr(0, 12), "c294584d91a9");
}

}  // namespace
}  // namespace cli_test
