// DescribeHResult: the name, code and meaning every error line is written from.
#include <string>

#include <gtest/gtest.h>

#include "winapi/HResultText.h"

namespace {

// One code with each part expected of it. An empty name or meaning marks a code the table does not
// know; label serves only as the test's name, so it must be unique and alphanumeric.
struct Described {
    const char* label;
    HRESULT hr;
    const char* name;
    const char* code;
    const char* meaning;
    const char* line;
};

class DescribeHResultTest : public ::testing::TestWithParam<Described> {};

TEST_P(DescribeHResultTest, GivesNameCodeAndMeaningApart)
{
    const Described& c = GetParam();
    const HResultText text = DescribeHResult(c.hr);
    EXPECT_EQ(text.name, c.name);
    EXPECT_EQ(text.code, c.code);
    EXPECT_EQ(text.meaning, c.meaning);
    EXPECT_EQ(text.Line(), c.line);
    // Label falls back to the code when there is no name, and MeaningOrCode does so when there is
    // no meaning. For 0x8004FFFF both give "0x8004FFFF", so neither is ever empty.
    EXPECT_EQ(text.Label(), *c.name ? c.name : c.code);
    EXPECT_EQ(text.MeaningOrCode(), *c.meaning ? c.meaning : c.code);
    EXPECT_EQ(HResultCode(c.hr), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescribeHResultTest,
    ::testing::Values(
        Described{"OutOfMemory", E_OUTOFMEMORY, "E_OUTOFMEMORY", "0x8007000E", "out of memory",
                  "E_OUTOFMEMORY 0x8007000E: out of memory"},
        Described{"Success", S_OK, "S_OK", "0x00000000", "success", "S_OK 0x00000000: success"},
        Described{"Win32Code", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)",
                  "0x80070002", "file or key not found",
                  "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) 0x80070002: file or key not found"},
        // A code the table does not know is its code alone, never the code twice.
        Described{"UnknownFailure", MakeHResult(0x8004FFFFu), "", "0x8004FFFF", "", "0x8004FFFF"},
        Described{"UnknownSuccess", 0x00000002, "", "0x00000002", "", "0x00000002"}),
    [](const ::testing::TestParamInfo<Described>& info) { return std::string(info.param.label); });

TEST(HResultTextTest, MeaningLineIsBuiltFromTheSameParts)
{
    const HResultText text = DescribeHResult(VFW_E_NOT_CONNECTED);
    // Both routes to the line must agree, so a change to the format in one has to be matched in
    // the other.
    EXPECT_EQ(std::string(HResultMeaning(VFW_E_NOT_CONNECTED)), text.Line());
    EXPECT_EQ(text.Line(), "VFW_E_NOT_CONNECTED 0x80040209: the pin is not connected");
    EXPECT_STREQ(HResultDescription(VFW_E_NOT_CONNECTED), "the pin is not connected");
    // An unknown code gives null here, whereas the meaning field of DescribeHResult is then an
    // empty string.
    EXPECT_EQ(HResultDescription(MakeHResult(0x8004FFFFu)), nullptr);
}

}  // namespace
