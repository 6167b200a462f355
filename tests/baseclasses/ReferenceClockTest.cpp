#include <gtest/gtest.h>

#include "baseclasses/CBaseReferenceClock.h"

namespace {

constexpr DWORD kWaitMs = 10000;
constexpr REFERENCE_TIME kSecond = UNITS;

// A clock whose private time moves only when the test says so.
class ManualClock : public CBaseReferenceClock {
public:
    explicit ManualClock(HRESULT* phr) : CBaseReferenceClock(L"ManualClock", nullptr, phr) {}
    REFERENCE_TIME GetPrivateTime() override
    {
        CAutoLock lock(this);
        return m_now;
    }
    // Moves the time and wakes the advise thread to look at it.
    void Set(REFERENCE_TIME t)
    {
        {
            CAutoLock lock(this);
            m_now = t;
        }
        TriggerThread();
    }

private:
    REFERENCE_TIME m_now = 0;
};

// The base clock over the millisecond timer.
class TimerClock : public CBaseReferenceClock {
public:
    explicit TimerClock(HRESULT* phr) : CBaseReferenceClock(L"TimerClock", nullptr, phr) {}
};

// Holds one reference on a clock; the last Release ends the advise thread.
template <typename TClock>
struct ClockRef {
    ClockRef() : p(new TClock(&hr)) { p->NonDelegatingAddRef(); }
    ~ClockRef() { p->NonDelegatingRelease(); }
    TClock* operator->() const { return p; }
    HRESULT hr = S_OK;
    TClock* p;
};

struct Handle {
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() { CloseHandle(h); }
    operator HANDLE() const { return h; }
    // As IReferenceClock takes it (HEVENT, HSEMAPHORE).
    operator DWORD_PTR() const { return reinterpret_cast<DWORD_PTR>(h); }
    HANDLE h;
};

Handle NewEvent() { return Handle(CreateEventW(nullptr, FALSE, FALSE, nullptr)); }
Handle NewSemaphore() { return Handle(CreateSemaphoreW(nullptr, 0, 100, nullptr)); }

bool Signalled(HANDLE h, DWORD ms = kWaitMs) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }

TEST(ReferenceClock, GetTimeNeverGoesBackAndSaysWhenItStood)
{
    ClockRef<ManualClock> clock;
    ASSERT_EQ(clock.hr, S_OK);
    struct Step {
        REFERENCE_TIME privateTime;
        HRESULT expected;
        REFERENCE_TIME returned;
    };
    const Step steps[] = {
        {1000, S_OK, 1000}, {1000, S_FALSE, 1000}, {500, S_FALSE, 1000}, {2000, S_OK, 2000},
    };
    for (const Step& s : steps) {
        clock->Set(s.privateTime);
        REFERENCE_TIME t = -1;
        EXPECT_EQ(clock->GetTime(&t), s.expected);
        EXPECT_EQ(t, s.returned);
    }
    EXPECT_EQ(clock->GetTime(nullptr), E_POINTER);
}

