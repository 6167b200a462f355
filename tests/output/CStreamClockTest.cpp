// The stream clock: time from the millisecond timer, scaled by the upstream rate
// only while the push-source flag is set, unchanged (and no rate asked) within
// one millisecond, a timer wrap taken as a small step forward, rates the
// conversion cannot take ignored, and one-shot advises.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/SplitterRig.h"
#include "output/CStreamClock.h"
#include "winapi/Win32.h"

namespace {

using namespace testkit;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A clock whose millisecond timer the test sets.
class CScriptedClock : public CStreamClock {
public:
    // While the base constructor runs, the ReadTimer override below is not yet in force. The last
    // tick and the clock time are therefore set here to match the scripted timer; otherwise the
    // first step would be measured from an unrelated tick.
    CScriptedClock(CBaseSplitterFilter* pFilter, DWORD dwStart)
        : CStreamClock(L"CSystemClock", nullptr, nullptr, pFilter), m_dwNow(dwStart)
    {
        // The advise thread reads no time before an advise arrives.
        m_dwLastTick = dwStart;
        // One millisecond is 10000 units of 100 ns, so a start of 5000 gives a time of 50000000.
        m_rtClockTime = static_cast<REFERENCE_TIME>(dwStart) * 10000;
        // Takes the test's own reference, which its closing Release gives back; a test must not
        // add another.
        AddRef();
    }

    // Atomic because the test thread changes it while the clock's advise thread may read it.
    std::atomic<DWORD> m_dwNow;

protected:
    DWORD ReadTimer() override { return m_dwNow.load(); }
};

// A splitter connected to a source whose property set reports the clock rate.
class StreamClockTest : public ::testing::Test {
protected:
    // No output pins are needed: the clock deals only with the filter and the source upstream of
    // it.
    StreamClockTest() : m_Rig({}, kBlock) {}
    void SetUp() override { ASSERT_EQ(S_OK, m_Rig.ConnectResult()); }

    CTestSplitter* Splitter() { return m_Rig.Splitter(); }
    CFakeAsyncSource* Source() { return m_Rig.Source(); }
    // Counts how often the source was asked for its rate, which tells a query answered with 1.0
    // from no query at all.
    LONG RateQueries() { return Source()->Gets(8); }

    CScriptedRig m_Rig;
};

TEST_F(StreamClockTest, SameMillisecondTwiceGivesTheSameTimeAndAsksNoRate)
{
    auto* pClock = new CScriptedClock(Splitter(), 5000);
    EXPECT_EQ(50000000, pClock->GetPrivateTime());
    EXPECT_EQ(50000000, pClock->GetPrivateTime());
    EXPECT_EQ(0, RateQueries());
    pClock->m_dwNow = 5001;
    // One millisecond further on, the clock gains 10000 units.
    EXPECT_EQ(50010000, pClock->GetPrivateTime());
    // The test has not touched the push-source flag, yet the rate is asked, so a connected
    // splitter already has it set. Tests that need it off must clear it.
    EXPECT_EQ(1, RateQueries());
    pClock->Release();
}

struct RateCase {
    // Used unchanged as the test name, so it may hold only letters, digits and underscores.
    const char* what;
    double dRate;
    LONG bPushSource;
    DWORD dwStepMs;
    // Expected gain in 100 ns units.
    REFERENCE_TIME rtAdvance;
    LONG cQueries;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.what; }

class ClockRateTest : public StreamClockTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(ClockRateTest, StepIsScaledByTheUpstreamRateOnlyInPushSourceMode)
{
    const RateCase& c = GetParam();
    Source()->m_dClockRate = c.dRate;
    Splitter()->SetPushSource(c.bPushSource);
    auto* pClock = new CScriptedClock(Splitter(), 1000);
    // The timer still stands at its start value, so this reading asks for no rate. The one query
    // expected below belongs to the second reading.
    const REFERENCE_TIME rtBefore = pClock->GetPrivateTime();
    pClock->m_dwNow = 1000 + c.dwStepMs;
    EXPECT_EQ(c.rtAdvance, pClock->GetPrivateTime() - rtBefore);
    EXPECT_EQ(c.cQueries, RateQueries());
    pClock->Release();
}

// Half rate turns 1000 ms into 5000000 units. A rate of 0 is valid and stops the clock, while NaN,
// infinite, negative and oversized rates are asked for but leave the step unscaled. In the last
// case the rate fits but the product does not: 0x7FFFFFFF ms is about 2.1e13 units, and times 1e6
// that passes 64 bits, so the plain step is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockRateTest,
    ::testing::Values(RateCase{"half", 0.5, 1, 1000, 5000000, 1}, RateCase{"one", 1.0, 1, 1000, 10000000, 1},
                      RateCase{"slightly_fast", 1.001, 1, 1000, 10010000, 1},
                      RateCase{"slightly_fast_one_ms", 1.001, 1, 1, 10010, 1},
                      RateCase{"flag_off", 0.5, 0, 1000, 10000000, 0}, RateCase{"halted", 0.0, 1, 1000, 0, 1},
                      RateCase{"not_a_number", kNaN, 1, 1000, 10000000, 1},
                      RateCase{"infinite", kInf, 1, 1000, 10000000, 1},
                      RateCase{"negative", -2.0, 1, 1000, 10000000, 1},
                      RateCase{"beyond_64_bits", 1e300, 1, 1000, 10000000, 1},
                      RateCase{"step_beyond_64_bits", 1e6, 1, 0x7FFFFFFF, 0x7FFFFFFFLL * 10000, 1}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.what); });

