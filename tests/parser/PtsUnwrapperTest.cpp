// The 90 kHz clock both parsers time their samples with: ticks to 100 ns units,
// and presentation times extended across the 33-bit counter's wraps.
#include "parser/CPtsUnwrapper.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <vector>

namespace {

struct TicksCase {
    LONGLONG llTicks;
    REFERENCE_TIME rtExpected;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const TicksCase& c, std::ostream* os) { *os << c.llTicks << " ticks"; }

class TicksToTimeTest : public ::testing::TestWithParam<TicksCase> {};

TEST_P(TicksToTimeTest, TruncatesTowardZeroAndSaturates)
{
    EXPECT_EQ(GetParam().rtExpected, TicksToTime(GetParam().llTicks));
}

constexpr REFERENCE_TIME kMaxTime = std::numeric_limits<REFERENCE_TIME>::max();
INSTANTIATE_TEST_SUITE_P(PtsClock, TicksToTimeTest,
                         ::testing::Values(TicksCase{0, 0}, TicksCase{1, 111}, TicksCase{-1, -111},
                                           TicksCase{9, 1000}, TicksCase{-9000, -1000000},
                                           TicksCase{90000, 10000000},
                                           // 2^33 ticks, the whole timestamp range.
                                           TicksCase{LONGLONG{1} << 33, 954437176888},
                                           TicksCase{std::numeric_limits<LONGLONG>::max(), kMaxTime},
                                           TicksCase{std::numeric_limits<LONGLONG>::min(), -kMaxTime}));

constexpr ULONGLONG kWrap = ULONGLONG{1} << 33;
constexpr ULONGLONG kSecond = 90000;

struct UnwrapCase {
    const char* name;
    ULONGLONG llBase;
    std::vector<ULONGLONG> ptss;          // in delivery order
    std::vector<LONGLONG> expected;       // each one's time relative to the base
};

class PtsUnwrapperTest : public ::testing::TestWithParam<UnwrapCase> {};

TEST_P(PtsUnwrapperTest, ExtendsAcrossWraps)
{
    CPtsUnwrapper unwrapper;
    unwrapper.Rebase(GetParam().llBase);
    std::vector<LONGLONG> got;
    for (const ULONGLONG llPts : GetParam().ptss)
        got.push_back(unwrapper.Relative(llPts));
    EXPECT_EQ(GetParam().expected, got);
}

INSTANTIATE_TEST_SUITE_P(
    PtsClock, PtsUnwrapperTest,
    ::testing::Values(
        UnwrapCase{"Steady", 1000, {1000, 4000, 7000}, {0, 3000, 6000}},
        UnwrapCase{"SmallStepBackIsNoWrap", 10 * kSecond, {10 * kSecond, 9 * kSecond}, {0, -LONGLONG{kSecond}}},
        UnwrapCase{"AcrossOneWrap",
                   kWrap - kSecond,
                   {kWrap - kSecond, kWrap - 1, 0, kSecond},
                   {0, LONGLONG{kSecond} - 1, LONGLONG{kSecond}, 2 * LONGLONG{kSecond}}},
        // A packet stamped before the wrap, delivered after it: timed before the
        // wrap, and the next times still follow the wrapped clock.
        UnwrapCase{"LatePacketBeforeACountedWrap",
                   kWrap - kSecond,
                   {kWrap - kSecond, kSecond, kWrap - 2, 2 * kSecond},
                   {0, 2 * LONGLONG{kSecond}, LONGLONG{kSecond} - 2, 3 * LONGLONG{kSecond}}},
        // A PTS field with a bad marker reads as all ones: one tick before 0.
        UnwrapCase{"AllOnesFieldIsOneTickBeforeZero", 0, {~ULONGLONG{0}}, {-1}}),
    [](const ::testing::TestParamInfo<UnwrapCase>& info) { return std::string(info.param.name); });

TEST(PtsClock, ASteadyClockRunsOnAcrossManyWraps)
{
    constexpr ULONGLONG kStep = ULONGLONG{1} << 25;  // half the wrap window
    CPtsUnwrapper unwrapper;
    unwrapper.Rebase(kWrap - kSecond);
    for (LONGLONG llTicks = 0; llTicks < 3 * LONGLONG{kWrap}; llTicks += kStep)
        ASSERT_EQ(llTicks, unwrapper.Relative((kWrap - kSecond + static_cast<ULONGLONG>(llTicks)) % kWrap));
}

TEST(PtsClock, SetLastMovesTheReferenceWithoutAWrap)
{
    CPtsUnwrapper unwrapper;
    unwrapper.Rebase(kWrap - kSecond);
    // Whatever was judged before, the next time is judged against this one.
    unwrapper.SetLast(kWrap - 1);
    EXPECT_EQ(LONGLONG{kSecond} + 10, unwrapper.Relative(10));
}

TEST(PtsClock, RestartWrapsKeepsTheBase)
{
    CPtsUnwrapper unwrapper;
    unwrapper.Rebase(kWrap - kSecond);
    EXPECT_EQ(2 * LONGLONG{kSecond}, unwrapper.Relative(kSecond));  // one wrap counted
    unwrapper.RestartWraps(unwrapper.Base());
    EXPECT_EQ(kWrap - kSecond, unwrapper.Base());
    // No wrap counted any more: a time just after the base is just after it.
    EXPECT_EQ(1000, unwrapper.Relative(kWrap - kSecond + 1000));
}

}  // namespace
