// Video CD tracks (RIFF CDXA, raw 2352-byte sectors, one pack each): demuxed to
// the bytes of the stream their packs make, from a file and from a pipe; a
// sector that is not real-time data is skipped rather than parsed; a last
// sector cut short gives what a stream cut at the same byte of its last pack
// gives; probe names the container.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/common/CdxaBuilder.h"
#include "tests/tools/CliTestSupport.h"

namespace {

using namespace cli_test;
using namespace cdxa_test;

class CdxaInputTest : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        m_packs = SplitPacks(ReadFile(SamplePath("vcd_style.mpg")));
        ASSERT_GT(m_packs.size(), 20u);
        for (const std::string& pack : m_packs)
            ASSERT_LE(pack.size(), kPayloadBytes);
    }
    // The stream files demux writes for the file.
    std::vector<std::pair<std::string, std::string>> Demuxed(const std::string& name, const std::string& folder)
    {
        const CliResult r = Run({"demux", name, "-o", folder, "-q"});
        EXPECT_EQ(r.status, 0) << r.err;
        return StreamFiles(Folder() / folder);
    }
    std::string Joined(const std::vector<std::string>& packs)
    {
        std::string s;
        for (const std::string& p : packs)
            s += p;
        return s;
    }

    std::vector<std::string> m_packs;
};

TEST_F(CdxaInputTest, DatDemuxesToTheBytesOfItsPacksFromAFileAndAPipe)
{
    WriteFile(Folder() / "plain.mpg", Joined(m_packs));
    WriteFile(Folder() / "AVSEQ01.DAT", BuildDat(SectorsOf(m_packs)));
    const auto expected = Demuxed("plain.mpg", "plain");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Demuxed("AVSEQ01.DAT", "dat"), expected);
    const std::string line =
        "cd '" + Folder().string() + "' && cat AVSEQ01.DAT | '" + MPEGSPLIT_CLI + "' demux - -o piped -q";
    ASSERT_EQ(std::system(line.c_str()), 0);
    EXPECT_EQ(StreamFiles(Folder() / "piped"), expected);
}

// A Form 1 data sector among the video sectors holds what looks like a pack of
// the video stream (a copy of the next one with other payload bytes): parsed,
// it would put its packet in the video stream.
TEST_F(CdxaInputTest, SectorThatIsNotRealTimeDataIsSkipped)
{
    WriteFile(Folder() / "plain.mpg", Joined(m_packs));
    std::vector<Sector> sectors = SectorsOf(m_packs);
    std::string decoy = m_packs[11];
    for (std::size_t i = decoy.size() - 200; i < decoy.size(); ++i)
        decoy[i] = static_cast<char>(decoy[i] ^ 0x5A);
    sectors.insert(sectors.begin() + 11, Sector{decoy, kDataSubmode});
    WriteFile(Folder() / "AVSEQ01.DAT", BuildDat(sectors));
    EXPECT_EQ(Demuxed("AVSEQ01.DAT", "dat"), Demuxed("plain.mpg", "plain"));
}

// The file ends inside its last sector's pack: the stream files are those of
// the packs with the last one cut at the same byte.
TEST_F(CdxaInputTest, TruncatedLastSectorGivesWhatTheCutPackGives)
{
    const std::string dat = BuildDat(SectorsOf(m_packs));
    const std::size_t cbKept = 1000;
    WriteFile(Folder() / "AVSEQ01.DAT", dat.substr(0, dat.size() - kSectorBytes + 24 + cbKept));
    std::vector<std::string> packs = m_packs;
    packs.back() = packs.back().substr(0, cbKept);
    WriteFile(Folder() / "cut.mpg", Joined(packs));
    EXPECT_EQ(Demuxed("AVSEQ01.DAT", "dat"), Demuxed("cut.mpg", "cut"));
}

TEST_F(CdxaInputTest, ProbeNamesTheContainer)
{
    WriteFile(Folder() / "AVSEQ01.DAT", BuildDat(SectorsOf(m_packs)));
    const CliResult text = Run({"probe", "AVSEQ01.DAT"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.rfind("AVSEQ01.DAT: MPEG1System in CDXA sectors, ", 0), 0u) << text.out;
    const CliResult json = Run({"probe", "--json", "AVSEQ01.DAT"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"container\":\"CDXA\""), std::string::npos) << json.out;
}

}  // namespace
