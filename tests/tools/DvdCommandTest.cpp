// mpegsplit probe and demux of a DVD (the authored disc in samples/dvd: two
// titles, three chapters in title 1, AC-3 "en" and MP2 "fr" audio, subpictures
// "en" and "de" from 3 s on, title 1 across VTS_01_1.VOB and VTS_01_2.VOB), and
// demux of VOB files joined end to end.
#include <fstream>

#include <nlohmann/json.hpp>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

using json = nlohmann::json;

// The folder that holds VIDEO_TS. The tool is given either this path or the VIDEO_TS folder inside
// it, and both must read as the same disc.
std::string Disc() { return SamplePath("dvd"); }
// Vob(2) ends in VTS_01_2.VOB. Title 1 runs across parts 1 and 2, so a test that joins them must
// keep that order.
std::string Vob(int n) { return SamplePath("dvd/VIDEO_TS/VTS_01_") + std::to_string(n) + ".VOB"; }

// Picture start codes (ISO/IEC 13818-2) in a video elementary stream.
std::size_t Pictures(const std::string& video)
{
    std::size_t n = 0;
    // The length 4 is needed because the code begins with zero bytes: without it the string would
    // end at the first one and be empty. Each search resumes behind the four bytes just matched.
    for (std::size_t at = video.find(std::string("\0\0\1\0", 4)); at != std::string::npos;
         at = video.find(std::string("\0\0\1\0", 4), at + 4))
        ++n;
    return n;
}

class DvdCommandTest : public CliTest {
protected:
    // A skip raised in SetUp keeps the test body from running, so in a build without libdvdread
    // the tests on this fixture are reported as skipped, not failed.
    void SetUp() override
    {
        // The override hides the base version, so it has to be called by hand for the base fixture
        // to be prepared.
        CliTest::SetUp();
#if !defined(MPEGSPLIT_HAVE_DVDREAD)
        GTEST_SKIP() << "built without libdvdread";
#endif
    }
};

