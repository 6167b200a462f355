// Demuxer::open_dvd: a DVD title read as the command reads it (its cells across
// the title set's VOB files), with the IFO's chapters and languages, and a
// scrambled title refused.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mpegsplit/Demuxer.h"
#include "winapi/WinTypes.h"

namespace {

namespace fs = std::filesystem;

#ifdef MPEGSPLIT_HAVE_DVDREAD

// The folder above VIDEO_TS, not VIDEO_TS itself; the scrambling test below relies on this when it
// copies that subfolder.
const fs::path kDisc = fs::path(MPEGSPLIT_SAMPLES_DIR) / "dvd";

// A file that cannot be opened gives an empty string rather than an error, so it shows up later as
// a size mismatch.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of its own under the temporary folder, removed at the end.
struct TempFolder {
    // The process id keeps simultaneous runs apart, the test's name the tests within a run.
    // current_test_info() is null outside a running test, so create a TempFolder only inside a
    // test body.
    fs::path path = fs::temp_directory_path() / ("mpegsplit-apidvd-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() { fs::remove_all(path); }
};

// Every sample's bytes, by stream index.
std::map<int, std::string> AllPayloads(mpegsplit::Demuxer& d)
{
    // Reads d to its end. A stream that delivers no sample gets no entry, so callers check for the
    // index before they use at().
    std::map<int, std::string> bytes;
    while (auto s = d.next())
        bytes[s->stream].append(reinterpret_cast<const char*>(s->bytes.data()), s->bytes.size());
    return bytes;
}

TEST(DemuxerDvd, TitleOneHasTheIfoChaptersAndLanguages)
{
    mpegsplit::Demuxer d = mpegsplit::Demuxer::open_dvd(kDisc, 1);
    ASSERT_TRUE(d.title());
    const mpegsplit::Title& t = *d.title();
    EXPECT_EQ(t.number, 1);
    EXPECT_EQ(t.title_set, 1);
    EXPECT_EQ(t.angles, 1);
    EXPECT_NEAR(std::chrono::duration<double>(t.duration).count(), 6.0, 0.1);
    // An ASSERT, because the loop below indexes the three-element starts[] by chapter.
    ASSERT_EQ(t.chapters.size(), 3u);
    const double starts[] = {0.0, 2.0, 4.0};
    for (std::size_t i = 0; i < t.chapters.size(); ++i) {
        EXPECT_EQ(t.chapters[i].number, static_cast<int>(i) + 1);
        EXPECT_NEAR(std::chrono::duration<double>(t.chapters[i].start).count(), starts[i], 0.1);
        EXPECT_GT(t.chapters[i].end, t.chapters[i].start);
        // Exact, unlike the start times: chapters must abut without gap or overlap. With the last
        // end equal to the duration they cover the title, about 0-2, 2-4 and 4-6 s.
        if (i > 0) {
            EXPECT_EQ(t.chapters[i].start, t.chapters[i - 1].end);
        }
    }
    EXPECT_EQ(t.chapters.back().end, t.duration);

    // The id is part of the key because two subtitle streams share a codec and would otherwise
    // overwrite each other. A stream without a sub-stream id counts as 0, hence "mp2/0".
    std::map<std::string, std::string> languages;  // codec and sub-stream id: language
    for (const mpegsplit::Stream& s : d.streams())
        if (s.kind != mpegsplit::StreamKind::Video && s.kind != mpegsplit::StreamKind::Data)
            languages[s.codec + "/" + std::to_string(s.sub_stream_id.value_or(0))] = s.language;
    const std::map<std::string, std::string> expected{
        {"ac3/128", "en"}, {"mp2/0", "fr"}, {"dvd_subtitle/32", "en"}, {"dvd_subtitle/33", "de"}};
    // Comparing whole maps also catches a missing or an additional stream, not just a wrong
    // language.
    EXPECT_EQ(languages, expected);
    for (const mpegsplit::Stream& s : d.streams())
        if (s.kind == mpegsplit::StreamKind::Video) {
            EXPECT_EQ(s.language, "");
        }
}

TEST(DemuxerDvd, SamplesEqualTheCommandsRawPayloadOfTheTitle)
{
    TempFolder out;
    // The single quotes keep paths with spaces whole in the shell. The command's output is
    // discarded, so a failure shows just the command line.
    const std::string command = std::string(MPEGSPLIT_CLI) + " demux '" + kDisc.string() + "' --title 1 --raw -q -o '" +
                                out.path.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::map<int, std::string> files;  // "3-AC3-en.ac3" holds stream 2
    for (const fs::directory_entry& e : fs::directory_iterator(out.path)) {
        const std::string name = e.path().filename().string();
        // The number before the dash is one-based: "3-AC3-en.ac3" has its dash at 1, and stoi("3")
        // - 1 gives index 2. Names that do not start with a digit are passed over, since stoi
        // would throw on them.
        const std::size_t dash = name.find('-');
        if (dash != std::string::npos && dash > 0 && std::isdigit(static_cast<unsigned char>(name[0])))
            files[std::stoi(name.substr(0, dash)) - 1] = ReadFile(e.path());
    }
    mpegsplit::Demuxer d = mpegsplit::Demuxer::open_dvd(kDisc, 1);
    ASSERT_EQ(files.size(), d.streams().size());
    const std::map<int, std::string> samples = AllPayloads(d);
    for (const auto& [stream, bytes] : files) {
        SCOPED_TRACE(d.streams()[static_cast<std::size_t>(stream)].name);
        ASSERT_TRUE(samples.count(stream));
        EXPECT_EQ(samples.at(stream).size(), bytes.size());
        // EXPECT_TRUE on the comparison keeps a mismatch from printing both payloads; the size
        // check above gives the numbers.
        EXPECT_TRUE(samples.at(stream) == bytes);
    }
}

TEST(DemuxerDvd, TheDiscsTitlesAreListedAsTheOpenedOneIsDescribed)
{
    const std::vector<mpegsplit::Title> titles = mpegsplit::Demuxer::dvd_titles(kDisc);
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[1].number, 2);
    EXPECT_NEAR(std::chrono::duration<double>(titles[1].duration).count(), 3.0, 0.1);
    mpegsplit::Demuxer d = mpegsplit::Demuxer::open_dvd(kDisc, 1);
    const mpegsplit::Title& one = *d.title();
    EXPECT_EQ(titles[0].number, one.number);
    // Compared without tolerance: the listing and the opened title must give identical times, not
    // merely close ones.
    EXPECT_EQ(titles[0].duration, one.duration);
    ASSERT_EQ(titles[0].chapters.size(), one.chapters.size());
    for (std::size_t i = 0; i < one.chapters.size(); ++i) {
        EXPECT_EQ(titles[0].chapters[i].start, one.chapters[i].start);
        EXPECT_EQ(titles[0].chapters[i].end, one.chapters[i].end);
    }
}

TEST(DemuxerDvd, TheLongestTitleIsTheDefaultAndAMissingTitleIsRefused)
{
    // Without a number the longest title is taken: title 1 with about 6 s, against about 3 s for
    // title 2.
    mpegsplit::Demuxer d = mpegsplit::Demuxer::open_dvd(kDisc);
    ASSERT_TRUE(d.title());
    EXPECT_EQ(d.title()->number, 1);
    auto missing = mpegsplit::Demuxer::try_open_dvd(kDisc, 9);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().hr(), E_INVALIDARG);
    EXPECT_NE(missing.error().message().find("no title 9"), std::string::npos) << missing.error().message();
    // A negative number is refused too, not taken as a request for the default title.
    auto negative = mpegsplit::Demuxer::try_open_dvd(kDisc, -1);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().hr(), E_INVALIDARG);
    // The parent of the disc's folder is no disc itself, and that gives E_FAIL, distinct from a
    // bad title number's E_INVALIDARG.
    auto none = mpegsplit::Demuxer::try_open_dvd(MPEGSPLIT_SAMPLES_DIR);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().hr(), E_FAIL);
}

