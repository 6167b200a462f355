// The DVD title's reading: the plan of a program chain's cells (order, chapters,
// angle blocks), their place on the title set's VOB files, the extent reader,
// the IFO reading through libdvdread on the authored disc (folder and image),
// and the look for scrambled packs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dvd/CDvdDisc.h"
#include "dvd/CExtentReader.h"
#include "dvd/DvdTitleMap.h"
#include "tools/dvd/DvdReport.h"

namespace {

namespace fs = std::filesystem;

// Follows a DVD title from its cells to the bytes that are read. PlanTitle turns cells into sector
// runs and chapter marks, PlaceRuns cuts the runs into extents of files, and CExtentReader
// presents such extents as one continuous stream. The first tests feed these steps with hand-made
// cells and small temporary files. Those under MPEGSPLIT_HAVE_DVDREAD open the authored disc and
// compare what OpenTitle's reader returns with bytes cut straight from the VOB files. Cells name
// their last sector inclusively, so 0 to 9 is ten sectors, whereas runs hold a count.
DvdCell Cell(ULONG first, ULONG last, double seconds = 1.0)
{
    DvdCell c;
    c.firstSector = first;
    c.lastSector = last;
    c.seconds = seconds;
    return c;
}

// Builds one alternative of an angle block. The block's first cell has bStart set and its last has
// bEnd, so a block of two is (true, false) followed by (false, true).
DvdCell AngleCell(ULONG first, ULONG last, bool bStart, bool bEnd, double seconds = 1.0)
{
    DvdCell c = Cell(first, last, seconds);
    c.bAngleBlock = true;
    c.bBlockStart = bStart;
    c.bBlockEnd = bEnd;
    return c;
}

// The arguments of one PlanTitle call, followed by the plan expected from it.
struct PlanCase {
    const char* name;
    std::vector<DvdCell> cells;
    // Entry n holds the cell at which chapter n + 1 starts, with cells counted from 1.
    std::vector<int> chapterCells;
    // Counted from 1, and the chapter range includes both of its ends.
    int firstChapter, lastChapter, angle;
    std::vector<std::pair<ULONG, ULONG>> runs;  // first, count
    // Byte positions in the planned stream, not on the disc, so the first chosen chapter is at 0
    // wherever its cell lies.
    std::vector<LONGLONG> chapterOffsets;
    std::vector<double> chapterStarts;
    // The sum over the cells taken; from an angle block just the chosen cell counts.
    double seconds;
};

// googletest finds this through the argument's namespace, so it has to stay in the same one as
// PlanCase. Without it a failure would print the parameter's raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanTitleTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTitleTest, CellsAreTakenInChainOrderWithTheChosenAngle)
{
    const PlanCase& c = GetParam();
    DvdTitlePlan plan;
    std::string problem;
    ASSERT_TRUE(PlanTitle(c.cells, c.chapterCells, c.firstChapter, c.lastChapter, c.angle, &plan, &problem))
        << problem;
    // Pairs compare and print without further help, which lets one EXPECT_EQ cover the whole list.
    std::vector<std::pair<ULONG, ULONG>> runs;
    for (const SectorRun& r : plan.runs)
        runs.emplace_back(r.first, r.count);
    EXPECT_EQ(runs, c.runs);
    std::vector<LONGLONG> offsets;
    std::vector<double> starts;
    for (const DvdChapterMark& m : plan.chapters) {
        offsets.push_back(m.llOffset);
        starts.push_back(m.start);
    }
    EXPECT_EQ(offsets, c.chapterOffsets);
    // Exact comparison of doubles works because the cells' lengths are whole seconds, whose sums
    // are exact.
    EXPECT_EQ(starts, c.chapterStarts);
    EXPECT_DOUBLE_EQ(plan.seconds, c.seconds);
}

// In the angle cases, angle 2 takes 0 to 9, 20 to 29 and 30 to 39; the last two touch and join
// into {20, 20}. Angle 1 takes 10 to 19 instead, which joins the first cell, and leaves 30 to 39
// on its own. Both last 3 seconds rather than 4. In the chapter case, chapters 2 to 3 begin at
// sector 10, so chapter 3 at sector 30 gets an offset of 20 sectors.
INSTANTIATE_TEST_SUITE_P(
    Chains, PlanTitleTest,
    ::testing::Values(
        // Adjacent cells make one run; the chain's order, not the sectors', is kept.
        PlanCase{"AdjacentCellsJoin", {Cell(0, 9), Cell(10, 19)}, {1}, 1, 1, 1, {{0, 20}}, {0}, {0.0}, 2.0},
        PlanCase{"ChainOrderNotSectorOrder", {Cell(50, 59), Cell(0, 9)}, {1}, 1, 1, 1, {{50, 10}, {0, 10}}, {0},
                 {0.0}, 2.0},
        // A chapter range starts at its first cell; its offset counts from there.
        PlanCase{"ChapterTwoStartsAtItsCell",
                 {Cell(0, 9), Cell(10, 29, 2.0), Cell(30, 39)},
                 {1, 2, 3},
                 2,
                 3,
                 1,
                 {{10, 30}},
                 {0, 20 * kDvdSectorBytes},
                 {0.0, 2.0},
                 3.0},
        PlanCase{"AllChapters",
                 {Cell(0, 9), Cell(10, 29, 2.0), Cell(30, 39)},
                 {1, 2, 3},
                 1,
                 3,
                 1,
                 {{0, 40}},
                 {0, 10 * kDvdSectorBytes, 30 * kDvdSectorBytes},
                 {0.0, 1.0, 3.0},
                 4.0},
        // An angle block plays one of its cells: angle 2 takes the second.
        PlanCase{"AngleTwoOfABlock",
                 {Cell(0, 9), AngleCell(10, 19, true, false), AngleCell(20, 29, false, true), Cell(30, 39)},
                 {1},
                 1,
                 1,
                 2,
                 {{0, 10}, {20, 20}},
                 {0},
                 {0.0},
                 3.0},
        PlanCase{"AngleOneOfABlock",
                 {Cell(0, 9), AngleCell(10, 19, true, false), AngleCell(20, 29, false, true), Cell(30, 39)},
                 {1},
                 1,
                 1,
                 1,
                 {{0, 20}, {30, 10}},
                 {0},
                 {0.0},
                 3.0}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

TEST(PlanTitleRefusals, ChaptersBeyondTheTitleAndCellsOutOfOrderAreNamed)
{
    const std::vector<DvdCell> cells{Cell(0, 9), Cell(10, 19)};
    DvdTitlePlan plan;
    std::string problem;
    EXPECT_FALSE(PlanTitle(cells, {1, 2}, 3, 3, 1, &plan, &problem));
    EXPECT_EQ(problem, "no chapters 3 (the title has 2)");
    // A range whose last chapter comes before its first is refused too.
    EXPECT_FALSE(PlanTitle(cells, {1, 2}, 2, 1, 1, &plan, &problem));
    // Chapter 1 would start at cell 2 and chapter 2 at cell 1, which runs against the order of the
    // chain.
    EXPECT_FALSE(PlanTitle(cells, {2, 1}, 1, 2, 1, &plan, &problem));
    EXPECT_NE(problem.find("chapter 1 names cell 2"), std::string::npos) << problem;
    // Cell 5 does not exist in a chain of two.
    EXPECT_FALSE(PlanTitle(cells, {1, 5}, 1, 2, 1, &plan, &problem));
}

TEST(PlaceRuns, RunsAreCutAtVobFileBoundaries)
{
    // VTS_01_1.VOB holds sectors 0..99, VTS_01_2.VOB 100..149.
    const std::vector<VobPart> vobs{{0, 0, 100}, {1, 0, 50}};
    std::vector<FileExtent> extents;
    std::string problem;
    // Sectors 90 to 109 cross the border at 100, giving ten sectors from each file. Sectors 140 to
    // 149 lie wholly in the second file, 40 sectors into it.
    ASSERT_TRUE(PlaceRuns({{90, 20}, {140, 10}}, vobs, &extents, &problem)) << problem;
    ASSERT_EQ(extents.size(), 3u);
    EXPECT_EQ(extents[0].file, 0);
    EXPECT_EQ(extents[0].llOffset, 90 * kDvdSectorBytes);
    EXPECT_EQ(extents[0].llLength, 10 * kDvdSectorBytes);
    EXPECT_EQ(extents[1].file, 1);
    EXPECT_EQ(extents[1].llOffset, 0);
    EXPECT_EQ(extents[1].llLength, 10 * kDvdSectorBytes);
    EXPECT_EQ(extents[2].file, 1);
    EXPECT_EQ(extents[2].llOffset, 40 * kDvdSectorBytes);
    // Sectors 145 to 154 run past the last one, 149. The call fails although the first five of
    // them exist.
    EXPECT_FALSE(PlaceRuns({{145, 10}}, vobs, &extents, &problem));
    EXPECT_NE(problem.find("beyond the title set's VOB files"), std::string::npos);
}

TEST(PlaceRuns, VobsOfAnImageAreAtTheirExtents)
{
    // In an image every VOB is one file's range: VOB 2 need not follow VOB 1.
    const std::vector<VobPart> vobs{{0, 1000 * kDvdSectorBytes, 10}, {0, 5000 * kDvdSectorBytes, 10}};
    std::vector<FileExtent> extents;
    std::string problem;
    // Sectors 8 and 9 end the first VOB, and 10 and 11 begin the second. Both extents are in file
    // 0 but stay apart, since their places in the image do not touch.
    ASSERT_TRUE(PlaceRuns({{8, 4}}, vobs, &extents, &problem));
    ASSERT_EQ(extents.size(), 2u);
    EXPECT_EQ(extents[0].llOffset, 1008 * kDvdSectorBytes);
    EXPECT_EQ(extents[1].llOffset, 5000 * kDvdSectorBytes);
    EXPECT_EQ(extents[1].llLength, 2 * kDvdSectorBytes);
}


// Reads from the start in steps of cbStep and moves on by the count actually returned, so short
// reads are fine. A failure or an empty read ends the loop early; the caller then sees a string
// that is too short instead of a test that hangs.
std::string ReadAll(IPositionedReader* pReader, LONGLONG llSize, LONG cbStep)
{
    std::string bytes;
    std::vector<BYTE> buf(static_cast<std::size_t>(cbStep));
    for (LONGLONG at = 0; at < llSize;) {
        LONG cb = 0;
        if (FAILED(pReader->ReadAt(at, cbStep, buf.data(), &cb)) || cb <= 0)
            break;
        bytes.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(cb));
        at += cb;
    }
    return bytes;
}

// Gives each test two ten-byte files whose contents differ at all positions, so a byte taken from
// the wrong place shows up.
class ExtentReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        m_folder = fs::temp_directory_path() / ("mpegsplit-extent-" + std::to_string(::getpid()));
        fs::create_directories(m_folder);
        // The unnamed stream closes at the end of the statement, so the bytes are in the file
        // before a test opens it.
        std::ofstream(m_folder / "a", std::ios::binary) << "0123456789";
        std::ofstream(m_folder / "b", std::ios::binary) << "abcdefghij";
    }
    void TearDown() override { fs::remove_all(m_folder); }
    fs::path m_folder;
};

