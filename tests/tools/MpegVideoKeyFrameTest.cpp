// The MPEG-1/2 video key-frame scan reads its payload many bytes at a time:
// each entry code (sequence header, GOP header, I-picture) is found at every
// offset and near every end of the span, the bytes that would complete one
// past the end are never read as its own, and codes that are no entry (slice,
// P-picture, user data) are never taken for one.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/KeyFrame.h"

namespace {

// ISO/IEC 13818-2 6.2.3: picture_start_code, then temporal_reference (10
// bits) and picture_coding_type (3 bits) in bytes 4 and 5.
std::vector<BYTE> Picture(int codingType)
{
    return {0x00, 0x00, 0x01, 0x00, 0x00, static_cast<BYTE>(codingType << 3)};
}

struct EntryCase {
    const char* name;
    std::vector<BYTE> code;  // the start code and the bytes the rule reads after it
    bool bEntry;
    std::size_t cbNeeded;  // bytes of the code the span must hold for it to count
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class MpegVideoKeyFrame : public ::testing::TestWithParam<EntryCase> {};

// Filler that holds no prefix but zeros and ones enough to tempt a scan that
// takes a shortcut: 00 00 02, 00 01, 01 00 00 03.
std::vector<BYTE> Filler(std::size_t cb)
{
    static const BYTE kNear[] = {0x00, 0x00, 0x02, 0x00, 0x01, 0x47, 0x01, 0x00, 0x00, 0x03, 0xFF, 0x00};
    std::vector<BYTE> bytes(cb);
    for (std::size_t i = 0; i < cb; ++i)
        bytes[i] = kNear[i % sizeof kNear];
    return bytes;
}

TEST_P(MpegVideoKeyFrame, FoundAtEveryOffsetAndNeverPastTheEnd)
{
    const EntryCase& c = GetParam();
    for (std::size_t cbSpan : {4u, 5u, 6u, 7u, 15u, 16u, 18u, 19u, 20u, 31u, 33u, 35u, 64u, 100u, 2028u}) {
        for (std::size_t at = 0; at + 3 <= cbSpan + 3 && at <= cbSpan; ++at) {
            std::vector<BYTE> bytes = Filler(cbSpan + c.code.size());
            std::memcpy(bytes.data() + at, c.code.data(), c.code.size());
            // The code lies whole in the span, or its tail lies past the end.
            const bool bWhole = at + c.cbNeeded <= cbSpan;
            EXPECT_EQ(HoldsKeyFrame(KeyFrameRule::MpegVideo, bytes.data(), cbSpan), c.bEntry && bWhole)
                << c.name << " at " << at << " of " << cbSpan;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, MpegVideoKeyFrame,
                         ::testing::Values(EntryCase{"sequence_header", {0x00, 0x00, 0x01, 0xB3}, true, 4},
                                           EntryCase{"group_start", {0x00, 0x00, 0x01, 0xB8}, true, 4},
                                           EntryCase{"I_picture", Picture(1), true, 6},
                                           EntryCase{"P_picture", Picture(2), false, 6},
                                           EntryCase{"B_picture", Picture(3), false, 6},
                                           EntryCase{"slice", {0x00, 0x00, 0x01, 0x01}, false, 4},
                                           EntryCase{"user_data", {0x00, 0x00, 0x01, 0xB2}, false, 4}),
                         [](const ::testing::TestParamInfo<EntryCase>& info) { return info.param.name; });

// A run of zeros before the prefix (00 00 00 00 01 B3) still starts one.
TEST(MpegVideoKeyFrameScan, ZerosBeforeThePrefix)
{
    for (std::size_t cZeros = 2; cZeros < 40; ++cZeros) {
        std::vector<BYTE> bytes(cZeros, 0x00);
        bytes.push_back(0x01);
        bytes.push_back(0xB3);
        EXPECT_TRUE(HoldsKeyFrame(KeyFrameRule::MpegVideo, bytes.data(), bytes.size())) << cZeros;
    }
}

}  // namespace
