// Output seeking: a start time becomes a reader position through the upstream
// byte rate, held at the byte limit and the source length without overflow;
// rates the conversion cannot take count as missing; only the video pin moves
// the reader once several outputs are connected; durations come from the
// source length.
#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/SplitterRig.h"
#include "output/CSplitterSeeking.h"

namespace {

using namespace testkit;

// Every ordered comparison with NaN is false, so a plain "rate <= 0" check would let it through.
// The cases below need it to count as a missing rate, like 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr LONGLONG kSourceBytes = 1500000000;  // 1.5 GB

// One call of SeekTarget. Rate is in bytes per second and start in 100 ns units. The three byte
// fields hold plain bytes, and the test scales them by UNITS where the call or the result needs
// it.
struct TargetCase {
    const char* what;
    double dRate;
    REFERENCE_TIME rtStart;
    // Zero or a negative value means no limit: both 0 and -5 leave the target at 7500000.
    LONGLONG llLimit;   // bytes
    LONGLONG llLength;  // bytes
    LONGLONG llTarget;  // bytes
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.what; }

class SeekTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(SeekTargetTest, StartTimeBecomesABytePositionWithinLimitAndLength)
{
    const TargetCase& c = GetParam();
    // The scales differ between arguments: the limit goes in as plain bytes, while the length goes
    // in and the target comes out as bytes times UNITS, the scale of the reader's positions.
    // Mixing them up would be wrong by a factor of ten million.
    EXPECT_EQ(c.llTarget * UNITS, CSplitterSeeking::SeekTarget(c.dRate, c.rtStart, c.llLimit, c.llLength * UNITS));
}

// The basic case is 750000 bytes/s for 10 s, which gives 7500000 bytes. With 750000.9 the answer
// is the same, because the fraction goes before the multiplication; kept, it would give 7500009.
// An unusable rate (1e19 does not fit 64 bits) sends the reader to byte 0, but a usable rate whose
// product overflows is held at the source length. A limit of 2000000000000 would overflow once
// multiplied by UNITS, yet must act as a limit far above the target.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeekTargetTest,
    ::testing::Values(TargetCase{"6 Mbit/s to 10 s", 750000.0, 10 * UNITS, 0, kSourceBytes, 7500000},
                      TargetCase{"held at the byte limit", 750000.0, 10 * UNITS, 5000000, kSourceBytes, 5000000},
                      TargetCase{"limit above the target", 750000.0, 10 * UNITS, 8000000, kSourceBytes, 7500000},
                      TargetCase{"fraction of the rate dropped", 750000.9, 10 * UNITS, 0, kSourceBytes, 7500000},
                      TargetCase{"no rate", 0.0, 5 * UNITS, 0, kSourceBytes, 0},
                      TargetCase{"rate below one", 0.5, 5 * UNITS, 0, kSourceBytes, 0},
                      TargetCase{"start 0", 750000.0, 0, 0, kSourceBytes, 0},
                      TargetCase{"negative start", 750000.0, -10 * UNITS, 0, kSourceBytes, 0},
                      TargetCase{"most negative start", 750000.0, std::numeric_limits<LONGLONG>::min(), 0,
                                 kSourceBytes, 0},
                      TargetCase{"rate not a number", kNaN, 5 * UNITS, 0, kSourceBytes, 0},
                      TargetCase{"infinite rate", kInf, 5 * UNITS, 0, kSourceBytes, 0},
                      TargetCase{"negative rate", -750000.0, 5 * UNITS, 0, kSourceBytes, 0},
                      TargetCase{"rate beyond 64 bits", 1e19, 5 * UNITS, 0, kSourceBytes, 0},
                      TargetCase{"product beyond 64 bits", 1e15, 1000000 * UNITS, 0, kSourceBytes, kSourceBytes},
                      TargetCase{"largest rate and start", 9.2e18, MAX_TIME, 0, kSourceBytes, kSourceBytes},
                      TargetCase{"limit beyond 64 bits once scaled", 750000.0, 10 * UNITS, 2000000000000,
                                 kSourceBytes, 7500000},
                      TargetCase{"negative limit", 750000.0, 10 * UNITS, -5, kSourceBytes, 7500000},
                      TargetCase{"held at the source length", 750000.0, 10 * UNITS, 0, 100000, 100000},
                      TargetCase{"empty source", 750000.0, 10 * UNITS, 0, 0, 0}),
    [](const ::testing::TestParamInfo<TargetCase>& info) {
        // Test names may hold only letters, digits and underscores and must stay unique, so other
        // characters become underscores: "6 Mbit/s to 10 s" turns into "6_Mbit_s_to_10_s". Two
        // descriptions that differ only in punctuation would clash.
        std::string name;
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// A stopped splitter whose source reports kSourceBytes bytes; seeking with no
// reader thread only sets the reader's positions and restarts the parser.
class SeekingTest : public ::testing::Test {
protected:
    // Pin indexes used by the tests follow this order: 0 is video, 1 is audio.
    SeekingTest() : m_Rig({{L"Video", {VideoType()}}, {L"Audio", {AudioType()}}}, kBlock) {}
    void SetUp() override
    {
        ASSERT_EQ(S_OK, m_Rig.ConnectResult());
        // The length is raised only after the connection, when the reader has already taken kBlock
        // as its stop. A stop of kSourceBytes therefore shows that a seek asked for the length
        // again.
        m_Rig.Source()->m_llLength = kSourceBytes;
    }

    // Seeks through the pin's own interface, as an application or the filter graph would. The stop
    // time is left out, so only the start can cause an effect. The interface reference is released
    // before the result is returned.
    HRESULT SeekTo(int pin, REFERENCE_TIME rtStart)
    {
        IMediaSeeking* pSeeking = m_Rig.Seeking(pin);
        const HRESULT hr =
            pSeeking->SetPositions(&rtStart, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
        pSeeking->Release();
        return hr;
    }
    // Holds one entry for each parser restart, in order and in plain bytes, not scaled by UNITS.
    // An empty list means that no seek reached the reader.
    std::vector<LONGLONG> Restarts() { return m_Rig.Splitter()->ScriptedParser()->Restarts(); }
    CPullReader* Reader() { return m_Rig.Splitter()->Reader(); }

    CScriptedRig m_Rig;
};

struct PinSeekCase {
    double dRate;
    LONGLONG llLimit;
    REFERENCE_TIME rtStart;
    // Expected position after the limit and the source length have been applied.
    LONGLONG llTarget;  // bytes
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const PinSeekCase& c, std::ostream* os)
{
    *os << "rate " << c.dRate << ", limit " << c.llLimit << ", start " << c.rtStart;
}

// Takes the parameter through WithParamInterface because SeekingTest already derives from Test;
// TestWithParam would bring in a second Test base.
class PinSeekTest : public SeekingTest, public ::testing::WithParamInterface<PinSeekCase> {};

TEST_P(PinSeekTest, SeekMovesTheReaderAndRestartsTheParser)
{
    const PinSeekCase& c = GetParam();
    m_Rig.ConnectOutput(0);
    // Rate and limit change after the pin is connected, so the expected target comes out only if
    // the seek uses the source's current values.
    m_Rig.Source()->m_dByteRate = c.dRate;
    m_Rig.Source()->m_llByteLimit = c.llLimit;
    Reader()->m_rtSeekStart = 12345;  // a stale value from an earlier seek
    EXPECT_EQ(S_OK, SeekTo(0, c.rtStart));
    EXPECT_EQ(c.llTarget * UNITS, Reader()->StartPosition());
    // The stop always becomes the full source length, even when the start is held at a byte limit.
    EXPECT_EQ(kSourceBytes * UNITS, Reader()->StopPosition());
    // Despite its prefix this field holds scaled bytes, not a time. The cases with target 0 also
    // show that 0 is written over the old 12345 and not skipped as "nothing to do".
    EXPECT_EQ(c.llTarget * UNITS, Reader()->m_rtSeekStart.load());
    // Exactly one restart is expected, so a seek that restarted the parser twice would fail here
    // as well.
    EXPECT_EQ(std::vector<LONGLONG>{c.llTarget}, Restarts());
    EXPECT_TRUE(Reader()->m_bPullEnabled.load());
}

// These run the same conversion through the pin: 750000 bytes/s for 10 s gives 7500000, or 5000000
// under that limit. A missing rate or a negative start still counts as a seek and restarts the
// parser at byte 0.
INSTANTIATE_TEST_SUITE_P(Cases, PinSeekTest,
                         ::testing::Values(PinSeekCase{750000.0, 0, 10 * UNITS, 7500000},
                                           PinSeekCase{750000.0, 5000000, 10 * UNITS, 5000000},
                                           PinSeekCase{0.0, 0, 5 * UNITS, 0}, PinSeekCase{750000.0, 0, 0, 0},
                                           PinSeekCase{750000.0, 0, -10 * UNITS, 0},
                                           PinSeekCase{kNaN, 0, 5 * UNITS, 0},
                                           PinSeekCase{1e15, 0, 1000000 * UNITS, kSourceBytes}));

TEST_F(SeekingTest, WithoutByteRateThereIsNoPositionAndNoDuration)
{
    m_Rig.ConnectOutput(0);
    IMediaSeeking* pSeeking = m_Rig.Seeking(0);
    for (double dRate : {0.0, kNaN, -1.0}) {
        m_Rig.Source()->m_dByteRate = dRate;
        // Set again in each round. It must survive both calls: the position call fails without
        // writing, and the duration call succeeds without writing, so callers cannot take S_OK
        // from GetDuration as proof of a value.
        LONGLONG ll = 1234;
        EXPECT_EQ(E_FAIL, pSeeking->GetCurrentPosition(&ll));
        EXPECT_EQ(S_OK, pSeeking->GetDuration(&ll));
        EXPECT_EQ(1234, ll);
    }
    // Below one byte per second the duration is unknown, the position is not.
    m_Rig.Source()->m_dByteRate = 0.5;
    LONGLONG ll = 1234;
    // Duration is asked first, while the variable still holds 1234; the position call that follows
    // may write to it.
    EXPECT_EQ(S_OK, pSeeking->GetDuration(&ll));
    EXPECT_EQ(1234, ll);
    EXPECT_EQ(S_OK, pSeeking->GetCurrentPosition(&ll));
    pSeeking->Release();
}

TEST_F(SeekingTest, DurationIsTheSourceLengthOverTheByteRate)
{
    m_Rig.ConnectOutput(0);
    m_Rig.Source()->m_dByteRate = 750000.0;
    IMediaSeeking* pSeeking = m_Rig.Seeking(0);
    LONGLONG llDuration = 0;
    EXPECT_EQ(S_OK, pSeeking->GetDuration(&llDuration));
    // 1500000000 bytes at 750000 bytes/s last 2000 s, which is 20000000000 in 100 ns units.
    EXPECT_EQ(20000000000LL, llDuration);  // 2000 s
    // The filter has no clock: the position is stream time 0.
    LONGLONG llPosition = 99;
    // Starting from 99 shows that the zero is really written.
    EXPECT_EQ(S_OK, pSeeking->GetCurrentPosition(&llPosition));
    EXPECT_EQ(0, llPosition);
    EXPECT_EQ(E_POINTER, pSeeking->GetDuration(nullptr));
    EXPECT_EQ(E_POINTER, pSeeking->GetCurrentPosition(nullptr));
    pSeeking->Release();
}

TEST_F(SeekingTest, RateAndStopAreStoredAndChangeNothing)
{
    m_Rig.ConnectOutput(0);
    IMediaSeeking* pSeeking = m_Rig.Seeking(0);
    EXPECT_EQ(S_OK, pSeeking->SetRate(2.0));
    double dRate = 0.0;
    EXPECT_EQ(S_OK, pSeeking->GetRate(&dRate));
    EXPECT_EQ(2.0, dRate);
    LONGLONG rtStop = 3 * UNITS;
    // A null start pointer goes with NoPositioning, so this call carries a stop time alone.
    EXPECT_EQ(S_OK, pSeeking->SetPositions(nullptr, AM_SEEKING_NoPositioning, &rtStop, AM_SEEKING_AbsolutePositioning));
    LONGLONG rtStored = 0;
    EXPECT_EQ(S_OK, pSeeking->GetStopPosition(&rtStored));
    EXPECT_EQ(3 * UNITS, rtStored);
    pSeeking->Release();
    // Neither the rate nor the stop time may act as a seek.
    EXPECT_TRUE(Restarts().empty());
    EXPECT_EQ(0, Reader()->StartPosition());
    // The reader keeps the stop it got when connecting: it is neither cut to the 3 s just stored
    // nor raised to the new source length.
    EXPECT_EQ(kBlock * UNITS, Reader()->StopPosition());
}

TEST_F(SeekingTest, AloneTheAudioPinMovesTheReader)
{
    m_Rig.ConnectOutput(1);
    // A start of 0 leads to byte 0 at whatever rate the source reports, so none is set here.
    EXPECT_EQ(S_OK, SeekTo(1, 0));
    EXPECT_EQ(1u, Restarts().size());
}

TEST_F(SeekingTest, WithVideoConnectedOnlyTheVideoPinMovesTheReader)
{
    m_Rig.Source()->m_dByteRate = 1000.0;
    m_Rig.ConnectOutput(0);
    m_Rig.ConnectOutput(1);
    // The ignored seek still reports S_OK, so the result alone does not tell a caller whether the
    // reader moved.
    EXPECT_EQ(S_OK, SeekTo(1, 5 * UNITS));
    EXPECT_TRUE(Restarts().empty());
    EXPECT_EQ(0, Reader()->m_rtSeekStart.load());
    EXPECT_EQ(S_OK, SeekTo(0, 5 * UNITS));
    // 5 s at 1000 bytes/s is byte 5000, and the audio pin's seek has added no entry before it.
    EXPECT_EQ(std::vector<LONGLONG>{5000}, Restarts());
}

// With two or more outputs connected and none named "Video", one pin still
// moves the reader: the first connected audio pin, else the first connected
// pin. Every other pin's seek changes nothing (the graph seeks them all).
struct LeaderCase {
    const char* what;
    std::vector<PinOffer> pins;
    // Index into pins of the one pin whose seek must take effect.
    int leader;
};

void PrintTo(const LeaderCase& c, std::ostream* os) { *os << c.what; }

// Builds a rig in each test instead of sharing SeekingTest's, because the set of pins is itself
// the parameter.
class LeadingPinTest : public ::testing::TestWithParam<LeaderCase> {};

TEST_P(LeadingPinTest, OnePinAlwaysMovesTheReader)
{
    const LeaderCase& c = GetParam();
    CScriptedRig rig(c.pins, kBlock);
    ASSERT_EQ(S_OK, rig.ConnectResult());
    rig.Source()->m_llLength = kSourceBytes;
    rig.Source()->m_dByteRate = 1000.0;
    for (std::size_t i = 0; i < c.pins.size(); ++i)
        rig.ConnectOutput(static_cast<int>(i));
    auto seek = [&rig](int pin, REFERENCE_TIME rtStart) {
        IMediaSeeking* pSeeking = rig.Seeking(pin);
        const HRESULT hr =
            pSeeking->SetPositions(&rtStart, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
        pSeeking->Release();
        return hr;
    };
    // The other pins seek first and to another time, so a wrong leader would show up as a restart
    // at byte 3000.
    for (std::size_t i = 0; i < c.pins.size(); ++i) {
        if (static_cast<int>(i) != c.leader) {
            EXPECT_EQ(S_OK, seek(static_cast<int>(i), 3 * UNITS));
        }
    }
    EXPECT_TRUE(rig.Splitter()->ScriptedParser()->Restarts().empty());
    // Only now does the reader move: 5 s at 1000 bytes/s is byte 5000.
    EXPECT_EQ(S_OK, seek(c.leader, 5 * UNITS));
    EXPECT_EQ(std::vector<LONGLONG>{5000}, rig.Splitter()->ScriptedParser()->Restarts());
    EXPECT_EQ(5000 * UNITS, rig.Splitter()->Reader()->StartPosition());
}

// A stream type that is neither video nor audio, for pins that may lead only when nothing better
// is connected.
CMediaType OtherType(BYTE tag)
{
    return MakeType(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, tag);
}

// The second case puts audio behind another stream, so taking simply the first connected pin would
// fail. The last has a video pin behind an audio pin and shows that video leads whatever the
// order.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeadingPinTest,
    ::testing::Values(LeaderCase{"two audio pins", {{L"Audio", {AudioType(2)}}, {L"AC3", {AudioType(3)}}}, 0},
                      LeaderCase{"audio after another stream",
                                 {{L"Private_2", {OtherType(4)}}, {L"AC3", {AudioType(3)}}},
                                 1},
                      LeaderCase{"no audio", {{L"Private_2", {OtherType(4)}}, {L"Subpicture", {OtherType(5)}}}, 0},
                      LeaderCase{"video last", {{L"Audio", {AudioType(2)}}, {L"Video", {VideoType(1)}}}, 1}),
    [](const ::testing::TestParamInfo<LeaderCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// A caller may seek the video pin by its name though it connected only audio:
// it still moves the reader, beside the first audio pin that leads.
TEST(LeadingPin, UnconnectedVideoPinStillMovesTheReader)
{
    CScriptedRig rig({{L"Video", {VideoType(1)}}, {L"Audio", {AudioType(2)}}, {L"AC3", {AudioType(3)}}}, kBlock);
    ASSERT_EQ(S_OK, rig.ConnectResult());
    rig.Source()->m_llLength = kSourceBytes;
    rig.Source()->m_dByteRate = 1000.0;
    // Pin 0, the video pin, stays unconnected; of the connected pins, 1 comes first and so leads.
    rig.ConnectOutput(1);
    rig.ConnectOutput(2);
    auto seek = [&rig](int pin, REFERENCE_TIME rtStart) {
        IMediaSeeking* pSeeking = rig.Seeking(pin);
        const HRESULT hr =
            pSeeking->SetPositions(&rtStart, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
        pSeeking->Release();
        return hr;
    };
    // The second audio pin neither leads nor is the video pin, so its seek is accepted and
    // ignored.
    EXPECT_EQ(S_OK, seek(2, 3 * UNITS));
    EXPECT_TRUE(rig.Splitter()->ScriptedParser()->Restarts().empty());
    EXPECT_EQ(S_OK, seek(0, 4 * UNITS));
    EXPECT_EQ(S_OK, seek(1, 5 * UNITS));
    // Both seeks count, in call order: 4 s and 5 s at 1000 bytes/s. The extra parentheses keep the
    // macro from splitting the braced list at its comma.
    EXPECT_EQ((std::vector<LONGLONG>{4000, 5000}), rig.Splitter()->ScriptedParser()->Restarts());
}

// The new segment after a seek starts at the time sought; held at the byte
// limit, at the time of the byte it was held at.
TEST_F(SeekingTest, SegmentStartIsTheTimeOfTheSeekTarget)
{
    m_Rig.ConnectOutput(0);
    m_Rig.Source()->m_dByteRate = 750000.0;
    EXPECT_EQ(S_OK, SeekTo(0, 10 * UNITS));
    // This field is a time in 100 ns units, unlike m_rtSeekStart, which holds scaled bytes.
    EXPECT_EQ(10 * UNITS, Reader()->m_rtSeekTime.load());
    m_Rig.Source()->m_llByteLimit = 5000000;
    EXPECT_EQ(S_OK, SeekTo(0, 10 * UNITS));
    // Byte 5000000 at 750000 bytes/s lies at about 6.67 s, or 66666666 units after integer
    // division. Keeping the requested 10 s would stamp the segment later than the data it starts
    // with.
    EXPECT_EQ(5000000LL * UNITS / 750000, Reader()->m_rtSeekTime.load());
    m_Rig.Source()->m_dByteRate = 0.0;
    EXPECT_EQ(S_OK, SeekTo(0, 10 * UNITS));
    // Without a rate the reader goes to byte 0, so the segment time must be 0 too and not the 10 s
    // asked for.
    EXPECT_EQ(0, Reader()->m_rtSeekTime.load());
}

}  // namespace