TEST_F(ExtentReaderTest, JoinedFilesReadAsTheirConcatenationAtAnyPositionAndLength)
{
    std::string problem;
    std::unique_ptr<CExtentReader> reader(
        CExtentReader::OpenJoined({(m_folder / "a").string(), (m_folder / "b").string()}, &problem));
    ASSERT_TRUE(reader) << problem;
    EXPECT_EQ(reader->Size(), 20);
    // Steps of 3 and 7 straddle the border at 10, 20 takes everything in one read and 64 asks for
    // more than there is.
    for (LONG step : {1, 3, 7, 20, 64})
        EXPECT_EQ(ReadAll(reader.get(), reader->Size(), step), "0123456789abcdefghij") << step;
    BYTE buf[8];
    LONG cb = 0;
    // Two bytes from the end of the first file and two from the start of the second, in a single
    // call.
    ASSERT_EQ(reader->ReadAt(8, 4, buf, &cb), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "89ab");
    ASSERT_EQ(reader->ReadAt(18, 8, buf, &cb), S_OK);
    EXPECT_EQ(cb, 2);  // short only at the end
    // A read past the end succeeds with a count of zero, so a caller has to look at cb as well as
    // at the result. A negative position is an error.
    ASSERT_EQ(reader->ReadAt(25, 8, buf, &cb), S_OK);
    EXPECT_EQ(cb, 0);
    EXPECT_EQ(reader->ReadAt(-1, 8, buf, &cb), E_INVALIDARG);
}

