/*
 * Checks CSourceSeeking through IMediaSeeking calls on a small subclass whose Change overrides log
 * themselves and return scripted results. Tests put known positions in place, call a setter, then
 * compare the HRESULT, the stored values and the call log. Position changes flow from SetPositions
 * into the stored start and stop, then to ChangeStop before ChangeStart. Scripted results must be
 * set before the setter runs. Refused calls are checked for leaving both the stored state and the
 * log as they were.
 */
#include <gtest/gtest.h>

#include <string>

#include "baseclasses/CSourceSeeking.h"

namespace {

// The stop position and duration expected of a fresh object; the refusal test also uses it to tell
// that nothing was stored.
constexpr REFERENCE_TIME kUnknownEnd = 0x3FFFFFFFFFFFFFFFLL;

// Records the Change calls in order ("stop", "start", "rate") with the values
// stored when each was called.
class RecordingSeeking : public CSourceSeeking {
public:
    RecordingSeeking() : CSourceSeeking(L"RecordingSeeking", nullptr, &m_hr, &m_lock) {}

    // Logs before returning the scripted result, so a call that is made to fail still shows up in
    // m_calls.
    HRESULT ChangeStart() override
    {
        m_calls += "start;";
        return m_hrStart;
    }
    HRESULT ChangeStop() override
    {
        m_calls += "stop;";
        return m_hrStop;
    }
    HRESULT ChangeRate() override
    {
        m_calls += "rate;";
        return S_OK;
    }

    // Writes the base class fields directly, so no Change method runs and m_calls is still empty
    // when the call under test starts.
    void Store(REFERENCE_TIME start, REFERENCE_TIME stop)
    {
        m_rtStart = start;
        m_rtStop = stop;
    }
    // Reads the stored field itself, so the rate test does not depend on GetRate.
    double Rate() const { return m_dRateSeeking; }