// The disc's folder with the PES scrambling bits of every video packet set.
TEST(DemuxerDvd, AScrambledTitleIsRefused)
{
    // The bits are set in a copy, so the sample disc that the other tests read stays as it is.
    TempFolder copy;
    fs::copy(kDisc / "VIDEO_TS", copy.path / "VIDEO_TS");
    for (const char* vob : {"VTS_01_1.VOB", "VTS_01_2.VOB"}) {
        const fs::path path = copy.path / "VIDEO_TS" / vob;
        std::string bytes = ReadFile(path);
        // Finds 00 00 01 E0, the start of a video PES packet, whose byte 6 begins with the bits 10
        // of an MPEG-2 header, and sets the lower scrambling bit there: 0x80 becomes 0x90. No byte
        // is added or moved, so positions in the VOB still hold. Writing i + 7 < size() instead of
        // subtracting avoids unsigned wrap-around on a very short file.
        for (std::size_t i = 0; i + 7 < bytes.size(); ++i)
            if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 &&
                static_cast<unsigned char>(bytes[i + 3]) == 0xE0 &&
                (static_cast<unsigned char>(bytes[i + 6]) & 0xC0) == 0x80)
                bytes[i + 6] = static_cast<char>(static_cast<unsigned char>(bytes[i + 6]) | 0x10);
        // The temporary stream closes at the end of this statement, so the changed bytes are
        // written out before the title is opened.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    auto d = mpegsplit::Demuxer::try_open_dvd(copy.path, 1);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().hr(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_NE(d.error().message().find("scrambled"), std::string::npos) << d.error().message();
}

#endif  // MPEGSPLIT_HAVE_DVDREAD

}  // namespace
