// A Video CD track (RIFF CDXA, raw 2352-byte sectors) opened through the
// library: its packs give the samples of the stream they make, and a sector
// that is not real-time data (a Form 1 data sector among the video) is skipped
// rather than parsed, from a path and through a read function, as the
// mpegsplit command reads it.
#include <mpegsplit/Demuxer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/CdxaBuilder.h"
#include "common/Md5.h"
#include "common/ScopedRegistry.h"

namespace {

namespace fs = std::filesystem;
using mpegsplit::Demuxer;
using namespace cdxa_test;

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The MD5 of every stream's bytes, by index.
std::map<int, std::string> StreamBytes(Demuxer& d)
{
    std::map<int, std::string> bytes;
    while (auto s = d.next())
        bytes[s->stream].append(reinterpret_cast<const char*>(s->bytes.data()), s->bytes.size());
    std::map<int, std::string> out;
    for (const auto& [stream, b] : bytes)
        out[stream] = std::to_string(b.size()) + " bytes, MD5 " + CMd5::Of(b.data(), b.size());
    return out;
}

// Gives the bytes to the Demuxer in reads of at most 5000 bytes.
Demuxer::ReadFunction ReaderOf(std::string bytes)
{
    return [b = std::move(bytes), at = std::size_t{0}](std::span<std::byte> to) mutable {
        const std::size_t n = std::min({to.size(), b.size() - at, std::size_t{5000}});
        std::memcpy(to.data(), b.data() + at, n);
        at += n;
        return n;
    };
}

enum class Input { Path, ReadFunction };

class DemuxerCdxaTest : public ::testing::TestWithParam<Input> {
protected:
    void SetUp() override
    {
        static int s_cFolders = 0;
        m_folder = fs::temp_directory_path() /
                   ("mpegsplit-cdxa-" + std::to_string(::getpid()) + "-" + std::to_string(++s_cFolders));
        fs::create_directories(m_folder);
        m_packs = SplitPacks(ReadFile(std::string(MPEGSPLIT_SAMPLES_DIR) + "/vcd_style.mpg"));
        ASSERT_GT(m_packs.size(), 20u);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::map<int, std::string> Demuxed(const std::string& bytes, const char* name)
    {
        if (GetParam() == Input::ReadFunction) {
            Demuxer d = Demuxer::open(ReaderOf(bytes));
            return StreamBytes(d);
        }
        WriteFile(m_folder / name, bytes);
        Demuxer d = Demuxer::open(m_folder / name);
        return StreamBytes(d);
    }

    ScopedRegistry m_registry;
    fs::path m_folder;
    std::vector<std::string> m_packs;
};

TEST_P(DemuxerCdxaTest, PacksInSectorsGiveTheStreamsOfThePacks)
{
    std::string plain;
    for (const std::string& pack : m_packs)
        plain += pack;
    const auto expected = Demuxed(plain, "plain.mpg");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Demuxed(BuildDat(SectorsOf(m_packs)), "AVSEQ01.DAT"), expected);
}

// The data sector holds what looks like the next pack of the video stream
// with other payload bytes: parsed, it would put its packet in the video.
TEST_P(DemuxerCdxaTest, SectorThatIsNotRealTimeDataIsSkipped)
{
    std::string plain;
    for (const std::string& pack : m_packs)
        plain += pack;
    std::vector<Sector> sectors = SectorsOf(m_packs);
    std::string decoy = m_packs[11];
    for (std::size_t i = decoy.size() - 200; i < decoy.size(); ++i)
        decoy[i] = static_cast<char>(decoy[i] ^ 0x5A);
    sectors.insert(sectors.begin() + 11, Sector{decoy, kDataSubmode});
    EXPECT_EQ(Demuxed(BuildDat(sectors), "AVSEQ01.DAT"), Demuxed(plain, "plain.mpg"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, DemuxerCdxaTest, ::testing::Values(Input::Path, Input::ReadFunction),
                         [](const ::testing::TestParamInfo<Input>& info) {
                             return info.param == Input::Path ? std::string("Path") : std::string("ReadFunction");
                         });

}  // namespace