TEST_F(ExtentReaderTest, AFileThatCannotBeJoinedIsNamed)
{
    std::string problem;
    // One missing file fails the whole join, and the message names that file, not the one that
    // opened.
    EXPECT_FALSE(CExtentReader::OpenJoined({(m_folder / "a").string(), (m_folder / "missing").string()}, &problem));
    EXPECT_NE(problem.find("missing: cannot open the file"), std::string::npos) << problem;
    // A folder can be opened for reading on Linux, so a successful open does not settle this case.
    EXPECT_FALSE(CExtentReader::OpenJoined({m_folder.string()}, &problem));
    EXPECT_NE(problem.find("not a regular file"), std::string::npos) << problem;
}

#if defined(MPEGSPLIT_HAVE_DVDREAD)

// Reads a file without going through CExtentReader, which keeps the expected bytes independent of
// the code under test.
std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path DiscFolder() { return fs::path(MPEGSPLIT_SAMPLES_DIR) / "dvd"; }

// The authored disc as lsdvd -a -s -c lists it.
void ExpectAuthoredDisc(const CDvdDisc& disc)
{
    // The ASSERT macros return from the function they stand in, which is why this helper has to
    // return void.
    const std::vector<DvdTitle>& titles = disc.Titles();
    ASSERT_EQ(titles.size(), 2u);
    // A title number counted from 1, not an index: the title at index 1 lasts 3 seconds, the one
    // numbered 1 lasts 6.
    EXPECT_EQ(disc.LongestTitle(), 1);
    const DvdTitle& t = titles[0];
    EXPECT_EQ(t.number, 1);
    EXPECT_EQ(t.titleSet, 1);
    EXPECT_EQ(t.angles, 1);
    EXPECT_NEAR(t.seconds, 6.0, 0.1);
    EXPECT_NEAR(titles[1].seconds, 3.0, 0.1);
    ASSERT_EQ(t.plan.chapters.size(), 3u);
    // The chapters take one cell each, so chapter c + 1 starts at cell c + 1, at about 0, 2 and 4
    // seconds.
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(t.plan.chapters[c].firstCell, c + 1);
        EXPECT_NEAR(t.plan.chapters[c].start, 2.0 * c, 0.1);
    }
    ASSERT_EQ(t.audio.size(), 2u);
    EXPECT_EQ(DvdStreamIdText(t.audio[0]), "0xBD/0x80");
    EXPECT_EQ(t.audio[0].format, "ac3");
    EXPECT_EQ(t.audio[0].language, "en");
    // MPEG audio has a stream id of its own, while AC-3 is a sub-stream of 0xBD. The low digit is
    // the stream's place in the title's audio list, so the second one is 0xC1 and not 0xC0.
    EXPECT_EQ(DvdStreamIdText(t.audio[1]), "0xC1");
    EXPECT_EQ(t.audio[1].format, "mpeg1");
    EXPECT_EQ(t.audio[1].language, "fr");
    ASSERT_EQ(t.subpictures.size(), 2u);
    EXPECT_EQ(DvdStreamIdText(t.subpictures[0]), "0xBD/0x20");
    EXPECT_EQ(t.subpictures[0].language, "en");
    EXPECT_EQ(DvdStreamIdText(t.subpictures[1]), "0xBD/0x21");
    EXPECT_EQ(t.subpictures[1].language, "de");
}