    HRESULT m_hr = S_OK;
    CCritSec m_lock;
    // Every call appends its name and a semicolon, so one string comparison checks which calls
    // came, how often and in what order.
    std::string m_calls;
    HRESULT m_hrStart = S_OK;
    HRESULT m_hrStop = S_OK;
};

TEST(SourceSeeking, StartsAtZeroWithUnknownEndRateOneAndTheSeekingCapabilities)
{
    RecordingSeeking seeking;
    // Starting from -1 shows that the getters wrote their results, since the expected start is 0.
    LONGLONG start = -1, stop = -1, duration = -1;
    EXPECT_EQ(seeking.GetPositions(&start, &stop), S_OK);
    EXPECT_EQ(seeking.GetDuration(&duration), S_OK);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(stop, kUnknownEnd);
    EXPECT_EQ(duration, kUnknownEnd);
    double rate = 0;
    EXPECT_EQ(seeking.GetRate(&rate), S_OK);
    EXPECT_EQ(rate, 1.0);
    DWORD caps = 0;
    EXPECT_EQ(seeking.GetCapabilities(&caps), S_OK);
    // Bit 0x8, AM_SEEKING_CanGetCurrentPos, is clear in 0x37, which agrees with the E_NOTIMPL from
    // GetCurrentPosition below.
    EXPECT_EQ(caps, 0x37u);
    LONGLONG current = 0;
    EXPECT_EQ(seeking.GetCurrentPosition(&current), E_NOTIMPL);
}

TEST(SourceSeeking, SetPositionsStoresByFlagsAndCallsStopThenStart)
{
    constexpr DWORD kAbs = AM_SEEKING_AbsolutePositioning;
    constexpr DWORD kRel = AM_SEEKING_RelativePositioning;
    constexpr DWORD kInc = AM_SEEKING_IncrementalPositioning;
    constexpr DWORD kNone = AM_SEEKING_NoPositioning;
    // Relative values add to the stored position: start 10 plus 3 gives 13, and stop 100 minus 10
    // gives 90. An incremental stop adds to the start just set, so 20 and 5 give 25, not 105.
    // Adding MAX_TIME to 10 would overflow, so the start is held at MAX_TIME.
    struct Case {
        const char* name;
        LONGLONG current;
        DWORD currentFlags;
        LONGLONG stop;
        DWORD stopFlags;
        REFERENCE_TIME expectStart;
        REFERENCE_TIME expectStop;
        // An empty string means that neither ChangeStart nor ChangeStop may be called, as when
        // both flags are NoPositioning.
        const char* expectCalls;
    };
    // Stored before each case: start 10, stop 100.
    const Case cases[] = {
        {"absolute both", 5, kAbs, 9, kAbs, 5, 9, "stop;start;"},
        {"relative start only", 3, kRel, 0, kNone, 13, 100, "start;"},
        {"absolute stop only", 0, kNone, 50, kAbs, 10, 50, "stop;"},
        {"relative stop", 0, kNone, -10, kRel, 10, 90, "stop;"},
        {"incremental stop counts from the new start", 20, kAbs, 5, kInc, 20, 25, "stop;start;"},
        {"modifier bits do not position", 7, kAbs | AM_SEEKING_SeekToKeyFrame, 0, AM_SEEKING_NoFlush, 7, 100,
         "start;"},
        {"nothing", 1, kNone, 1, kNone, 10, 100, ""},
        {"relative start saturates", MAX_TIME, kRel, 0, kNone, MAX_TIME, 100, "start;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSeeking seeking;
        seeking.Store(10, 100);
        // SetPositions takes pointers it can write through, so it gets copies and the const table
        // stays as it is.
        LONGLONG current = c.current;
        LONGLONG stop = c.stop;
        EXPECT_EQ(seeking.SetPositions(&current, c.currentFlags, &stop, c.stopFlags), S_OK);
        LONGLONG start = 0, end = 0;
        seeking.GetPositions(&start, &end);
        EXPECT_EQ(start, c.expectStart);
        EXPECT_EQ(end, c.expectStop);
        EXPECT_EQ(seeking.m_calls, c.expectCalls);
    }
}

// With both positions set, ChangeStop's E_FAIL is replaced by the S_OK of ChangeStart, which runs
// after it. With the stop alone, E_FAIL is the last result and comes back.
TEST(SourceSeeking, SetPositionsReturnsTheResultOfTheLastChangeCalled)
{
    struct Case {
        DWORD currentFlags;
        DWORD stopFlags;
        HRESULT expected;
    };
    // ChangeStop fails, ChangeStart succeeds.
    const Case cases[] = {
        {AM_SEEKING_AbsolutePositioning, AM_SEEKING_AbsolutePositioning, S_OK},
        {AM_SEEKING_NoPositioning, AM_SEEKING_AbsolutePositioning, E_FAIL},
    };
    for (const Case& c : cases) {
        RecordingSeeking seeking;
        seeking.m_hrStop = E_FAIL;
        LONGLONG current = 1, stop = 2;
        EXPECT_EQ(seeking.SetPositions(&current, c.currentFlags, &stop, c.stopFlags), c.expected);
    }
}

TEST(SourceSeeking, SetPositionsRefusesBadArgumentsBeforeStoringAnything)
{
    struct Case {
        bool nullCurrent;
        DWORD currentFlags;
        bool nullStop;
        DWORD stopFlags;
        HRESULT expected;
    };
    // Incremental positioning is accepted for the stop but not for the current position. The last
    // case pairs it with a valid absolute stop of 6, which must not be stored either.
    const Case cases[] = {
        {true, AM_SEEKING_AbsolutePositioning, false, AM_SEEKING_NoPositioning, E_POINTER},
        {false, AM_SEEKING_NoPositioning, true, AM_SEEKING_AbsolutePositioning, E_POINTER},
        {false, AM_SEEKING_IncrementalPositioning, false, AM_SEEKING_AbsolutePositioning, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        RecordingSeeking seeking;
        LONGLONG current = 5, stop = 6;
        EXPECT_EQ(seeking.SetPositions(c.nullCurrent ? nullptr : &current, c.currentFlags,
                                       c.nullStop ? nullptr : &stop, c.stopFlags),
                  c.expected);
        LONGLONG start = -1, end = -1;
        seeking.GetPositions(&start, &end);
        EXPECT_EQ(start, 0);
        EXPECT_EQ(end, kUnknownEnd);
        EXPECT_EQ(seeking.m_calls, "");
    }
}

TEST(SourceSeeking, ReturnTimeWritesTheStoredPositionsBack)
{
    RecordingSeeking seeking;
    seeking.Store(10, 100);
    LONGLONG current = 5, stop = 7;
    EXPECT_EQ(seeking.SetPositions(&current, AM_SEEKING_RelativePositioning | AM_SEEKING_ReturnTime, &stop,
                                   AM_SEEKING_IncrementalPositioning | AM_SEEKING_ReturnTime),
              S_OK);
    // The caller gets absolute positions back, not its offsets: 10 + 5 is 15, and the incremental
    // stop is 15 + 7, or 22.
    EXPECT_EQ(current, 15);
    EXPECT_EQ(stop, 22);
}

TEST(SourceSeeking, SetRateStoresTheRateThenCallsChangeRate)
{
    RecordingSeeking seeking;
    EXPECT_EQ(seeking.SetRate(2.0), S_OK);
    EXPECT_EQ(seeking.Rate(), 2.0);
    EXPECT_EQ(seeking.m_calls, "rate;");
    // A zero rate is turned down before anything is stored: the rate stays 2.0 and the log still
    // holds the single earlier call.
    EXPECT_EQ(seeking.SetRate(0.0), E_INVALIDARG);
    EXPECT_EQ(seeking.Rate(), 2.0);
    EXPECT_EQ(seeking.m_calls, "rate;");
}

TEST(SourceSeeking, OnlyMediaTimeIsATimeFormat)
{
    RecordingSeeking seeking;
    EXPECT_EQ(seeking.IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(seeking.IsFormatSupported(&TIME_FORMAT_BYTE), S_FALSE);
    EXPECT_EQ(seeking.IsUsingTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(seeking.IsUsingTimeFormat(&TIME_FORMAT_BYTE), S_FALSE);
    EXPECT_EQ(seeking.SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(seeking.SetTimeFormat(&TIME_FORMAT_BYTE), E_INVALIDARG);
    GUID format = GUID_NULL;
    EXPECT_EQ(seeking.GetTimeFormat(&format), S_OK);
    EXPECT_EQ(format, TIME_FORMAT_MEDIA_TIME);
    // Cleared again so that the value left by GetTimeFormat cannot make the next check pass.
    format = GUID_NULL;
    EXPECT_EQ(seeking.QueryPreferredFormat(&format), S_OK);
    EXPECT_EQ(format, TIME_FORMAT_MEDIA_TIME);

    LONGLONG target = 0;
    // A null source format is accepted here and the value passes through unchanged; a byte source
    // is refused below.
    EXPECT_EQ(seeking.ConvertTimeFormat(&target, nullptr, 1234, &TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(target, 1234);
    EXPECT_EQ(seeking.ConvertTimeFormat(&target, &TIME_FORMAT_BYTE, 1, nullptr), E_INVALIDARG);
}

TEST(SourceSeeking, CheckCapabilitiesWritesBackWhatIsSupported)
{
    // The written value is the request reduced to the supported bits. The result is S_OK if
    // nothing was dropped, S_FALSE if some bits remain and E_FAIL if none do.
    struct Case {
        DWORD requested;
        HRESULT expected;
        DWORD written;
    };
    const Case cases[] = {
        {AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration, S_OK,
         AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration},
        {AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanPlayBackwards, S_FALSE, AM_SEEKING_CanSeekAbsolute},
        {AM_SEEKING_CanPlayBackwards | AM_SEEKING_CanGetCurrentPos, E_FAIL, 0},
    };
    RecordingSeeking seeking;
    for (const Case& c : cases) {
        DWORD caps = c.requested;
        EXPECT_EQ(seeking.CheckCapabilities(&caps), c.expected);
        EXPECT_EQ(caps, c.written);
    }
}

TEST(SourceSeeking, NullOutPointersAreRefused)
{
    RecordingSeeking seeking;
    EXPECT_EQ(seeking.GetCapabilities(nullptr), E_POINTER);
    EXPECT_EQ(seeking.CheckCapabilities(nullptr), E_POINTER);
    EXPECT_EQ(seeking.IsFormatSupported(nullptr), E_POINTER);
    EXPECT_EQ(seeking.QueryPreferredFormat(nullptr), E_POINTER);
    EXPECT_EQ(seeking.GetTimeFormat(nullptr), E_POINTER);
    EXPECT_EQ(seeking.IsUsingTimeFormat(nullptr), E_POINTER);
    EXPECT_EQ(seeking.SetTimeFormat(nullptr), E_POINTER);
    EXPECT_EQ(seeking.GetDuration(nullptr), E_POINTER);
    EXPECT_EQ(seeking.GetStopPosition(nullptr), E_POINTER);
    // A valid pointer gets E_NOTIMPL from this method, so the null check has to come first.
    EXPECT_EQ(seeking.GetCurrentPosition(nullptr), E_POINTER);
    EXPECT_EQ(seeking.ConvertTimeFormat(nullptr, nullptr, 0, nullptr), E_POINTER);
    EXPECT_EQ(seeking.GetRate(nullptr), E_POINTER);
    EXPECT_EQ(seeking.GetPreroll(nullptr), E_POINTER);
}

TEST(SourceSeeking, AnswersIMediaSeekingThroughItsOwner)
{
    // Allocated with new because the object is reference counted and its last release destroys it.
    auto* pSeeking = new RecordingSeeking;
    pSeeking->NonDelegatingAddRef();
    void* pv = nullptr;
    ASSERT_EQ(pSeeking->QueryInterface(IID_IMediaSeeking, &pv), S_OK);
    EXPECT_EQ(pv, static_cast<IMediaSeeking*>(pSeeking));
    static_cast<IMediaSeeking*>(pv)->Release();
    EXPECT_EQ(pSeeking->QueryInterface(IID_IReferenceClock, &pv), E_NOINTERFACE);
    // Zero here shows that the successful query's reference was given back and the refused query
    // took none.
    EXPECT_EQ(pSeeking->NonDelegatingRelease(), 0u);
}

}  // namespace
