// Files that start anywhere: a file cut at a pack boundary or at an arbitrary
// byte (a later VOB of a title, a `split` piece, a recording started late) is
// probed to the same streams with the same codecs as the whole file, and each
// stream's output is a suffix of the whole file's, cut at a packet boundary.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "tools/CliTestSupport.h"

using namespace cli_test;
using json = nlohmann::json;

namespace {

struct CutPoint {
    const char* file;
    long offset;
};

void PrintTo(const CutPoint& c, std::ostream* os) { *os << c.file << " from byte " << c.offset; }

class CutFile : public CliTest, public ::testing::WithParamInterface<CutPoint> {
protected:
    // "0xE0 mpeg2video" per pin and per stream without one.
    std::vector<std::string> Streams(const std::string& path)
    {
        const CliResult r = Run({"probe", path, "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> streams;
        if (r.status != 0)
            return streams;
        const json j = json::parse(r.out);
        for (const char* list : {"pins", "unhandled_streams"})
            for (const json& s : j[list]) {
                std::string key = s["stream_id"].is_string() ? s["stream_id"].get<std::string>() : "?";
                if (s["sub_stream_id"].is_string())
                    key += "/" + s["sub_stream_id"].get<std::string>();
                streams.push_back(key + " " + s["stream"]["codec"].get<std::string>());
            }
        std::sort(streams.begin(), streams.end());
        return streams;
    }

    // Each written stream file's bytes, as the pins deliver them, by its name
    // without the pin number (the pins of a cut file may be found in another
    // order).
    std::map<std::string, std::string> Demux(const std::string& path, const std::string& folder)
    {
        const CliResult r = Run({"demux", path, "-o", folder, "--raw"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> files;
        for (const std::string& name : FolderEntries(Folder() / folder))
            if (name.find(".json") == std::string::npos && name.find(".csv") == std::string::npos)
                files[name.substr(name.find('-') + 1)] = ReadFile(Folder() / folder / name);
        return files;
    }
};

TEST_P(CutFile, KeepsEveryStreamAndItsBytesFromTheCutOn)
{
    const CutPoint& c = GetParam();
    const std::string whole = ReadFile(SamplePath(c.file));
    ASSERT_LT(c.offset, static_cast<long>(whole.size()));
    const fs::path cut = Folder() / "cut.mpg";
    WriteFile(cut, whole.substr(static_cast<std::size_t>(c.offset)));

    EXPECT_EQ(Streams(cut.string()), Streams(SamplePath(c.file)));

    const std::map<std::string, std::string> full = Demux(SamplePath(c.file), "full");
    const std::map<std::string, std::string> part = Demux(cut.string(), "part");
    ASSERT_EQ(part.size(), full.size());
    for (const auto& [name, bytes] : part) {
        ASSERT_TRUE(full.count(name)) << name;
        const std::string& reference = full.at(name);
        EXPECT_FALSE(bytes.empty()) << name;
        ASSERT_LE(bytes.size(), reference.size()) << name;
        EXPECT_TRUE(std::equal(bytes.rbegin(), bytes.rend(), reference.rbegin()))
            << name << ": not the whole file's last " << bytes.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, CutFile,
    ::testing::Values(CutPoint{"dvd_ac3_mp2.vob", 100 * 2048}, CutPoint{"dvd_ac3_mp2.vob", 100 * 2048 + 777},
                      CutPoint{"dvd_ac3_mp2.vob", 333 * 2048}, CutPoint{"dvd_ac3_mp2.vob", 4097},
                      CutPoint{"dvd_spu.vob", 57 * 2048}, CutPoint{"dvd_lpcm_dts.vob", 211 * 2048 + 5},
                      CutPoint{"mpeg1_sys.mpg", 100000}, CutPoint{"mpeg1_sys.mpg", 2324 * 40},
                      CutPoint{"wrap.vob", 250 * 2048 + 1000}),
    [](const ::testing::TestParamInfo<CutPoint>& info) {
        std::string name = info.param.file;
        name = name.substr(0, name.find('.'));
        return name + "_from_" + std::to_string(info.param.offset);
    });

}  // namespace

namespace {

// A DTS stream met mid-frame starts at its first frame header: the bytes
// before it are the tail of a frame whose start is not in the file (FFmpeg's
// extraction starts there too).
TEST_F(CliTest, DtsOfACutFileStartsAtAFrame)
{
    const std::string whole = ReadFile(SamplePath("dvd_lpcm_dts.vob"));
    WriteFile(Folder() / "cut.vob", whole.substr(274350));
    ASSERT_EQ(Run({"demux", "cut.vob", "-o", "cut", "--raw", "--pins", "DTS"}).status, 0);
    ASSERT_EQ(Run({"demux", SamplePath("dvd_lpcm_dts.vob"), "-o", "full", "--raw", "--pins", "DTS"}).status, 0);
    const auto dts = [&](const char* folder) {
        for (const std::string& name : FolderEntries(Folder() / folder))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dts") == 0)
                return ReadFile(Folder() / folder / name);
        return std::string();
    };
    const std::string cut = dts("cut");
    const std::string full = dts("full");
    ASSERT_GE(cut.size(), 4u);
    EXPECT_EQ(cut.substr(0, 4), std::string("\x7F\xFE\x80\x01", 4));
    ASSERT_LT(cut.size(), full.size());
    EXPECT_EQ(full.substr(full.size() - cut.size()), cut);
}

}  // namespace