// The title set's sector space: VTS_01_1.VOB then VTS_01_2.VOB.
std::string TitleSetSectors()
{
    // The order matters, because the runs of a plan count sectors across both files as if they
    // were one.
    return ReadAll(DiscFolder() / "VIDEO_TS" / "VTS_01_1.VOB") + ReadAll(DiscFolder() / "VIDEO_TS" / "VTS_01_2.VOB");
}

// The bytes the plan names, cut from the title set's sectors.
std::string PlannedBytes(const DvdTitlePlan& plan)
{
    // Expects runs that lie inside the title set; substr throws if a run starts beyond its end.
    const std::string all = TitleSetSectors();
    std::string bytes;
    for (const SectorRun& r : plan.runs)
        bytes += all.substr(static_cast<std::size_t>(r.first) * kDvdSectorBytes,
                            static_cast<std::size_t>(r.count) * kDvdSectorBytes);
    return bytes;
}

TEST(DvdDisc, TheAuthoredFolderReadsAsLsdvdListsIt)
{
    // A disc may be named by its top folder or by VIDEO_TS itself, and both must give the same
    // titles.
    for (const fs::path& path : {DiscFolder(), DiscFolder() / "VIDEO_TS"}) {
        ASSERT_TRUE(CDvdDisc::IsDvdPath(path.string())) << path;
        std::string problem;
        const std::unique_ptr<CDvdDisc> disc = CDvdDisc::Open(path.string(), &problem);
        ASSERT_TRUE(disc) << problem;
        EXPECT_FALSE(disc->IsImage());
        ExpectAuthoredDisc(*disc);
    }
}