TEST(ReferenceClock, OneShotAdviseFiresOnceItsTimeHasCome)
{
    Handle ev = NewEvent();
    ClockRef<ManualClock> clock;  // after the handles: its thread ends before they close
    DWORD_PTR cookie = 0;
    ASSERT_EQ(clock->AdviseTime(3 * kSecond, 2 * kSecond, ev, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    clock->Set(4 * kSecond);
    // The time stands still before the target: the thread has nothing to fire.
    EXPECT_FALSE(Signalled(ev, 0));
    clock->Set(5 * kSecond);
    EXPECT_TRUE(Signalled(ev));
    EXPECT_EQ(clock->GetSchedule()->GetAdviseCount(), 0u);
    EXPECT_EQ(clock->Unadvise(cookie), S_FALSE);
}

TEST(ReferenceClock, AnEarlierAdviseWakesTheThreadWaitingForALaterOne)
{
    Handle late = NewEvent();
    Handle early = NewEvent();
    ClockRef<ManualClock> clock;
    DWORD_PTR cookie = 0;
    clock->Set(kSecond);
    ASSERT_EQ(clock->AdviseTime(1000 * kSecond, 0, late, &cookie), S_OK);
    // The thread now waits for the late one; the early one is due at once and
    // must not wait for that.
    ASSERT_EQ(clock->AdviseTime(kSecond, 0, early, &cookie), S_OK);
    EXPECT_TRUE(Signalled(early));
    EXPECT_FALSE(Signalled(late, 0));
}

TEST(ReferenceClock, PeriodicAdviseReleasesOncePerPeriodUntilUnadvised)
{
    Handle sem = NewSemaphore();
    Handle marker = NewEvent();
    ClockRef<ManualClock> clock;
    DWORD_PTR cookie = 0;
    ASSERT_EQ(clock->AdvisePeriodic(10 * kSecond, kSecond, sem, &cookie), S_OK);

    clock->Set(10 * kSecond);
    EXPECT_TRUE(Signalled(sem));
    EXPECT_FALSE(Signalled(sem, 0));

    // Two periods have come: two releases at once.
    clock->Set(12 * kSecond);
    EXPECT_TRUE(Signalled(sem));
    EXPECT_TRUE(Signalled(sem));
    EXPECT_FALSE(Signalled(sem, 0));

    EXPECT_EQ(clock->Unadvise(cookie), S_OK);
    EXPECT_EQ(clock->Unadvise(cookie), S_FALSE);
    // A one-shot advise at the same time shows that the thread has looked at the
    // new time; the removed periodic one must not have fired then.
    DWORD_PTR markerCookie = 0;
    ASSERT_EQ(clock->AdviseTime(20 * kSecond, 0, marker, &markerCookie), S_OK);
    clock->Set(20 * kSecond);
    EXPECT_TRUE(Signalled(marker));
    EXPECT_FALSE(Signalled(sem, 0));
}

TEST(ReferenceClock, PeriodicAdviseFarBehindReleasesWhatTheSemaphoreCanTake)
{
    Handle sem = NewSemaphore();  // maximum 100
    ClockRef<ManualClock> clock;
    DWORD_PTR cookie = 0;
    ASSERT_EQ(clock->AdvisePeriodic(1, 1, sem, &cookie), S_OK);
    // The first period is due within the thread's millisecond at time 0, so it
    // fires before the clock moves; wait for it, so that the next release is the
    // one for the jump.
    ASSERT_TRUE(Signalled(sem));
    clock->Set(1000 * kSecond);  // ten billion periods at once: no loop over them
    EXPECT_TRUE(Signalled(sem));
    EXPECT_EQ(clock->GetSchedule()->GetNextAdviseTime(), 1000 * kSecond + 10001);
}

TEST(ReferenceClock, AdviseArgumentsAreCheckedAndFailuresLeaveAZeroCookie)
{
    Handle ev = NewEvent();
    Handle sem = NewSemaphore();
    ClockRef<ManualClock> clock;
    struct Case {
        REFERENCE_TIME base;
        REFERENCE_TIME stream;
        bool nullEvent;
        HRESULT expected;
    };
    const Case oneShot[] = {
        {0, 0, false, E_INVALIDARG},
        {-5, 3, false, E_INVALIDARG},
        {MAX_TIME, 0, false, E_INVALIDARG},
        {MAX_TIME, 1, false, E_INVALIDARG},  // overflows
        {5, 0, true, E_INVALIDARG},
        {5, 0, false, S_OK},
    };
    for (const Case& c : oneShot) {
        DWORD_PTR cookie = 77;
        EXPECT_EQ(clock->AdviseTime(c.base, c.stream, c.nullEvent ? HEVENT{0} : HEVENT(ev), &cookie), c.expected)
            << c.base << " + " << c.stream;
        EXPECT_EQ(cookie != 0, c.expected == S_OK);
    }
    EXPECT_EQ(clock->AdviseTime(5, 0, ev, nullptr), E_POINTER);

    const Case periodic[] = {
        {0, kSecond, false, E_INVALIDARG},  // base: start, stream: period
        {kSecond, 0, false, E_INVALIDARG},
        {kSecond, -1, false, E_INVALIDARG},
        {MAX_TIME, kSecond, false, E_INVALIDARG},
        {kSecond, kSecond, true, E_INVALIDARG},
    };
    for (const Case& c : periodic) {
        DWORD_PTR cookie = 77;
        EXPECT_EQ(clock->AdvisePeriodic(c.base, c.stream, c.nullEvent ? HSEMAPHORE{0} : HSEMAPHORE(sem), &cookie), c.expected);
        EXPECT_EQ(cookie, 0u);
    }
    EXPECT_EQ(clock->AdvisePeriodic(kSecond, kSecond, sem, nullptr), E_POINTER);
    EXPECT_EQ(clock->Unadvise(0x12345), S_FALSE);
}

TEST(ReferenceClock, DefaultPrivateTimeStepsForwardAcrossTheTimerWrap)
{
    // The timer reads 16 ms short of its wrap when the clock is made, then 100 ms later.
    SetTimeGetTimeOffsetForTesting(0);
    const DWORD raw = timeGetTime();
    SetTimeGetTimeOffsetForTesting(0xFFFFFFF0u - raw);
    {
        ClockRef<TimerClock> clock;
        REFERENCE_TIME before = 0;
        clock->GetTime(&before);
        SetTimeGetTimeOffsetForTesting(0xFFFFFFF0u - raw + 100);
        REFERENCE_TIME after = 0;
        EXPECT_EQ(clock->GetTime(&after), S_OK);
        EXPECT_GE(after - before, 100 * 10000);
        EXPECT_LT(after - before, 100 * 10000 + 60 * kSecond);
    }
    SetTimeGetTimeOffsetForTesting(0);
}

TEST(ReferenceClock, AnswersIReferenceClock)
{
    ClockRef<TimerClock> clock;
    void* pv = nullptr;
    ASSERT_EQ(clock->QueryInterface(IID_IReferenceClock, &pv), S_OK);
    EXPECT_EQ(pv, static_cast<IReferenceClock*>(clock.p));
    static_cast<IReferenceClock*>(pv)->Release();
}

}  // namespace
