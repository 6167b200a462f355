#include "parser/StreamTiming.h"

#include <cstring>
#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "common/MemoryByteSource.h"
#include "common/TimedStream.h"

namespace {

using timed_stream::kPack;
using timed_stream::PackHeader;
using timed_stream::TimedStream;

StreamTiming Measure(const Bytes& data)
{
    CMemoryRangeReader reader(&data);
    StreamTiming timing;
    EXPECT_EQ(MeasureStreamTiming(&reader, static_cast<LONGLONG>(data.size()), &timing), S_OK);
    return timing;
}

// 2048 bytes every 1/100 s: 204800 bytes per second.
constexpr ULONGLONG kTicksPerPack = 900;
constexpr double kRate = 204800.0;

// One synthetic stream and the expected verdict. bScr and bPts choose which clocks the packs
// carry, and basis names the one the rate must come from; where both are present that is the SCR.
struct TimingCase {
    const char* name;
    std::size_t cPacks;  // 500 packs fit in the two measured windows, 3000 do not
    ULONGLONG firstScr;
    std::size_t restartAt;  // the clock starts again from 0 at this pack (0: never)
    bool bScr;
    bool bPts;
    RateBasis basis;
    bool bRestart;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class MeasuredRate : public ::testing::TestWithParam<TimingCase> {};

TEST_P(MeasuredRate, IsTheSteadyRateOfTheClock)
{
    const TimingCase& c = GetParam();
    // Values are not reduced to 33 bits here, so a start near the wrap yields numbers above
    // TIMESTAMP_MASK. A restart drops back to 0: in ClockRestartShort pack 249 has 5224100 and
    // pack 250 has 0, so subtracting the first clock from the last would give a negative time.
    auto clock = [&c](std::size_t i) -> ULONGLONG {
        return c.restartAt && i >= c.restartAt ? (i - c.restartAt) * kTicksPerPack
                                               : c.firstScr + i * kTicksPerPack;
    };
    TimedStream stream;
    // The callbacks hold references to clock and c, so Build has to run while both are in scope.
    stream.scrOf = [&](std::size_t i) -> std::optional<ULONGLONG> {
        if (c.bScr)
            return clock(i);
        return std::nullopt;
    };
    stream.ptsOf = [&](std::size_t i) -> std::optional<ULONGLONG> {
        // Presentation runs 45000 ticks, half a second, ahead of the SCR; a constant offset leaves
        // the rate unchanged.
        if (c.bPts)
            return clock(i) + 45000;
        return std::nullopt;
    };
    const StreamTiming t = Measure(stream.Build(c.cPacks));
    EXPECT_EQ(t.basis, c.basis);
    EXPECT_EQ(t.bClockRestart, c.bRestart);
    if (c.basis == RateBasis::MuxRate)
        EXPECT_DOUBLE_EQ(t.dByteRate, 25200.0 * 50);
    else
        EXPECT_NEAR(t.dByteRate, kRate, kRate * 0.002);
}

// Starting here, pack 200 carries TIMESTAMP_MASK itself and pack 201 is the first past the wrap,
// which falls inside a 500-pack stream.
constexpr ULONGLONG kNearWrap = TIMESTAMP_MASK - 200 * kTicksPerPack;

INSTANTIATE_TEST_SUITE_P(
    StreamTiming, MeasuredRate,
    ::testing::Values(TimingCase{"SteadyShort", 500, 0, 0, true, true, RateBasis::Scr, false},
                      TimingCase{"SteadyLong", 3000, 0, 0, true, true, RateBasis::Scr, false},
                      TimingCase{"ScrWrapsShort", 500, kNearWrap, 0, true, true, RateBasis::Scr, false},
                      TimingCase{"ScrWrapsLong", 3000, kNearWrap + 1000 * kTicksPerPack, 0, true, true,
                                 RateBasis::Scr, false},
                      TimingCase{"ClockRestartShort", 500, 5000000, 250, true, true, RateBasis::Scr, true},
                      TimingCase{"ClockRestartLong", 3000, 5000000, 1500, true, true, RateBasis::Scr, true},
                      TimingCase{"ClockRestartLateLong", 3000, 9000000, 2200, true, true, RateBasis::Scr, true},
                      TimingCase{"NoScrUsesPts", 500, 0, 0, false, true, RateBasis::Pts, false},
                      TimingCase{"NoScrUsesPtsLong", 3000, 0, 0, false, true, RateBasis::Pts, false}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

// The runs of the presentation clock in streams of 2048-byte packs, 1/100 s
// apart, whose PTSs (and SCRs) are under the test's control: a stepped SCR or a
// hole of zeros is no restart; joined programs and a resumed recording are, and
// the playing time is the sum of the runs, each before a restart lasting to the
// end of its last packet (one step of the times).
struct RunsCase {
    const char* name;
    std::size_t cPacks;  // 500 fit in the two windows read at the ends; 3000 and 20000 do not
    std::function<ULONGLONG(std::size_t)> scrOf;
    std::function<ULONGLONG(std::size_t)> ptsOf;
    std::size_t holeAt;                  // 32 packs of zeros from here (0: none)
    std::vector<std::size_t> restartAt;  // the packs at which a new clock starts
    bool bGarbage = false;               // the hole is garbage holding packets with times of no clock
};

void PrintTo(const RunsCase& c, std::ostream* os) { *os << c.name; }

class ClockRuns : public ::testing::TestWithParam<RunsCase> {};

constexpr ULONGLONG kBase = 5000000;

TEST_P(ClockRuns, AreJudgedByThePresentationTimesAndSummed)
{
    const RunsCase& c = GetParam();
    TimedStream stream{[&c](std::size_t i) -> std::optional<ULONGLONG> { return c.scrOf(i); },
                       [&c](std::size_t i) -> std::optional<ULONGLONG> { return c.ptsOf(i); }};
    Bytes data = stream.Build(c.cPacks);
    if (c.holeAt)
        std::fill(data.begin() + static_cast<std::ptrdiff_t>(c.holeAt * kPack),
                  data.begin() + static_cast<std::ptrdiff_t>((c.holeAt + 32) * kPack), static_cast<BYTE>(c.bGarbage ? 0xA5 : 0));
    if (c.bGarbage) {
        // A stray time of the audio and one of a stream seen nowhere else.
        const Bytes audio = PesBuilder(0xC0).Pts(7000 * 90000ULL).Filler(100, 0xA5).Build();
        const Bytes other = PesBuilder(0xE7).Pts(3000 * 90000ULL).Filler(100, 0xA5).Build();
        std::copy(audio.begin(), audio.end(), data.begin() + static_cast<std::ptrdiff_t>(c.holeAt * kPack + 3000));
        std::copy(other.begin(), other.end(), data.begin() + static_cast<std::ptrdiff_t>(c.holeAt * kPack + 9000));
    }
    CMemoryRangeReader reader(&data);
    StreamTiming t;
    ASSERT_EQ(MeasureStreamTiming(&reader, static_cast<LONGLONG>(data.size()), &t), S_OK);
    ASSERT_TRUE(t.bHasPts);
    EXPECT_EQ(t.bClockRestart, !c.restartAt.empty());
    ASSERT_EQ(t.segments.size(), c.restartAt.size() + 1);
    // Each run spans its packs' times; before a restart one step more.
    LONGLONG llBefore = 0;
    std::size_t first = 0;
    for (std::size_t k = 0; k < t.segments.size(); ++k) {
        SCOPED_TRACE(k);
        const std::size_t end = k < c.restartAt.size() ? c.restartAt[k] : c.cPacks;
        const ClockSegment& run = t.segments[k];
        EXPECT_EQ(run.llOffset, static_cast<LONGLONG>(first * kPack));
        EXPECT_EQ(run.llStartPts, c.ptsOf(first) & TIMESTAMP_MASK);
        EXPECT_EQ(run.llBeforeTicks, llBefore);
        const LONGLONG llSpan = static_cast<LONGLONG>(c.ptsOf(end - 1) - c.ptsOf(first));
        const LONGLONG llStep = static_cast<LONGLONG>(c.ptsOf(end - 1) - c.ptsOf(end - 2));
        EXPECT_EQ(run.llPtsSpan, k + 1 < t.segments.size() ? llSpan + llStep : llSpan);
        llBefore += run.llPtsSpan;
        first = end;
    }
    EXPECT_EQ(t.llPtsSpan, llBefore);
    EXPECT_EQ(t.llStartPts, c.ptsOf(0));
    // Few reads, however long the source.
    EXPECT_LE(reader.m_cbAsked, 3 * TIMING_WINDOW + 64 * 65536);
}

ULONGLONG Steady(std::size_t i) { return kBase + i * kTicksPerPack; }
ULONGLONG ThreePrograms(std::size_t i) { return Steady(i % 1000) - (i / 1000) * 900000; }
ULONGLONG StepRate(std::size_t i) { return i < 1500 ? Steady(i) : Steady(1500) + (i - 1500) * 3 * kTicksPerPack; }
ULONGLONG SlidingRate(std::size_t i) { return Steady(i) + i * i * 9 / 200; }

INSTANTIATE_TEST_SUITE_P(
    StreamTiming, ClockRuns,
    ::testing::Values(
        RunsCase{"ScrStepsBackWhilePtsRunOnShort", 500,
                 [](std::size_t i) { return Steady(i) - (i >= 250 ? 270000 : 0); }, Steady, 0, {}},
        RunsCase{"ScrStepsBackWhilePtsRunOnLong", 3000,
                 [](std::size_t i) { return Steady(i) - (i >= 1700 ? 270000 : 0); }, Steady, 0, {}},
        RunsCase{"HoleOfZerosShort", 500, Steady, Steady, 200, {}},
        RunsCase{"HoleOfZerosLong", 3000, Steady, Steady, 1480, {}},
        RunsCase{"GarbageWithStrayTimesShort", 500, Steady, Steady, 200, {}, true},
        RunsCase{"GarbageWithStrayTimesNearTheEnd", 3000, Steady, Steady, 2900, {}, true},
        RunsCase{"JoinedProgramsShort", 500, [](std::size_t i) { return i < 250 ? Steady(i) : Steady(i - 250); },
                 [](std::size_t i) { return i < 250 ? Steady(i) : Steady(i - 250); }, 0, {250}},
        RunsCase{"JoinedProgramsLong", 3000, [](std::size_t i) { return i < 1300 ? Steady(i) : Steady(i - 1300); },
                 [](std::size_t i) { return i < 1300 ? Steady(i) : Steady(i - 1300); }, 0, {1300}},
        RunsCase{"JoinedProgramsVeryLong", 20000,
                 [](std::size_t i) { return i < 12345 ? Steady(i) : Steady(i - 12345); },
                 [](std::size_t i) { return i < 12345 ? Steady(i) : Steady(i - 12345); }, 0, {12345}},
        // A recording resumed 1000 s later.
        RunsCase{"ResumedRecordingLong", 3000,
                 [](std::size_t i) { return Steady(i) + (i >= 2100 ? 90000000 : 0); },
                 [](std::size_t i) { return Steady(i) + (i >= 2100 ? 90000000 : 0); }, 0, {2100}},
        // Variable rates: the bytes of a second three times fewer from half way,
        // or fewer and fewer all along. No restart, though the rates of the
        // windows read tell the times between them badly.
        RunsCase{"RateFallsThreefoldLong", 3000, StepRate, StepRate, 0, {}},
        RunsCase{"RateFallsSteadilyVeryLong", 20000, SlidingRate, SlidingRate, 0, {}},
        // Each program's clock from 10 s before the last's start.
        RunsCase{"ThreeProgramsLong", 3000, ThreePrograms, ThreePrograms, 0, {1000, 2000}}),
    [](const ::testing::TestParamInfo<RunsCase>& info) { return std::string(info.param.name); });

TEST(StreamTiming, StandingClockFallsBackToTheMuxRate)
{
    // With the same SCR in every pack no time passes between clocks, so there is nothing to divide
    // by, and no PTS to turn to. The rate then comes from mux_rate, in units of 50 bytes per
    // second: 25200 * 50 = 1260000.
    TimedStream stream{[](std::size_t) -> std::optional<ULONGLONG> { return 1234; },
                       [](std::size_t) -> std::optional<ULONGLONG> { return std::nullopt; }};
    const StreamTiming t = Measure(stream.Build(100));
    EXPECT_EQ(t.basis, RateBasis::MuxRate);
    EXPECT_DOUBLE_EQ(t.dByteRate, 1260000.0);
}

TEST(StreamTiming, NothingToMeasureWithGivesNoRate)
{
    // A run of 0x5A contains no 00 00 01 prefix, so no pack or packet can be found in it.
    const Bytes noise(100000, 0x5A);
    const StreamTiming t = Measure(noise);
    EXPECT_EQ(t.basis, RateBasis::None);
    EXPECT_EQ(t.dByteRate, 0.0);
    EXPECT_FALSE(t.bHasPts);
}

TEST(StreamTiming, StartAndSpanOfThePresentationTimesUnwrapTheirWrap)
{
    // Pack 100 carries TIMESTAMP_MASK and the later ones wrap, so the last raw PTS is smaller than
    // the first and a plain subtraction would be negative. This must stay const with a constant
    // initialiser, because the lambda below uses it without capturing it.
    const ULONGLONG first = TIMESTAMP_MASK - 100 * kTicksPerPack;
    TimedStream stream{[](std::size_t i) -> std::optional<ULONGLONG> { return i * kTicksPerPack; },
                       [](std::size_t i) -> std::optional<ULONGLONG> { return first + i * kTicksPerPack; }};
    const StreamTiming t = Measure(stream.Build(3000));
    ASSERT_TRUE(t.bHasPts);
    EXPECT_EQ(t.llStartPts, first);
    EXPECT_EQ(t.llPtsSpan, static_cast<LONGLONG>(2999 * kTicksPerPack));
}

TEST(StreamTiming, LongSourceIsMeasuredWithAFewReadsAtItsEndsAndMiddle)
{
    TimedStream stream{[](std::size_t i) -> std::optional<ULONGLONG> { return i * kTicksPerPack; },
                       [](std::size_t) -> std::optional<ULONGLONG> { return std::nullopt; }};
    const Bytes data = stream.Build(20000);  // 40 MB
    CMemoryRangeReader reader(&data);
    StreamTiming t;
    ASSERT_EQ(MeasureStreamTiming(&reader, static_cast<LONGLONG>(data.size()), &t), S_OK);
    // The two windows and the middle, each read once in pieces of a quarter MiB.
    EXPECT_LE(reader.m_cReads, 10);
    EXPECT_LE(reader.m_cbAsked, 2 * TIMING_WINDOW + 65536);
    EXPECT_NEAR(t.dByteRate, kRate, 1.0);
}

// Packs of 2000 bytes: the quarter-MiB pieces the windows are read in end at
// every place of a pack, inside headers too, and the clock positions found in
// the later pieces must still be the file's.
TEST(StreamTiming, WindowsReadInPiecesKeepTheFilePositionsOfTheirClocks)
{
    // 262144 is 131 packs of 2000 bytes plus 144, so piece boundaries drift through the packs
    // instead of meeting the same spot.
    constexpr std::size_t kOddPack = 2000;
    Bytes data;
    for (std::size_t i = 0; i < 3000; ++i) {
        const std::size_t start = data.size();
        AppendBytes(data, PackHeader(i * kTicksPerPack, 25200));
        // Payloads of 300 to 799 bytes move the next packet's header about within the pack. The
        // padding packet then fills up to 2000 bytes, less the 6 of its own start code and length
        // field.
        AppendBytes(data, PesBuilder(0xC0).Filler(300 + (i * 7) % 500).Build());
        AppendBytes(data, PesBuilder(0xBE).Filler(kOddPack - (data.size() - start) - 6, 0xFF).Build());
    }
    const StreamTiming t = Measure(data);
    EXPECT_EQ(t.basis, RateBasis::Scr);
    EXPECT_NEAR(t.dByteRate, kOddPack * 100.0, 1.0);
}

TEST(StreamTiming, ReadFailureIsReported)
{
    const Bytes data(10000, 0);
    CMemoryRangeReader reader(&data);
    // The reader still copies the bytes and sets the count, so the failure shows only in the
    // HRESULT, which must come back unchanged.
    reader.m_hr = E_FAIL;
    StreamTiming t;
    EXPECT_EQ(MeasureStreamTiming(&reader, 10000, &t), E_FAIL);
}

TEST(StreamTiming, TimestampDifferenceCrossesOneWrapEitherWay)
{
    // The result is the second argument minus the first, the short way round: one tick from
    // TIMESTAMP_MASK to 0 and nine more make 10.
    EXPECT_EQ(TimestampDifference(TIMESTAMP_MASK, 9), 10);
    EXPECT_EQ(TimestampDifference(9, TIMESTAMP_MASK), -10);
    EXPECT_EQ(TimestampDifference(100, 100), 0);
}

TEST(ReadPackClockReference, ReadsBothLayoutsAndRefusesCutOrMarkerlessHeaders)
{
    const ULONGLONG scr = 0x1F2345678ULL;
    const Bytes mpeg2 = PackHeader(scr, 25200);
    ULONGLONG got = 0;
    DWORD rate = 0;
    ASSERT_TRUE(ReadPackClockReference(mpeg2.data(), mpeg2.size(), &got, &rate));
    EXPECT_EQ(got, scr);
    EXPECT_EQ(rate, 25200u);
    // The MPEG-2 layout needs 14 bytes, so 13 are refused even though the SCR itself is complete.
    EXPECT_FALSE(ReadPackClockReference(mpeg2.data(), 13, &got, &rate));
    Bytes broken = mpeg2;
    // Clears the marker bit that sits between SCR bits 15 and 14, leaving the clock's own bits
    // intact.
    broken[6] &= ~0x04;
    EXPECT_FALSE(ReadPackClockReference(broken.data(), broken.size(), &got, &rate));

    Bytes mpeg1 = {0x00, 0x00, 0x01, 0xBA};
    AppendBytes(mpeg1, PesBuilder::Timestamp(0x20, 0x123456789ULL & TIMESTAMP_MASK));
    // The 22-bit mux_rate lies between two marker bits: 0x1B * 128 + (0x59 >> 1) = 3456 + 44 =
    // 3500. With these three bytes the MPEG-1 header is 12 long, so 11 must fail below.
    AppendBytes(mpeg1, Bytes{0x80, 0x1B, 0x59});
    ASSERT_TRUE(ReadPackClockReference(mpeg1.data(), mpeg1.size(), &got, &rate));
    EXPECT_EQ(got, 0x123456789ULL & TIMESTAMP_MASK);
    EXPECT_EQ(rate, 3500u);
    EXPECT_FALSE(ReadPackClockReference(mpeg1.data(), 11, &got, &rate));
}

}  // namespace
