// The demux summary's columns: every stream's counts and type stand under one
// another whatever the length of the paths.
#include <ostream>
#include <string>
#include <vector>

#include "tools/CliTestSupport.h"

namespace cli_test {
namespace {

// The column, in characters shown (UTF-8 continuation bytes take none), at
// which word starts in line; npos when it is not there.
std::size_t ShownColumn(const std::string& line, const std::string& word)
{
    const std::size_t at = line.find(word);
    if (at == std::string::npos)
        return std::string::npos;
    std::size_t column = 0;
    for (std::size_t i = 0; i < at; ++i)
        column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    return column;
}

struct SummaryCase {
    const char* label;
    const char* folder;
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.label; }

class DemuxSummaryTest : public CliTest, public ::testing::WithParamInterface<SummaryCase> {};

TEST_P(DemuxSummaryTest, LongPathsKeepTheColumnsAligned)
{
    const CliResult r = Run({"demux", SamplePath("dvd_ac3_mp2.vob"), "-o", GetParam().folder});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;  // three streams and the total
    // Where each stream line's byte count ends, its sample count ends and its
    // type starts.
    std::vector<std::vector<std::size_t>> columns;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::size_t samples = ShownColumn(lines[i], " samples  ");
        columns.push_back({ShownColumn(lines[i], " bytes "), samples, samples + 10});
    }
    for (const std::vector<std::size_t>& c : columns)
        EXPECT_EQ(c, columns.front()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DemuxSummaryTest,
    ::testing::Values(SummaryCase{"Short", "out"},
                      SummaryCase{"LongerThanTheColumn", "a-folder-whose-name-is-longer-than-the-column"},
                      SummaryCase{"LongUtf8", "\xC3\x9C" "berspielung-vom-Camcorder-\xC3\xA9t\xC3\xA9-2024-\xE2\x80\x94-Teil-1"}),
    [](const ::testing::TestParamInfo<SummaryCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace cli_test
