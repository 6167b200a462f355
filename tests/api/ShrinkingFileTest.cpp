// A file that shrinks while the library reads it ends the run with an Error
// that says so, not as a complete run over the part that was read.
#include <mpegsplit/Demuxer.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/ScopedRegistry.h"

namespace {

namespace fs = std::filesystem;

TEST(ShrinkingFileTest, DeliverFailsWithTheReasonWhenTheFileShrinks)
{
    ScopedRegistry registry;
    const fs::path file = fs::temp_directory_path() / ("mpegsplit-api-shrink-" + std::to_string(getpid()) + ".vob");
    {
        std::ifstream in(std::string(MPEGSPLIT_SAMPLES_DIR) + "/dvd_ac3_mp2.vob", std::ios::binary);
        std::ofstream(file, std::ios::binary) << in.rdbuf();
    }
    // Terabytes of zeros (a sparse file) after the streams: the reader is far
    // from the end when the first sample cuts the file short.
    fs::resize_file(file, std::uintmax_t{1} << 40);
    mpegsplit::Demuxer d = mpegsplit::Demuxer::open(file);
    bool bCut = false;
    try {
        d.deliver([&](const mpegsplit::Sample&) {
            if (!bCut)
                fs::resize_file(file, 1000);
            bCut = true;
            return true;
        });
        ADD_FAILURE() << "the run ended as complete";
    } catch (const mpegsplit::Error& e) {
        // HRESULT_FROM_WIN32(ERROR_FILE_INVALID)
        EXPECT_EQ(static_cast<std::uint32_t>(e.hr()), 0x800703EEu) << e.what();
        EXPECT_NE(std::string(e.what()).find("the file shrank while it was read"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(bCut);
    fs::remove(file);
}

}  // namespace