// Checks the same facts twice: first as the text listing, line by line, then as JSON.
TEST_F(DvdCommandTest, ProbeListsTheTitlesChaptersAndLanguagesOfTheIfo)
{
    CliResult r = Run({"probe", Disc()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    const std::vector<std::string> expected{
        Disc() + ": DVD-Video folder, 2 titles, longest 1",
        "  title 1: 00:00:06.000, 3 chapters, 3 cells, 1 angle, title set 1",
        "    chapter 01  00:00:00.000  00:00:02.000 long, cell 1",
        "    chapter 02  00:00:02.000  00:00:02.000 long, cell 2",
        "    chapter 03  00:00:04.000  00:00:02.000 long, cell 3",
        "    audio 1       0xBD/0x80  ac3 en, 48000 Hz, 1 channel",
        "    audio 2       0xC1       mpeg1 fr, 48000 Hz, 2 channels",
        "    subpicture 1  0xBD/0x20  subpicture en",
        "    subpicture 2  0xBD/0x21  subpicture de",
        "  title 2: 00:00:03.000, 1 chapter, 1 cell, 1 angle, title set 1"};
    // Only the start of the listing is fixed, up to the heading of title 2; further lines may
    // follow it. The assertion also keeps lines[i] within range in the loop.
    ASSERT_GE(lines.size(), expected.size()) << r.out;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]);
    EXPECT_TRUE(r.err.empty()) << r.err;  // libdvdread's own messages are not passed on

    // This run names VIDEO_TS itself, which must count as a DVD folder too.
    r = Run({"probe", "--json", Disc() + "/VIDEO_TS"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["input"], "dvd-folder");
    ASSERT_EQ(j["titles"].size(), 2u);
    // JSON arrays count from 0 and the disc's titles from 1, so index 0 is title 1.
    const json& t = j["titles"][0];
    EXPECT_EQ(t["number"], 1);
    EXPECT_NEAR(t["duration"].get<double>(), 6.0, 0.1);
    ASSERT_EQ(t["chapters"].size(), 3u);
    // The whole object is compared, so a key added to a chapter or dropped from it fails here as
    // well. Times are seconds from the start of the title.
    EXPECT_EQ(t["chapters"][1], json({{"number", 2}, {"start", 2.0}, {"end", 4.0}, {"cell", 2}}));
    EXPECT_EQ(t["audio"][1]["stream_id"], "0xC1");
    EXPECT_EQ(t["audio"][1]["language"], "fr");
    EXPECT_EQ(t["subpictures"][1]["stream_id"], "0xBD/0x21");
    EXPECT_EQ(t["subpictures"][1]["language"], "de");
}

// Bytes of FFmpeg's extraction (ffmpeg -c copy -f data) of the title's own
// sectors, cut from the title set's VOBs; the payloads as the pins deliver
// them (--raw).
struct TitleStream {
    // The name inside the output folder, which is also the value of "file" in the manifest's pin
    // entry.
    const char* file;
    const char* md5;
    const char* language;  // null: none
};
// The file numbers do not follow the stream ids: "de" is 0xBD/0x21 but comes as 5, before "en",
// 0xBD/0x20, as 6. The .sup names hold for --raw runs only; without it a subpicture becomes an
// .idx and .sub pair.
const std::vector<TitleStream> kTitleOne{
    {"2-Video.m2v", "10ee17594a1f4dadb67c52a932343948", nullptr},
    {"3-AC3-en.ac3", "b3f7343fd48f648051fe2dd4d69adb28", "en"},
    {"4-Audio-fr.mp2", "16070d1ded4d0a4e3f91de0277b2890c", "fr"},
    {"5-Subpicture-de.sup", "40645ec62ff998dfe9865774698faa0c", "de"},
    {"6-Subpicture-en.sup", "10e2bd4c6f145028706dbbd53b91754b", "en"},
};

// Three runs into three folders: title 1 asked for by number, title 1 by default, and title 1
// without --raw for the subtitle format.
TEST_F(DvdCommandTest, TitleOneGivesEveryStreamWithItsLanguageAndFfmpegsBytes)
{
    CliResult r = Run({"demux", Disc(), "--title", "1", "-o", "out", "-q", "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    const json m = json::parse(ReadFile(Folder() / "out" / "manifest.json"));
    for (const TitleStream& s : kTitleOne) {
        EXPECT_EQ(Md5Of(ReadFile(Folder() / "out" / s.file)), s.md5) << s.file;
        // Without this flag a file missing from the manifest would pass unseen, since the language
        // check inside the loop would never run for it.
        bool bListed = false;
        for (const json& pin : m["pins"])
            if (pin["file"] == s.file) {
                bListed = true;
                // A stream with no language must hold JSON null. The choice also keeps a null
                // pointer from being turned into a string.
                EXPECT_EQ(pin["language"], s.language ? json(s.language) : json(nullptr)) << s.file;
            }
        EXPECT_TRUE(bListed) << s.file;
    }
    EXPECT_EQ(m["title"]["number"], 1);
    // With no --chapters the range is the whole title, 1 to 3.
    EXPECT_EQ(m["title"]["first_chapter"], 1);
    EXPECT_EQ(m["title"]["last_chapter"], 3);
    ASSERT_EQ(m["chapters"].size(), 3u);
    EXPECT_EQ(m["chapters"][2]["start"], 4.0);
    EXPECT_EQ(m["chapters"][2]["end"], 6.0);
    EXPECT_EQ(ReadFile(Folder() / "out" / "chapters.txt"),
              "CHAPTER01=00:00:00.000\nCHAPTER01NAME=Chapter 01\n"
              "CHAPTER02=00:00:02.000\nCHAPTER02NAME=Chapter 02\n"
              "CHAPTER03=00:00:04.000\nCHAPTER03NAME=Chapter 03\n");

    // The longest title is the default, and the image reads as the folder.
    r = Run({"demux", Disc(), "-o", "longest", "-q", "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const TitleStream& s : kTitleOne)
        EXPECT_EQ(Md5Of(ReadFile(Folder() / "longest" / s.file)), s.md5) << s.file;

    // Without --raw the subtitles are VobSub pairs that carry the IFO's language.
    r = Run({"demux", Disc(), "--title", "1", "-o", "vobsub", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The index goes with the stream id, not with the file number: 0x21 gives index 1 and 0x20
    // gives index 0. The line breaks in the searched text make it match a complete line.
    EXPECT_NE(ReadFile(Folder() / "vobsub" / "5-Subpicture-de.idx").find("\nid: de, index: 1\n"), std::string::npos);
    EXPECT_NE(ReadFile(Folder() / "vobsub" / "6-Subpicture-en.idx").find("\nid: en, index: 0\n"), std::string::npos);
    EXPECT_FALSE(ReadFile(Folder() / "vobsub" / "6-Subpicture-en.sub").empty());
}

TEST_F(DvdCommandTest, AnImageOfTheDiscProbesAndDemuxesAsTheFolder)
{
    // The shell's command -v returns non-zero when the program is not on the path.
    if (std::system("command -v genisoimage >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "genisoimage is not installed; the image is made from the folder at test time";
    // The single quotes keep a path with blanks in one piece.
    const std::string command =
        "genisoimage -quiet -dvd-video -o '" + (Folder() / "disc.iso").string() + "' '" + Disc() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    CliResult r = Run({"probe", "disc.iso"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool finds disc.iso by its bare name, as relative paths resolve against Folder(), and
    // repeats the name as given.
    EXPECT_EQ(Lines(r.out).at(0), "disc.iso: DVD-Video image, 2 titles, longest 1");
    EXPECT_NE(r.out.find("    audio 2       0xC1       mpeg1 fr, 48000 Hz, 2 channels"), std::string::npos) << r.out;
    r = Run({"demux", "disc.iso", "--title", "1", "-o", "out", "-q", "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const TitleStream& s : kTitleOne)
        EXPECT_EQ(Md5Of(ReadFile(Folder() / "out" / s.file)), s.md5) << s.file;
}

TEST_F(DvdCommandTest, AStreamTheIfoListsWithoutAPinIsNamedInAWarning)
{
    // With the look for late streams off, the subpictures (from 3 s on) get no pin.
    ASSERT_EQ(Run({"settings", "ProbeScanBytes", "0"}).status, 0);
    // A listed stream without a pin is no failure: the exit status stays 0.
    CliResult r = Run({"demux", Disc(), "-o", "out", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = Run({"demux", Disc(), "-o", "out2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.err);
    // One line for each of the two subpictures and nothing else; the assertion also guards the
    // indexing below.
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_NE(lines[0].find("warning: the IFO lists subpicture stream 0xBD/0x20 (en), but the splitter gives it no pin"),
              std::string::npos)
        << r.err;
    EXPECT_NE(lines[1].find("subpicture stream 0xBD/0x21 (de)"), std::string::npos) << r.err;
}

// Both titles lie in title set 1, so the title's own cells, not the title set's files, must decide
// what is read.
TEST_F(DvdCommandTest, TitleTwoHoldsNoneOfTitleOnesPictures)
{
    CliResult r = Run({"demux", Disc(), "--title", "2", "-o", "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json m = json::parse(ReadFile(Folder() / "out" / "manifest.json"));
    EXPECT_NEAR(m["title"]["duration"].get<double>(), 3.0, 0.1);
    EXPECT_EQ(Pictures(ReadFile(Folder() / "out" / "2-Video.m2v")), 90u);  // 3 s at 29.97 frames per second
}

// Demuxes the whole title and chapter 2 alone, then looks for the start of the second video inside
// the first.
TEST_F(DvdCommandTest, ChapterTwoStartsAtItsEntryPoint)
{
    ASSERT_EQ(Run({"demux", Disc(), "-o", "all", "-q"}).status, 0);
    CliResult r = Run({"demux", Disc(), "--chapters", "2", "-o", "two", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string all = ReadFile(Folder() / "all" / "2-Video.m2v");
    const std::string two = ReadFile(Folder() / "two" / "2-Video.m2v");
    // Chapter 2's cell begins with a sequence header, 2 s into the title.
    ASSERT_GE(two.size(), 4u);
    EXPECT_EQ(two.substr(0, 4), std::string("\0\0\1\xB3", 4));
    // The first 4096 bytes must occur in the full video, but not at its start. Both checks are
    // needed, because npos is itself greater than 0.
    const std::size_t at = all.find(two.substr(0, 4096));
    EXPECT_NE(at, std::string::npos);
    EXPECT_GT(at, 0u);
    const json m = json::parse(ReadFile(Folder() / "two" / "manifest.json"));
    EXPECT_EQ(m["title"]["first_chapter"], 2);
    EXPECT_EQ(m["title"]["last_chapter"], 2);
    ASSERT_EQ(m["chapters"].size(), 1u);
    // The chapter keeps its number on the disc, while its times count from the start of the
    // output.
    EXPECT_EQ(m["chapters"][0]["number"], 2);
    EXPECT_EQ(m["chapters"][0]["start"], 0.0);
    // The entries are counted anew from 01; only the name still tells the chapter on the disc.
    EXPECT_EQ(ReadFile(Folder() / "two" / "chapters.txt"), "CHAPTER01=00:00:00.000\nCHAPTER01NAME=Chapter 02\n");
    // 2 s at 29.97 frames per second are 59.94, so 60 pictures; the full 6 s give 179.82, so 180.
    EXPECT_EQ(Pictures(two), 60u);
    EXPECT_EQ(Pictures(all), 180u);
}

TEST_F(DvdCommandTest, SeekAndToCountInTheTitlesTime)
{
    ASSERT_EQ(Run({"demux", Disc(), "-o", "all", "-q"}).status, 0);
    CliResult r = Run({"demux", Disc(), "--seek", "2", "--to", "4", "-o", "part", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string all = ReadFile(Folder() / "all" / "2-Video.m2v");
    const std::string part = ReadFile(Folder() / "part" / "2-Video.m2v");
    ASSERT_GE(part.size(), 4u);
    EXPECT_EQ(part.substr(0, 4), std::string("\0\0\1\xB3", 4));
    const std::size_t at = all.find(part.substr(0, 4096));
    EXPECT_NE(at, std::string::npos);
    EXPECT_GT(at, 0u);
    // From the entry at or before 2 s up to 4 s: about two seconds of pictures.
    EXPECT_GE(Pictures(part), 60u);
    // Up to 15 pictures, about half a second, are allowed on top of the 60 for a start at an
    // earlier entry.
    EXPECT_LE(Pictures(part), 75u);
    const json m = json::parse(ReadFile(Folder() / "part" / "manifest.json"));
    EXPECT_GT(m["start_offset"].get<long long>(), 0);
}

TEST_F(DvdCommandTest, AScrambledTitleIsRefusedWithOneLineAndNothingWritten)
{
    // A copy of the disc whose video packets have the PES scrambling bits set.
    fs::copy(Disc(), Folder() / "disc", fs::copy_options::recursive);
    // Title 1 runs across both files, so both are changed.
    for (int n : {1, 2}) {
        const fs::path vob = Folder() / "disc" / "VIDEO_TS" / ("VTS_01_" + std::to_string(n) + ".VOB");
        std::string bytes = ReadFile(vob);
        // In a video PES packet (start code 00 00 01 E0) byte 6 opens with the bits 10 when an
        // MPEG-2 header follows, and the next two bits are the scrambling control. Setting 0x10
        // makes them 01, so 0x80 becomes 0x90. The bound i + 7 keeps byte 6 within the file.
        for (std::size_t i = 0; i + 7 < bytes.size(); ++i)
            if (bytes.compare(i, 4, std::string("\0\0\1\xE0", 4)) == 0 && (bytes[i + 6] & 0xC0) == 0x80)
                bytes[i + 6] = static_cast<char>(bytes[i + 6] | 0x10);
        WriteFile(vob, bytes);
    }
    CliResult r = Run({"demux", "disc", "--title", "1", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("title 1 is scrambled"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("does not decrypt"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Folder() / "out"));
    // Not even a temporary file may stay beside the copied disc.
    EXPECT_EQ(FolderEntries(Folder()), std::vector<std::string>{"disc"});
}

// Joining needs no libdvdread.
class JoinTest : public CliTest {};

TEST_F(JoinTest, JoinedVobsGiveWhatTheirConcatenationGives)
{
    WriteFile(Folder() / "whole.vob", ReadFile(Vob(1)) + ReadFile(Vob(2)));
    ASSERT_EQ(Run({"demux", "whole.vob", "-o", "whole", "-q"}).status, 0);
    CliResult r = Run({"demux", Vob(1), Vob(2), "-o", "joined", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> names = FolderEntries(Folder() / "whole");
    EXPECT_EQ(FolderEntries(Folder() / "joined"), names);
    for (const std::string& name : names) {
        // The manifest is left out because it records the input, which differs between the two
        // runs.
        if (name != "manifest.json") {
            EXPECT_EQ(Md5Of(ReadFile(Folder() / "joined" / name)), Md5Of(ReadFile(Folder() / "whole" / name))) << name;
        }
    }
    const json m = json::parse(ReadFile(Folder() / "joined" / "manifest.json"));
    // The paths stand as they were given, in the order of the command line.
    EXPECT_EQ(m["joined_files"], json({Vob(1), Vob(2)}));
    // --join with one file is that file.
    r = Run({"demux", "--join", "whole.vob", "-o", "one", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Md5Of(ReadFile(Folder() / "one" / "2-Video.m2v")), Md5Of(ReadFile(Folder() / "whole" / "2-Video.m2v")));
}

TEST_F(DvdCommandTest, TheDefaultFolderIsNamedAfterTheDiscAndForceReplacesIt)
{
    fs::copy(Disc(), Folder() / "disc", fs::copy_options::recursive);
    // Without -o the folder takes the disc's name: the trailing slash and VIDEO_TS are dropped,
    // which gives disc.streams.
    CliResult r = Run({"demux", "disc/VIDEO_TS/", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(Folder() / "disc.streams" / "chapters.txt"));
    // The chapters file is the run's own: --force replaces the folder.
    r = Run({"demux", "disc/", "--chapters", "3", "-q", "-f"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A single entry, for chapter 3, shows that the three entries of the first run are gone.
    EXPECT_EQ(ReadFile(Folder() / "disc.streams" / "chapters.txt"), "CHAPTER01=00:00:00.000\nCHAPTER01NAME=Chapter 03\n");
}

TEST_F(JoinTest, ALoneLaterVobIsReadAsAFileThatStartsMidStream)
{
    CliResult r = Run({"demux", Vob(2), "-o", "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The video is stream 1 here but stream 2 in the joined file, hence the different file names.
    const std::string video = ReadFile(Folder() / "out" / "1-Video.m2v");
    ASSERT_GE(video.size(), 4u);
    EXPECT_EQ(video.substr(0, 4), std::string("\0\0\1\xB3", 4));
    // Its pictures are the joined title set's last ones.
    WriteFile(Folder() / "whole.vob", ReadFile(Vob(1)) + ReadFile(Vob(2)));
    ASSERT_EQ(Run({"demux", "whole.vob", "-o", "whole", "-q"}).status, 0);
    const std::string whole = ReadFile(Folder() / "whole" / "2-Video.m2v");
    // Guards the subtraction below, which would wrap round if the lone part gave more video than
    // the whole.
    ASSERT_GE(whole.size(), video.size());
    EXPECT_EQ(whole.substr(whole.size() - video.size()), video);
}

TEST_F(DvdCommandTest, TitleChoicesTheDiscLacksAreRefused)
{
    // The arguments without the output folder, and a piece of the message the run must print.
    struct Refusal {
        std::vector<std::string> args;
        const char* says;
    };
    // The cases cover numbers past the disc's last title, chapter and angle, a backward range, a
    // range that is no number, and a DVD option used on a plain VOB file.
    const std::vector<Refusal> refusals{
        {{"demux", Disc(), "--title", "3"}, "the disc has no title 3 (it has 2)"},
        {{"demux", Disc(), "--chapters", "4"}, "title 1: no chapters 4 (the title has 3)"},
        {{"demux", Disc(), "--chapters", "3-2"}, "no chapters 3-2"},
        {{"demux", Disc(), "--chapters", "x"}, "--chapters takes A or A-B"},
        {{"demux", Disc(), "--angle", "2"}, "title 1: no angle 2 (it has 1)"},
        {{"demux", Vob(1), "--title", "1"}, "--title, --chapters and --angle need a DVD"},
    };
    for (const Refusal& f : refusals) {
        std::vector<std::string> args = f.args;
        // Naming the folder gives the last check a known place to look. The cases share it, since
        // none of them may create it.
        args.insert(args.end(), {"-o", "out"});
        CliResult r = Run(args);
        EXPECT_EQ(r.status, 1) << f.says;
        EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_FALSE(fs::exists(Folder() / "out"));
    }
}

}  // namespace
}  // namespace cli_test
