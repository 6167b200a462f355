// The library's header stands beside other headers that define Win32-style
// names in the global namespace (X11's Xmd.h defines BOOL and BYTE): these
// come first, and any such name the header pulled in would clash with them.
typedef unsigned char BOOL;
typedef unsigned char BYTE;
typedef long LONG;
void Sleep(unsigned int);
#include <mpegsplit/Demuxer.h>

#include <gtest/gtest.h>

namespace {

TEST(HeaderClashTest, ApiHeaderBringsNoWin32NameIntoTheGlobalNamespace)
{
    BOOL b = 1;
    LONG l = 1L << 40;
    mpegsplit::Stream s;
    s.channels = b;
    EXPECT_EQ(s.channels, 1);
    EXPECT_EQ(l >> 40, 1);
}

}  // namespace
