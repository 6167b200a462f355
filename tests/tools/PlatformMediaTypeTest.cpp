// The command rebuilds the platform's media types from the library's (names
// and format block) for its writers and descriptions: every type the splitter
// offers on the samples comes back with the same GUIDs and block, so that no
// subtype the command does not know becomes GUID_NULL (and a stream file of
// the wrong kind).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/ScopedRegistry.h"
#include "mpegsplit/Demuxer.h"
#include "tools/MediaTypeDescription.h"

namespace {

namespace fs = std::filesystem;

TEST(PlatformMediaTypeTest, EveryOfferedTypeOfTheSamplesComesBackAsItWas)
{
    ScopedRegistry registry;
    mpegsplit::OpenOptions options;
    options.keep_without_streams = true;
    std::size_t cTypes = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(MPEGSPLIT_SAMPLES_DIR)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".vob" && ext != ".mpg"))
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        const mpegsplit::Demuxer d = mpegsplit::Demuxer::open(entry.path(), options);
        for (const mpegsplit::Stream& s : d.streams()) {
            for (const mpegsplit::MediaType& t : s.media_types) {
                SCOPED_TRACE(s.name + " " + t.major + "/" + t.subtype + "/" + t.format);
                const CMediaType mt = PlatformMediaType(t);
                EXPECT_EQ(ShortGuidName(mt.majortype), t.major);
                EXPECT_EQ(ShortGuidName(mt.subtype), t.subtype);
                EXPECT_EQ(ShortGuidName(mt.formattype), t.format);
                ASSERT_EQ(mt.cbFormat, t.format_block.size());
                EXPECT_TRUE(t.format_block.empty() ||
                            std::equal(t.format_block.begin(), t.format_block.end(), mt.pbFormat));
                ++cTypes;
            }
        }
    }
    EXPECT_GT(cTypes, 50u);
}

}  // namespace
