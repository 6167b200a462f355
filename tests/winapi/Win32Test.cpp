/*
 * Checks events, semaphores and threads as waitable objects, the waits on one or several of them,
 * and the timer, interlocked and event-class helpers. A wait with timeout 0 serves as the probe of
 * an object's state, but it also consumes an auto-reset event or one semaphore count, so the order
 * of the probes matters. Where a signal has to reach a wait that is already blocked, the test
 * first spins until the wait is counted on the object. Results that other threads write are read
 * after a join or a wait that orders the two.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "baseclasses/Sync.h"
#include "RefuseAllocations.h"
#include "winapi/Win32.h"

namespace {

// What GetExitCodeThread reports while a thread runs. A routine returning 259 itself would look
// the same, so the one below returns 42.
constexpr DWORD kStillActive = 259;

struct EventCase {
    const char* name;
    BOOL manualReset;
    DWORD secondWait;  // result of a second wait after one SetEvent
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class EventResetTest : public ::testing::TestWithParam<EventCase> {};

// One SetEvent followed by two waits separates the kinds: the first wait succeeds for both, and
// the second shows whether the first consumed the signal.
TEST_P(EventResetTest, SecondWaitSeesResetKind)
{
    const EventCase& c = GetParam();
    HANDLE h = CreateEventW(nullptr, c.manualReset, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), c.secondWait);
    // Clears the manual-reset event; the auto-reset one is already clear, and resetting it again
    // must still succeed.
    ASSERT_TRUE(ResetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(h));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventResetTest,
                         ::testing::Values(EventCase{"AutoResetConsumed", FALSE, WAIT_TIMEOUT},
                                           EventCase{"ManualResetStays", TRUE, WAIT_OBJECT_0}),
                         [](const auto& info) { return std::string(info.param.name); });

// An event created signalled behaves as if set once: the first wait takes the signal and the
// second times out.
TEST(Win32Event, InitialStateSignalled)
{
    HANDLE h = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    CloseHandle(h);
}

// Two threads blocked on one auto-reset event: each SetEvent releases exactly one.
TEST(Win32Event, AutoResetReleasesOneWaiterPerSet)
{
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Counts waiters that got through, so this thread can block until one has finished.
    HANDLE done = CreateSemaphoreW(nullptr, 0, 2, nullptr);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
            // Raised before the semaphore is released, so that once a wait on done succeeds the
            // count includes that waiter.
            released.fetch_add(1);
            ReleaseSemaphore(done, 1, nullptr);
        });
    // Works whether or not a waiter has blocked yet, because the event stays set until one wait
    // takes it.
    SetEvent(h);
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    // The other waiter stays blocked until the next set.
    EXPECT_EQ(WaitForSingleObject(done, 50), WAIT_TIMEOUT);
    EXPECT_EQ(released.load(), 1);
    // Comes only after the first signal was consumed. Two sets on an event that is still signalled
    // would merge into one and leave a waiter blocked for good.
    SetEvent(h);
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 2);
    CloseHandle(done);
    CloseHandle(h);
}

// The start time is taken before the wait, on a clock that doesn't jump. Only a lower bound is
// checked, so a slow machine can't fail the test.
TEST(Win32Event, WaitTimesOutAfterTimeout)
{
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(h, 40), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
    CloseHandle(h);
}

// Starts at 1 of at most 3. Releasing 2 fills it and reports the previous count, 1; the three
// waits that succeed later prove that the refused release added nothing.
TEST(Win32Semaphore, CountsAndRefusesReleasePastMaximum)
{
    HANDLE s = CreateSemaphoreW(nullptr, 1, 3, nullptr);
    ASSERT_NE(s, nullptr);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 1);
    // 3 + 1 would pass the maximum: refused, count unchanged.
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0) << i;
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    // A release of zero is refused too, whatever room is left.
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    CloseHandle(s);
}

// In turn: a start above the maximum, a maximum of zero, and a negative start.
TEST(Win32Semaphore, BadLimitsRefused)
{
    EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, nullptr), nullptr);
    EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 0, nullptr), nullptr);
    EXPECT_EQ(CreateSemaphoreW(nullptr, -1, 1, nullptr), nullptr);
}

// The index decides, not the order of signalling: c is set before b, yet b is returned first, and
// c keeps its signal for the next wait.
TEST(Win32Wait, MultipleReturnsFirstSignalledAndConsumesOnlyIt)
{
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE c = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HANDLE all[] = {a, b, c};
    EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(c);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_TIMEOUT);

    // Wait for all takes nothing until every object is signalled.
    SetEvent(a);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_TIMEOUT);
    // Shows that a kept its signal through the failed wait, and consumes it; a is therefore set
    // again below, while b is still set from before.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    SetEvent(a);
    SetEvent(c);
    EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_OBJECT_0);
    // Times out because the successful wait for all took the three signals together.
    EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_TIMEOUT);
    for (HANDLE h : all)
        CloseHandle(h);
}

// Spins until n waits are parked on h: the signal that follows reaches a wait
// that is already blocked.
void AwaitParkedWaits(HANDLE h, DWORD n)
{
    // There is no time limit, so callers must have started n waits that can't end before the
    // signal they send afterwards.
    while (CountWaitsForTesting(h) < n)
        std::this_thread::yield();
}

// A wait on several objects is parked on each of them, and waking through one must remove it from
// the others as well.
TEST(Win32Wait, MultipleWakesOnLaterSignal)
{
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE s = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    const HANDLE both[] = {a, s};
    DWORD result = WAIT_FAILED;
    std::thread t([&] { result = WaitForMultipleObjects(2, both, FALSE, INFINITE); });
    AwaitParkedWaits(s, 1);
    EXPECT_EQ(CountWaitsForTesting(a), 1u);
    ReleaseSemaphore(s, 1, nullptr);
    // The join makes the result written by the other thread ready to read.
    t.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
    EXPECT_EQ(CountWaitsForTesting(a), 0u);
    EXPECT_EQ(CountWaitsForTesting(s), 0u);
    CloseHandle(a);
    CloseHandle(s);
}

// A wait that ends leaves the lists of all its objects, from any place in them,
// and the waits still parked there are woken as before.
TEST(Win32Wait, WaitLeavingTheMiddleOfAListLeavesTheOthersWaking)
{
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE s = CreateSemaphoreW(nullptr, 0, 3, nullptr);
    const HANDLE first[] = {a, s};
    const HANDLE second[] = {b, s};
    // Preset to a failure code, since WAIT_OBJECT_0 is zero and an entry left unwritten could pass
    // for a success.
    DWORD results[3] = {WAIT_FAILED, WAIT_FAILED, WAIT_FAILED};
    std::thread t1([&] { results[0] = WaitForMultipleObjects(2, first, FALSE, INFINITE); });
    // Waiting for each thread to park before starting the next fixes their order on s: t1, t2, t3.
    AwaitParkedWaits(s, 1);
    std::thread t2([&] { results[1] = WaitForMultipleObjects(2, second, FALSE, INFINITE); });
    AwaitParkedWaits(s, 2);
    std::thread t3([&] { results[2] = WaitForSingleObject(s, INFINITE); });
    AwaitParkedWaits(s, 3);

    SetEvent(b);  // the second of three on s leaves
    t2.join();
    EXPECT_EQ(results[1], WAIT_OBJECT_0);
    EXPECT_EQ(CountWaitsForTesting(s), 2u);
    EXPECT_EQ(CountWaitsForTesting(b), 0u);
    // Two counts for the two waits left, so both must wake. The first reports index 1, the place
    // of s in its array.
    ReleaseSemaphore(s, 2, nullptr);
    t1.join();
    t3.join();
    EXPECT_EQ(results[0], WAIT_OBJECT_0 + 1);
    EXPECT_EQ(results[2], WAIT_OBJECT_0);
    EXPECT_EQ(CountWaitsForTesting(a), 0u);
    EXPECT_EQ(CountWaitsForTesting(s), 0u);
    for (HANDLE h : {a, b, s})
        CloseHandle(h);
}

// A wait needs no memory: a streaming thread that waits when the process has
// none left must still time out or be woken, not throw.
TEST(Win32Wait, WaitsNeedNoMemory)
{
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE s = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    const HANDLE both[] = {e, s};
    // Results are stored inside the refusing scopes and checked after them, because the assertions
    // may themselves allocate.
    DWORD results[4] = {};
    std::thread signaller;
    {
        // Refusal applies to this thread alone and ends with the block. Timeouts of 1 ms make
        // these waits really block instead of returning at the first look.
        RefuseAllocations refuse;
        results[0] = WaitForSingleObject(e, 1);
        results[1] = WaitForMultipleObjects(2, both, FALSE, 1);
        results[2] = WaitForMultipleObjects(2, both, TRUE, 1);
    }
    // Started between the two scopes, since creating a thread allocates. It releases s only after
    // the wait below has parked.
    signaller = std::thread([&] {
        AwaitParkedWaits(s, 1);
        ReleaseSemaphore(s, 1, nullptr);
    });
    {
        RefuseAllocations refuse;
        results[3] = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    }
    signaller.join();
    EXPECT_EQ(results[0], WAIT_TIMEOUT);
    EXPECT_EQ(results[1], WAIT_TIMEOUT);
    EXPECT_EQ(results[2], WAIT_TIMEOUT);
    EXPECT_EQ(results[3], WAIT_OBJECT_0 + 1);
    CloseHandle(e);
    CloseHandle(s);
}

TEST(Win32Wait, InvalidHandlesFail)
{
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HANDLE withNull[] = {e, nullptr};
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(2, withNull, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(0, withNull, FALSE, 0), WAIT_FAILED);
    // Waiting for all of a list that names one object twice is refused, even though both handles
    // are valid.
    const HANDLE twice[] = {e, e};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(SetEvent(nullptr));
    CloseHandle(e);
}

// Lives on the creating test's stack, so the test must not return before the thread is done with
// it.
struct ThreadArgs {
    HANDLE go;
    HANDLE done;  // released by the thread as its last step, when not null
    DWORD idSeen;
};

// The id is written before done is released, because the creator may read the structure, and then
// destroy it, as soon as that wait returns.
DWORD ThreadBody(LPVOID pv)
{
    auto* args = static_cast<ThreadArgs*>(pv);
    WaitForSingleObject(args->go, INFINITE);
    args->idSeen = GetCurrentThreadId();
    if (args->done)
        ReleaseSemaphore(args->done, 1, nullptr);
    return 42;
}

// The thread is held at go while its running state is checked, so the exit code and the first
// timeout don't depend on scheduling.
TEST(Win32Thread, HandleSignalledWhenThreadEndsWithExitCode)
{
    ThreadArgs args{CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr, 0};
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, ThreadBody, &args, 0, &id);
    ASSERT_NE(t, nullptr);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, kStillActive);
    EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
    SetEvent(args.go);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    // A thread handle stays signalled: a second wait returns at once.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    // The id handed out at creation must match the one that the thread sees for itself.
    EXPECT_EQ(args.idSeen, id);
    EXPECT_NE(GetCurrentThreadId(), id);
    CloseHandle(t);
    CloseHandle(args.go);
}

// With the thread's handle closed, nothing is left to wait on for its end, so the thread reports
// through done.
TEST(Win32Thread, HandleClosedBeforeThreadEnds)
{
    ThreadArgs args{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateSemaphoreW(nullptr, 0, 1, nullptr), 0};
    HANDLE t = CreateThread(nullptr, 256 * 1024, ThreadBody, &args, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(CloseHandle(t));
    // The thread keeps its own object alive and ends normally.
    SetEvent(args.go);
    EXPECT_EQ(WaitForSingleObject(args.done, INFINITE), WAIT_OBJECT_0);
    EXPECT_NE(args.idSeen, 0u);
    CloseHandle(args.done);
    CloseHandle(args.go);
}

// The test clock moves the reading instead of waiting: 100 s before the wrap,
// then 200 s on, so the counter wraps however slowly the machine runs.
// Set by a thread-local object of the thread below as the thread finishes,
// after its routine has returned and its handle is signalled.
std::atomic<bool> g_bThreadLocalsGone{false};

struct LingeringThreadLocal {
    ~LingeringThreadLocal()
    {
        // A thread that is slow to finish, as one under load is.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_bThreadLocalsGone = true;
    }
};

DWORD LingeringBody(LPVOID)
{
    // Constructed when the routine passes this line, and destroyed as the thread exits, after the
    // return value is set.
    thread_local LingeringThreadLocal t_local;
    (void)&t_local;
    return 0;
}

// The wait alone may return while the destructor is still sleeping. The flag read after the close
// therefore checks that closing the handle outlasts the thread's cleanup.
TEST(Win32Thread, WaitAndCloseLeaveNothingOfTheThreadRunning)
{
    // Cleared first, so that running the test again in the same process can't pass on the old
    // value.
    g_bThreadLocalsGone = false;
    HANDLE t = CreateThread(nullptr, 0, LingeringBody, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(t));
    EXPECT_TRUE(g_bThreadLocalsGone);
}

TEST(Win32Timer, WrapsAtTwoToThe32)
{
    SetTimeGetTimeOffsetForTesting(0);
    // Unsigned arithmetic places the reading 100000 ms before the wrap. With a reading of 5000 the
    // offset is 4294862296, and their sum is 2^32 - 100000. Adding 200000 more gives 100000 after
    // the wrap, and the unsigned difference is still 200000.
    const DWORD offset = 0u - timeGetTime() - 100000u;
    SetTimeGetTimeOffsetForTesting(offset);
    const DWORD before = timeGetTime();
    SetTimeGetTimeOffsetForTesting(offset + 200000u);
    const DWORD after = timeGetTime();
    // Restored before the checks, so later tests get the plain clock back.
    SetTimeGetTimeOffsetForTesting(0);
    EXPECT_GE(before, 0xFFFFFFFFu - 100000u);
    EXPECT_LT(after, before);              // the counter wrapped
    const DWORD elapsed = after - before;  // modulo 2^32
    EXPECT_GE(elapsed, 200000u);
    // Leaves 60 seconds for real time passing between the two readings.
    EXPECT_LT(elapsed, 260000u);
}

// Each pass adds 1 + 2 - 1 = 2, so four threads of 10000 passes must end at 80000; any update that
// isn't atomic could lose some of that.
TEST(Win32Interlocked, ConcurrentIncrementsAndExchanges)
{
    volatile LONG counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 10000; ++k) {
                InterlockedIncrement(&counter);
                InterlockedExchangeAdd(&counter, 2);
                InterlockedDecrement(&counter);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 4 * 10000 * 2);

    volatile LONG v = 5;
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 4), 5);  // no match: unchanged
    EXPECT_EQ(v, 5);
    // The new value comes before the expected one in the arguments, and the old value is returned
    // either way: 5 here means that the exchange took place.
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 5), 5);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(InterlockedExchange(&v, 1), 9);
    // Increment returns the new value, 2, while the exchange above returns the old one, 9.
    EXPECT_EQ(InterlockedIncrement(&v), 2);

    int target = 0;
    void* volatile p = &target;
    EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &target);
    EXPECT_EQ(p, nullptr);
}

// The default constructor gives an auto-reset event, where the wait takes the signal; TRUE gives a
// manual-reset one, which passes any number of checks until Reset.
TEST(CAMEventTest, WaitHonoursKindAndTimeout)
{
    CAMEvent autoEvent;
    CAMEvent manualEvent(TRUE);
    EXPECT_FALSE(autoEvent.Check());
    autoEvent.Set();
    EXPECT_TRUE(autoEvent.Wait(0));
    EXPECT_FALSE(autoEvent.Wait(10));
    manualEvent.Set();
    EXPECT_TRUE(manualEvent.Check());
    EXPECT_TRUE(manualEvent.Check());
    manualEvent.Reset();
    EXPECT_FALSE(manualEvent.Check());
}

}  // namespace
