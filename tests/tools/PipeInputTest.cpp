// Input that can be read only once: standard input from a pipe and a FIFO give
// the same stream files as the file they carry, probe - tells what probe FILE
// tells, and a pipe that closes before any stream is the usual refusal.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/tools/CliTestSupport.h"

namespace {

using namespace cli_test;

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

class PipeInputTest : public CliTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Runs a shell line in the test's folder; its exit status.
    int Shell(const std::string& line)
    {
        const std::string command = "cd " + Quoted(Folder().string()) + " && " + line;
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string Cli() { return Quoted(MPEGSPLIT_CLI); }
};

TEST_P(PipeInputTest, PipeAndFifoGiveTheFilesBytes)
{
    const std::string sample = SamplePath(GetParam());
    const CliResult r = Run({"demux", sample, "-o", "file", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Shell("cat " + Quoted(sample) + " | " + Cli() + " demux - -o piped -q 2>piped.err"), 0)
        << ReadFile(Folder() / "piped.err");
    ASSERT_EQ(mkfifo((Folder() / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(Shell("(cat " + Quoted(sample) + " > fifo &) ; " + Cli() + " demux fifo -o fifoed -q 2>fifo.err"), 0)
        << ReadFile(Folder() / "fifo.err");
    const auto expected = StreamFiles(Folder() / "file");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(StreamFiles(Folder() / "piped"), expected);
    EXPECT_EQ(StreamFiles(Folder() / "fifoed"), expected);
}

TEST_P(PipeInputTest, ProbeOfStandardInputTellsWhatProbeOfTheFileTells)
{
    const std::string sample = SamplePath(GetParam());
    const CliResult r = Run({"probe", sample});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Shell("cat " + Quoted(sample) + " | " + Cli() + " probe - > piped.out 2>piped.err"), 0)
        << ReadFile(Folder() / "piped.err");
    std::string piped = ReadFile(Folder() / "piped.out");
    std::string file = r.out;
    // The first line names the input.
    ASSERT_EQ(piped.rfind("-: ", 0), 0u) << piped;
    ASSERT_EQ(file.rfind(sample + ": ", 0), 0u) << file;
    EXPECT_EQ(piped.substr(3), file.substr(sample.size() + 2));
}

INSTANTIATE_TEST_SUITE_P(Samples, PipeInputTest,
                         ::testing::Values("ac3_44k_448k.vob", "audio_only.vob", "dts_51.vob", "dvd_ac3_mp2.vob",
                                           "dvd_late_sub.vob", "dvd_lpcm_dts.vob", "dvd_spu.vob", "dvd_target.vob",
                                           "h264_aac_psm.mpg", "h264_aac_sys.mpg", "h264_idr.vob", "h264_mp2_sys.mpg",
                                           "h264_nomap.mpg", "h264_recovery.vob", "hevc_cra.vob", "hevc_mp2_sys.mpg",
                                           "hevc_nomap.mpg", "lsf_mp2_24k.vob", "lsf_mp3_22k.vob", "mpeg1_sys.mpg",
                                           "mpeg2_mp2_psmux.mpg", "vcd_style.mpg", "wrap.vob"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

class PipeEdgesTest : public PipeInputTest {};

// A pipe whose writer closes before the probe has seen a stream: the line a
// file of the same bytes gives (a pack header and part of a packet: no
// elementary stream; text: not an MPEG stream).
TEST_F(PipeEdgesTest, PipeThatClosesBeforeAStreamIsRefusedAsTheSameBytesInAFile)
{
    const std::string sample = SamplePath("dvd_ac3_mp2.vob");
    ASSERT_EQ(Shell("head -c 100 " + Quoted(sample) + " > start.vob && printf 'not a stream at all' > text.vob"), 0);
    for (const char* name : {"start.vob", "text.vob"}) {
        for (const char* command : {"demux", "probe"}) {
            SCOPED_TRACE(std::string(command) + " " + name);
            const CliResult file = Run({command, name});
            EXPECT_EQ(file.status, 1);
            const int status =
                Shell("cat " + std::string(name) + " | " + Cli() + " " + command + " - 2>err >/dev/null");
            EXPECT_EQ(status, 1);
            const std::vector<std::string> lines = Lines(ReadFile(Folder() / "err"));
            ASSERT_EQ(lines.size(), 1u);
            const std::string expected =
                "mpegsplit: -: " + file.err.substr(std::string("mpegsplit: ").size() + std::string(name).size() + 2);
            EXPECT_EQ(lines[0] + "\n", expected);
        }
    }
}

TEST_F(PipeEdgesTest, FifoWhoseWriterWritesNothingIsEmpty)
{
    ASSERT_EQ(mkfifo((Folder() / "fifo").c_str(), 0600), 0);
    const int status = Shell("(: > fifo &) ; " + Cli() + " probe fifo 2>err");
    EXPECT_EQ(status, 1);
    EXPECT_NE(ReadFile(Folder() / "err").find("fifo: the input is empty"), std::string::npos)
        << ReadFile(Folder() / "err");
}

// A small memory bound on a pipe whose writer is faster than the run: the
// output is the same.
TEST_F(PipeEdgesTest, SmallSpoolMemoryGivesTheSameBytes)
{
    const std::string sample = SamplePath("dvd_target.vob");
    ASSERT_EQ(Run({"demux", sample, "-o", "file", "-q"}).status, 0);
    ASSERT_EQ(Shell("cat " + Quoted(sample) + " | " + Cli() + " demux - -o piped -q --spool-memory 1048576 2>err"), 0)
        << ReadFile(Folder() / "err");
    EXPECT_EQ(StreamFiles(Folder() / "piped"), StreamFiles(Folder() / "file"));
}

// Longer than the spool's window behind its reader and its probe's bytes: the
// start the probe read far past is still there for the run, and what the run
// has left behind is let go without a byte lost.
TEST_F(PipeEdgesTest, LongPipeGivesTheFilesBytes)
{
    const std::string sample = Quoted(SamplePath("dvd_ac3_mp2.vob"));
    std::string cat = "cat";
    for (int i = 0; i < 12; ++i)
        cat += " " + sample;
    ASSERT_EQ(Shell(cat + " > long.vob"), 0);
    ASSERT_EQ(Run({"demux", "long.vob", "-o", "file", "-q"}).status, 0);
    ASSERT_EQ(Shell(cat + " | " + Cli() + " demux - -o piped -q --spool-memory 4194304 2>err"), 0)
        << ReadFile(Folder() / "err");
    EXPECT_EQ(StreamFiles(Folder() / "piped"), StreamFiles(Folder() / "file"));
}

// --seek on a pipe reads on to the byte the stream's rate gives: each stream
// file is a shorter tail of the one the whole stream gives.
TEST_F(PipeEdgesTest, SeekForwardOnAPipeReadsOnToIt)
{
    const std::string sample = Quoted(SamplePath("dvd_ac3_mp2.vob"));
    ASSERT_EQ(Shell(Cli() + " demux " + sample + " -o whole -q"), 0);
    ASSERT_EQ(Shell("cat " + sample + " | " + Cli() + " demux - --seek 4 -o seeked -q 2>err"), 0)
        << ReadFile(Folder() / "err");
    const std::vector<std::string> names = FolderEntries(Folder() / "seeked");
    EXPECT_EQ(names, FolderEntries(Folder() / "whole"));
    for (const std::string& name : names) {
        if (name == "manifest.json")
            continue;
        const std::string whole = ReadFile(Folder() / "whole" / name);
        const std::string seeked = ReadFile(Folder() / "seeked" / name);
        EXPECT_GT(seeked.size(), 0u) << name;
        EXPECT_LT(seeked.size(), whole.size()) << name;
        EXPECT_EQ(whole.compare(whole.size() - seeked.size(), seeked.size(), seeked), 0) << name;
    }
}

// A writer that keeps its FIFO open (it waits on a gate the test opens after
// the probe): probe stops after what it needs and says the size is what had
// arrived so far.
TEST_F(PipeEdgesTest, ProbeOfAnInputStillOpenStopsAndSaysItsSizeIsSoFar)
{
    ASSERT_EQ(mkfifo((Folder() / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((Folder() / "gate").c_str(), 0600), 0);
    const std::string sample = Quoted(SamplePath("dvd_ac3_mp2.vob"));
    const int status = Shell("((cat " + sample + "; read x < gate) > fifo &) ; " + Cli() +
                             " probe fifo > out 2>err; s=$?; echo > gate; exit $s");
    EXPECT_EQ(status, 0) << ReadFile(Folder() / "err");
    const std::string out = ReadFile(Folder() / "out");
    // As many bytes as arrived within the probe's wait: its first 64 KiB at least.
    ASSERT_EQ(out.rfind("fifo: MPEG2_PROGRAM, ", 0), 0u) << out;
    EXPECT_GE(std::atoll(out.c_str() + std::string("fifo: MPEG2_PROGRAM, ").size()), 65536) << out;
    EXPECT_NE(out.find(" bytes so far (still arriving), "), std::string::npos) << out;
}

TEST_F(PipeEdgesTest, FollowOfAPipeIsRefusedInPlainWords)
{
    const std::string sample = SamplePath("dvd_ac3_mp2.vob");
    EXPECT_EQ(Shell("cat " + Quoted(sample) + " | " + Cli() + " demux - --follow 2>err"), 1);
    EXPECT_NE(ReadFile(Folder() / "err").find("--follow is for a file being written"), std::string::npos)
        << ReadFile(Folder() / "err");
}

}  // namespace