TEST(DvdDisc, TitleOneSpansBothVobFilesAndReadsAsItsCells)
{
    std::string problem;
    const std::unique_ptr<CDvdDisc> disc = CDvdDisc::Open(DiscFolder().string(), &problem);
    ASSERT_TRUE(disc) << problem;
    const DvdTitle& t = disc->Titles()[0];
    DvdTitlePlan plan;
    std::unique_ptr<CExtentReader> reader = disc->OpenTitle(t, 1, 3, 1, &plan, &problem);
    ASSERT_TRUE(reader) << problem;
    // The fixture cuts the VOB 200 sectors in, inside title 1.
    ASSERT_GT(plan.llBytes, 200 * kDvdSectorBytes);
    EXPECT_EQ(reader->Size(), plan.llBytes);
    // Since the title is longer than the first VOB file's 200 sectors, this read has to cross into
    // the second. The buffer of 65536 bytes is 32 sectors.
    EXPECT_EQ(ReadAll(reader.get(), reader->Size(), 65536), PlannedBytes(plan));
    // Chapter 2 alone starts at its cell's first sector.
    DvdTitlePlan two;
    reader = disc->OpenTitle(t, 2, 2, 1, &two, &problem);
    ASSERT_TRUE(reader) << problem;
    ASSERT_EQ(two.runs.size(), 1u);
    EXPECT_EQ(two.runs[0].first, t.cells[1].firstSector);
    // The last sector belongs to the cell, hence the + 1.
    EXPECT_EQ(two.runs[0].count, t.cells[1].lastSector - t.cells[1].firstSector + 1);
    EXPECT_EQ(ReadAll(reader.get(), reader->Size(), 4096), PlannedBytes(two));
    // The title has a single angle, so angle 2 is refused and the message says how many there are.
    EXPECT_FALSE(disc->OpenTitle(t, 1, 3, 2, &two, &problem));
    EXPECT_EQ(problem, "no angle 2 (it has 1)");
}

