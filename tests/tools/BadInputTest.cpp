// What the command does with input it cannot use and with bad options: one clear
// line on stderr, the right exit status, and no output folder, finished or not.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <random>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

struct BadInput {
    const char* name;
    // Makes the input in the folder; returns the path to pass.
    std::string (*make)(const fs::path& folder);
    const char* reason;  // part of the line
    const char* result;  // the HRESULT's name in the line
};

std::string RandomBytes(std::size_t cb)
{
    std::mt19937 gen(20240611);
    std::string bytes(cb, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

const BadInput kBadInputs[] = {
    {"MissingFile", [](const fs::path&) { return std::string("absent.vob"); }, "cannot open the file",
     "ERROR_FILE_NOT_FOUND"},
    {"EmptyFile",
     [](const fs::path& f) {
         WriteFile(f / "empty.vob", "");
         return std::string("empty.vob");
     },
     "the file is empty", "VFW_E_FILE_TOO_SHORT"},
    {"RandomBytes",
     [](const fs::path& f) {
         WriteFile(f / "noise.mpg", RandomBytes(3 << 20));
         return std::string("noise.mpg");
     },
     "not an MPEG program or system stream", "VFW_E_TYPE_NOT_ACCEPTED"},
    {"TruncatedBeforeTheFirstPacketEnds",
     [](const fs::path& f) {
         WriteFile(f / "cut.vob", ReadFile(SamplePath("dvd_ac3_mp2.vob")).substr(0, 2000));
         return std::string("cut.vob");
     },
     "no elementary streams found", "VFW_E_UNKNOWN_FILE_TYPE"},
    // Files that are plainly something else are named for what they are (small
    // files FFmpeg made from its test source).
    {"TransportStream",
     [](const fs::path& f) {
         fs::copy_file(SamplePath("foreign/testsrc.ts"), f / "t.ts");
         return std::string("t.ts");
     },
     "an MPEG transport stream, not a program stream", "VFW_E_TYPE_NOT_ACCEPTED"},
    {"Mp4",
     [](const fs::path& f) {
         fs::copy_file(SamplePath("foreign/testsrc.mp4"), f / "t.mp4");
         return std::string("t.mp4");
     },
     "an MP4 (ISO base media) file", "VFW_E_TYPE_NOT_ACCEPTED"},
    {"Matroska",
     [](const fs::path& f) {
         fs::copy_file(SamplePath("foreign/testsrc.mkv"), f / "t.mkv");
         return std::string("t.mkv");
     },
     "a Matroska (or WebM) file", "VFW_E_TYPE_NOT_ACCEPTED"},
    {"Png",
     [](const fs::path& f) {
         fs::copy_file(SamplePath("foreign/testsrc.png"), f / "t.png");
         return std::string("t.png");
     },
     "a PNG image", "VFW_E_TYPE_NOT_ACCEPTED"},
    {"MpegVideoElementaryStream",
     [](const fs::path& f) {
         fs::copy_file(SamplePath("foreign/testsrc.m2v"), f / "t.m2v");
         return std::string("t.m2v");
     },
     "an MPEG video elementary stream", "VFW_E_TYPE_NOT_ACCEPTED"},
    {"Folder",
     [](const fs::path& f) {
         fs::create_directory(f / "dir.vob");
         return std::string("dir.vob");
     },
     "is a folder", "E_ACCESSDENIED"},
    {"Socket",
     [](const fs::path& f) {
         const std::string path = (f / "sock.vob").string();
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
         close(fd);
         return std::string("sock.vob");
     },
     "is a socket, not a regular file", "E_INVALIDARG"},
    // A device is read through a spool, as a capture card's is: an endless run of
    // zeros is no stream, and one that ends at once is empty.
    {"CharacterDevice", [](const fs::path&) { return std::string("/dev/zero"); },
     "not an MPEG program or system stream", "VFW_E_TYPE_NOT_ACCEPTED"},
    {"EmptyCharacterDevice", [](const fs::path&) { return std::string("/dev/null"); },
     "the input is empty", "VFW_E_FILE_TOO_SHORT"},
};

class BadInputTest : public CliTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, OneLineNamingTheFileAndNoOutput)
{
    const BadInput& c = GetParam();
    const std::string input = c.make(Folder());
    const std::vector<std::string> before = FolderEntries(Folder());
    for (const char* command : {"demux", "probe"}) {
        SCOPED_TRACE(command);
        const CliResult r = Run({command, input});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = Lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind("mpegsplit: " + input + ": ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(std::string("(") + c.result), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(" 0x"), std::string::npos) << lines[0];
        // Neither the output folder nor its temporary twin is left behind.
        EXPECT_EQ(FolderEntries(Folder()), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream cut in the middle is split as far as its last whole packet: every
// output is the start of what the whole file gives.
TEST_F(CliTest, TruncatedStreamGivesTheStartOfEachStream)
{
    WriteFile(Folder() / "half.vob", ReadFile(SamplePath("dvd_target.vob")).substr(0, 500001));
    ASSERT_EQ(Run({"demux", SamplePath("dvd_target.vob"), "-o", "whole", "-q"}).status, 0);
    const CliResult r = Run({"demux", "half.vob", "-o", "half", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"1-Private_2.pes", "2-Video.m2v", "3-AC3.ac3"}) {
        const std::string whole = ReadFile(Folder() / "whole" / name);
        const std::string half = ReadFile(Folder() / "half" / name);
        EXPECT_FALSE(half.empty()) << name;
        EXPECT_LT(half.size(), whole.size()) << name;
        EXPECT_EQ(whole.compare(0, half.size(), half), 0) << name;
    }
}

TEST_F(CliTest, UnreadableFileIsNamed)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    WriteFile(Folder() / "locked.vob", ReadFile(SamplePath("mpeg1_sys.mpg")));
    fs::permissions(Folder() / "locked.vob", fs::perms::none);
    const CliResult r = Run({"demux", "locked.vob"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("mpegsplit: locked.vob: cannot open the file", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("ERROR_ACCESS_DENIED"), std::string::npos) << r.err;
    EXPECT_EQ(FolderEntries(Folder()), std::vector<std::string>{"locked.vob"});
}

// A stream file that cannot be written ends the run: one line with the
// failure, and nothing left that looks like output.
TEST_F(CliTest, WriteFailureEndsTheRunWithoutOutput)
{
    const CliResult r = Run({"demux", SamplePath("dvd_ac3_mp2.vob"), "-o", "out"}, 100000);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // The file as it was when the write failed: in the temporary folder.
    EXPECT_EQ(lines[0].rfind("mpegsplit: .out.partial-", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("/1-Video.m2v: cannot write the file: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" 0x"), std::string::npos) << lines[0];
    EXPECT_TRUE(FolderEntries(Folder()).empty());
}

// The manifest is written last: its failure names the file where it was being
// written (the temporary folder: the final one does not exist yet) and the
// system's reason, not E_FAIL.
TEST_F(CliTest, ManifestWriteFailureNamesTheFileAndTheCause)
{
    // A short stream whose one kept file fits the size limit, and an input name
    // long enough that the manifest, which repeats it, does not.
    WriteFile(Folder() / "start.vob", ReadFile(SamplePath("dvd_ac3_mp2.vob")).substr(0, 8192));
    std::string longName;
    for (int i = 0; i < 1500; ++i)
        longName += "./";
    longName += "start.vob";
    const CliResult r = Run({"demux", longName, "-o", "out", "--pins", "AC3", "-q"}, 3000);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("mpegsplit: .out.partial-", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("/manifest.json: cannot write the manifest: File too large "
                            "(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) 0x800700DF: the file size exceeds the limit allowed)"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(FolderEntries(Folder()), std::vector<std::string>{"start.vob"});
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their shadow memory needs all the address space
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Under every memory limit from "cannot even start" to "enough", a run either
// succeeds or fails at once with one line and leaves nothing behind: no abort
// on an uncaught allocation failure, no wait for the watchdog when a thread
// cannot be made.
TEST_F(CliTest, MemoryLimitsEndWithTheRealCause)
{
    if (kSanitized)
        GTEST_SKIP() << "an address-space limit leaves a sanitizer no room";
    int cSucceeded = 0;
    for (rlim_t mib = 4; mib <= 80; mib += 2) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const CliResult r =
            Wait(Start({"demux", SamplePath("dvd_ac3_mp2.vob"), "-o", "out", "-q"}, RLIM_INFINITY, mib << 20),
                 std::chrono::seconds(20));
        if (r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos)
            continue;  // too little for the program to be loaded at all
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << ": " << r.err;
        if (r.status == 0) {
            ++cSucceeded;
            EXPECT_EQ(FolderEntries(Folder()), std::vector<std::string>{"out"});
            fs::remove_all(Folder() / "out");
        } else {
            EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
            EXPECT_EQ(r.err.find("no progress"), std::string::npos) << r.err;
            EXPECT_TRUE(FolderEntries(Folder()).empty()) << r.err;
        }
    }
    EXPECT_GT(cSucceeded, 0) << "no limit was enough";
}

// Damaged streams end cleanly: a result, no crash or hang, and a line when
// they fail.
TEST_F(CliTest, DamagedStreamsEndCleanly)
{
    const std::string whole = ReadFile(SamplePath("dvd_ac3_mp2.vob"));
    std::mt19937 gen(7);
    std::vector<std::string> damaged;
    std::string flipped = whole;
    for (std::size_t i = 0; i < flipped.size(); i += 997)
        flipped[i] = static_cast<char>(gen() & 0xFF);
    damaged.push_back(flipped);
    std::string hole = whole;
    std::fill(hole.begin() + 300000, hole.begin() + 700000, '\0');
    damaged.push_back(hole);
    damaged.push_back(whole.substr(0, 4096) + RandomBytes(200000) + whole.substr(4096));
    std::string lengths = whole;  // every PES length field set to its largest value
    for (std::size_t i = 0; i + 6 < lengths.size(); ++i)
        if (lengths[i] == 0 && lengths[i + 1] == 0 && lengths[i + 2] == 1 &&
            static_cast<unsigned char>(lengths[i + 3]) >= 0xBD)
            lengths[i + 4] = lengths[i + 5] = static_cast<char>(0xFF);
    damaged.push_back(lengths);
    for (std::size_t k = 0; k < damaged.size(); ++k) {
        SCOPED_TRACE(k);
        WriteFile(Folder() / "damaged.vob", damaged[k]);
        const CliResult r = Run({"demux", "damaged.vob", "-q", "--null"});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
        EXPECT_EQ(Lines(r.err).size(), r.status == 0 ? 0u : 1u) << r.err;
    }
}

struct BadOptions {
    const char* name;
    std::vector<std::string> args;
    const char* reason;
};

const BadOptions kBadOptions[] = {
    {"NoCommand", {}, "no command given"},
    {"UnknownCommand", {"split", "x.vob"}, "split"},
    {"MissingFile", {"demux"}, "FILE is required"},
    {"UnknownOption", {"demux", "x.vob", "--bogus"}, "--bogus"},
    {"NegativeSeek", {"demux", "x.vob", "--seek", "-1"}, "--seek"},
    // Times that cannot be honoured are refused, not turned into 0 or "now".
    {"SeekNaN", {"demux", "x.vob", "--seek", "nan"}, "--seek: must be a number of seconds from 0 up to 1e9"},
    {"SeekInfinite", {"demux", "x.vob", "--seek", "inf"}, "--seek: must be a number of seconds"},
    {"SeekTooFar", {"demux", "x.vob", "--follow", "--seek", "1e12"}, "--seek: must be a number of seconds"},
    {"IdleNaN", {"demux", "x.vob", "--follow", "--idle", "nan"}, "--idle: must be a number of seconds above 0"},
    {"IdleTooLong", {"demux", "x.vob", "--follow", "--idle", "1e10"}, "--idle: must be a number of seconds"},
    {"IdleZero", {"demux", "x.vob", "--follow", "--idle", "0"}, "--idle: must be a number of seconds"},
    {"SeekNotANumber", {"demux", "x.vob", "--seek", "abc"}, "--seek: must be a number of seconds from 0 up to 1e9, not abc"},
    {"StdoutWithIndex", {"demux", "x.vob", "-o", "-", "--index"}, "--index needs an output folder"},
    {"IdleWithoutFollow", {"demux", "x.vob", "--idle", "3"}, "--idle requires --follow"},
    {"NullWithOutput", {"demux", "x.vob", "--null", "-o", "out"}, "excludes"},
    {"UnknownSetting", {"settings", "Bogus"}, "Bogus"},
    {"SettingNotANumber", {"settings", "InitParseData_2", "12x"}, "not a 32-bit value"},
    {"SettingTooLarge", {"settings", "PushSourceFlags", "0x100000000"}, "not a 32-bit value"},
    // Stored values the splitter would ignore are refused, saying what it would do.
    {"ProbeSizeZero", {"settings", "InitParseData_2", "0"},
     "InitParseData_2 0 is not stored: outside 1 to 16384: ignored, program-stream probe reads of 128 KiB"},
    {"ProbeSizeTooLarge", {"settings", "InitParseData_1", "99999"},
     "InitParseData_1 99999 is not stored: outside 1 to 16384: ignored, system-stream probe reads of 4 KiB"},
    {"UnsetWithoutName", {"settings", "--unset"}, "needs a NAME"},
};

class BadOptionsTest : public CliTest, public ::testing::WithParamInterface<BadOptions> {};

TEST_P(BadOptionsTest, UsageStatusWithOneLine)
{
    const CliResult r = Run(GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("mpegsplit: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(GetParam().reason), std::string::npos) << lines[0];
    EXPECT_TRUE(FolderEntries(Folder()).empty());
}

INSTANTIATE_TEST_SUITE_P(Options, BadOptionsTest, ::testing::ValuesIn(kBadOptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, EveryCommandHasHelp)
{
    for (const char* command : {"probe", "demux", "register", "unregister", "filters", "settings"}) {
        const CliResult r = Run({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_NE(r.out.find(std::string("mpegsplit ") + command), std::string::npos) << r.out;
    }
    const CliResult top = Run({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("demux"), std::string::npos);
}

}  // namespace
}  // namespace cli_test