TEST_F(StreamClockTest, TimerWrapIsASmallStepForward)
{
    auto* pClock = new CScriptedClock(Splitter(), 0xFFFFFFF0u);
    const REFERENCE_TIME rtBefore = pClock->GetPrivateTime();
    pClock->m_dwNow = 0x10;
    // The unsigned 32-bit difference 0x10 - 0xFFFFFFF0 is 0x20, so the clock moves 32 ms forward
    // and not some 49 days back.
    EXPECT_EQ(0x20 * 10000, pClock->GetPrivateTime() - rtBefore);
    pClock->Release();
}

// The real timer, moved by the test clock: 100 s before its wrap, then 200 s
// on, so it wraps between the two readings however slowly the machine runs.
TEST_F(StreamClockTest, RealTimerWrapIsASmallStepForward)
{
    // With the flag off the source's rate plays no part, and the advance can be compared with
    // timer time directly.
    Splitter()->SetPushSource(0);
    // Cleared first so that the next line reads the unshifted timer.
    SetTimeGetTimeOffsetForTesting(0);
    // Modulo 2^32 this makes the shifted timer read 100000 ms short of its wrap.
    const DWORD offset = 0u - timeGetTime() - 100000u;
    SetTimeGetTimeOffsetForTesting(offset);
    // Created after the shift, so that its first tick already comes from the shifted timer.
    auto* pClock = new CStreamClock(L"CSystemClock", nullptr, nullptr, Splitter());
    pClock->AddRef();
    const REFERENCE_TIME rtBefore = pClock->GetPrivateTime();
    const DWORD dwBefore = timeGetTime();
    SetTimeGetTimeOffsetForTesting(offset + 200000u);
    const DWORD dwAfter = timeGetTime();
    const REFERENCE_TIME rtAdvance = pClock->GetPrivateTime() - rtBefore;
    // Restored before the first assertion, since a failing ASSERT leaves the function at once and
    // would pass the shift on to later tests.
    SetTimeGetTimeOffsetForTesting(0);
    pClock->Release();
    ASSERT_LT(dwAfter, dwBefore);  // the timer wrapped
    EXPECT_GE(rtAdvance, 200 * UNITS);
    // The 60 s of slack covers real time that passes between the two readings on a slow machine.
    EXPECT_LT(rtAdvance, 260 * UNITS);
}

TEST_F(StreamClockTest, DetachedClockRunsAtTimerPaceWithoutAskingTheFilter)
{
    Source()->m_dClockRate = 0.5;
    auto* pClock = new CScriptedClock(Splitter(), 1000);
    pClock->DetachFilter();
    const REFERENCE_TIME rtBefore = pClock->GetPrivateTime();
    pClock->m_dwNow = 2000;
    // At the source's rate of 0.5 the gain would be 5000000; the full 10000000 shows that the rate
    // no longer counts.
    EXPECT_EQ(10000000, pClock->GetPrivateTime() - rtBefore);
    EXPECT_EQ(0, RateQueries());
    pClock->Release();
}

TEST_F(StreamClockTest, AdviseTimeRefusesTargetsThatCannotComeDue)
{
    auto* pClock = new CStreamClock(L"CSystemClock", nullptr, nullptr, Splitter());
    pClock->AddRef();
    HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    struct Case {
        REFERENCE_TIME rtBase, rtStream;
    };
    // The sum of base and stream time must lie above 0 and below MAX_TIME. The first two cases
    // give 0 and -3, the next gives MAX_TIME itself, MAX_TIME + 1 would overflow, and the last
    // reaches MAX_TIME only through the addition.
    for (const Case& c : {Case{0, 0}, Case{-5, 2}, Case{MAX_TIME, 0}, Case{MAX_TIME, 1}, Case{MAX_TIME - 1, 1}}) {
        DWORD_PTR dwCookie = 77;
        EXPECT_EQ(E_INVALIDARG, pClock->AdviseTime(c.rtBase, c.rtStream, reinterpret_cast<HEVENT>(hEvent), &dwCookie))
            << c.rtBase << " + " << c.rtStream;
        // A refused advise must clear the cookie, so that the caller is not left with a stale 77
        // that looks valid.
        EXPECT_EQ(0u, dwCookie);
    }
    DWORD_PTR dwCookie = 77;
    // The time is acceptable here; the null event alone causes the refusal.
    EXPECT_EQ(E_INVALIDARG, pClock->AdviseTime(UNITS, 0, 0, &dwCookie));
    EXPECT_EQ(0u, dwCookie);
    EXPECT_EQ(E_POINTER, pClock->AdviseTime(UNITS, 0, reinterpret_cast<HEVENT>(hEvent), nullptr));
    CloseHandle(hEvent);
    pClock->Release();
}

TEST_F(StreamClockTest, AdviseFiresWhenItsTimeComes)
{
    auto* pClock = new CStreamClock(L"CSystemClock", nullptr, nullptr, Splitter());
    pClock->AddRef();
    HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    REFERENCE_TIME rtNow = 0;
    pClock->GetTime(&rtNow);
    DWORD_PTR dwCookie = 0;
    // Due 30 ms after the clock time just read: base and offset are added to form the target.
    ASSERT_EQ(S_OK, pClock->AdviseTime(rtNow, 30 * 10000, reinterpret_cast<HEVENT>(hEvent), &dwCookie));
    EXPECT_NE(0u, dwCookie);
    // The 10 s are only an upper bound for a slow machine; the wait ends as soon as the event is
    // set.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hEvent, 10000));
    REFERENCE_TIME rtFired = 0;
    pClock->GetTime(&rtFired);
    // Allows the advise to fire up to 1 ms early, as the timer counts in whole milliseconds.
    EXPECT_GE(rtFired, rtNow + 29 * 10000);
    CloseHandle(hEvent);
    pClock->Release();
}

}  // namespace