TEST(DvdDisc, TheImageOfTheDiscReadsAsTheFolder)
{
    // The shell returns non-zero when it cannot find the program; the test is then skipped rather
    // than failed.
    if (std::system("command -v genisoimage >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "genisoimage is not installed; the image is made from the folder at test time";
    const fs::path iso = fs::temp_directory_path() / ("mpegsplit-dvd-" + std::to_string(::getpid()) + ".iso");
    // The quotes keep a path with spaces in one piece for the shell.
    const std::string command = "genisoimage -quiet -dvd-video -o '" + iso.string() + "' '" + DiscFolder().string() +
                                "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string problem;
    const std::unique_ptr<CDvdDisc> disc = CDvdDisc::Open(iso.string(), &problem);
    ASSERT_TRUE(disc) << problem;
    EXPECT_TRUE(disc->IsImage());
    ExpectAuthoredDisc(*disc);
    DvdTitlePlan plan;
    std::unique_ptr<CExtentReader> reader = disc->OpenTitle(disc->Titles()[0], 1, 3, 1, &plan, &problem);
    ASSERT_TRUE(reader) << problem;
    // The expected bytes still come from the folder's VOB files, so the image must yield the same
    // stream although its VOBs lie at other offsets.
    EXPECT_EQ(ReadAll(reader.get(), reader->Size(), 65536), PlannedBytes(plan));
    // Lets go of the reader before the image it reads from is removed.
    reader.reset();
    fs::remove(iso);
}

TEST(DvdDisc, AFolderWithoutIfoFilesIsNoDvd)
{
    // The disc lies one folder further down, in dvd, and that must not make the samples folder
    // count as a disc.
    EXPECT_FALSE(CDvdDisc::IsDvdPath(MPEGSPLIT_SAMPLES_DIR));
    std::string problem;
    EXPECT_FALSE(CDvdDisc::Open(MPEGSPLIT_SAMPLES_DIR, &problem));
    EXPECT_NE(problem.find("without VIDEO_TS.IFO"), std::string::npos) << problem;
}

// The title's bytes with the PES scrambling bits of every video packet set.
std::string ScrambledCopy(std::string bytes)
{
    // Looks for the video start code 00 00 01 E0 and then for the top bits 10 in byte 6, which
    // mark an MPEG-2 PES header. Setting 0x10 there turns 0x80 into 0x90, a non-zero scrambling
    // field. The payload and the length stay as they were, so a plan made for the clear bytes
    // still fits. The bound i + 7 keeps byte 6 inside the string.
    for (std::size_t i = 0; i + 7 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && static_cast<unsigned char>(bytes[i + 3]) == 0xE0 &&
            (static_cast<unsigned char>(bytes[i + 6]) & 0xC0) == 0x80)
            bytes[i + 6] = static_cast<char>(static_cast<unsigned char>(bytes[i + 6]) | 0x10);
    return bytes;
}

TEST(DvdDisc, PacksWithTheScramblingBitsSetAreFoundAndClearOnesAreNot)
{
    std::string problem;
    const std::unique_ptr<CDvdDisc> disc = CDvdDisc::Open(DiscFolder().string(), &problem);
    ASSERT_TRUE(disc) << problem;
    DvdTitlePlan plan;
    std::unique_ptr<CExtentReader> reader = disc->OpenTitle(disc->Titles()[0], 1, 3, 1, &plan, &problem);
    ASSERT_TRUE(reader) << problem;
    // The clear title goes first: a check that reported scrambling for whatever it was given would
    // fail here.
    EXPECT_FALSE(IsScrambled(reader.get(), plan));

    const fs::path copy = fs::temp_directory_path() / ("mpegsplit-scrambled-" + std::to_string(::getpid()));
    std::ofstream(copy, std::ios::binary) << ScrambledCopy(PlannedBytes(plan));
    // The copy starts with the title's first planned byte, so its positions agree with those of
    // the disc's reader and the same plan serves both calls.
    std::unique_ptr<CExtentReader> scrambled(CExtentReader::OpenJoined({copy.string()}, &problem));
    ASSERT_TRUE(scrambled) << problem;
    EXPECT_TRUE(IsScrambled(scrambled.get(), plan));
    scrambled.reset();
    fs::remove(copy);
}

#endif  // MPEGSPLIT_HAVE_DVDREAD

}  // namespace
