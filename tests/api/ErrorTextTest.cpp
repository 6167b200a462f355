// mpegsplit::Error's text: the message, then the result's name, code and meaning once.
#include <mpegsplit/Demuxer.h>

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ErrorTextTest, NamesTheResultWithItsMeaning)
{
    // The code is written unsigned because 0x8007000E does not fit a positive int32_t; the cast
    // gives the negative value with the same bits.
    const mpegsplit::Error e(static_cast<std::int32_t>(0x8007000Eu), "f.vob: cannot read the file");
    EXPECT_STREQ(e.what(), "f.vob: cannot read the file (E_OUTOFMEMORY 0x8007000E: out of memory)");
    EXPECT_EQ(e.name(), "E_OUTOFMEMORY");
    EXPECT_EQ(e.message(), "f.vob: cannot read the file");
}

TEST(ErrorTextTest, UnknownResultIsNotWrittenTwice)
{
    const mpegsplit::Error e(static_cast<std::int32_t>(0x8004FFFFu), "f.vob: streaming stopped");
    EXPECT_STREQ(e.what(), "f.vob: streaming stopped (0x8004FFFF)");
    // Without a known name, name() falls back to the hexadecimal code, so what() shows it only
    // once.
    EXPECT_EQ(e.name(), "0x8004FFFF");
}

}  // namespace
