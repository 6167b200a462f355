// Kernel-object stand-ins: events, semaphores and threads behind HANDLEs, with the
// waits, the millisecond timer and the interlocked operations.
//
// All kernel-object state is guarded by one process-wide mutex (g_kernelLock), so
// a wait on several objects can test and consume them atomically. A waiting thread
// parks on a condition variable of its own, registered with each object it waits
// on; signalling an object wakes only its registered waiters. A wait allocates
// nothing: its registrations are links on the waiting thread's stack, threaded
// into each object's intrusive list, so a wait cannot fail for lack of memory.
#include "winapi/Win32.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace {

constexpr DWORD kStillActive = 259;  // STILL_ACTIVE
constexpr std::uint32_t kObjectMagic = 0x4B4F424Au;

std::mutex g_kernelLock;

struct Waiter {
    std::condition_variable cv;
};

// One registration of a waiting thread with one object; lives in the waiting
// thread's frame for the length of its wait. Guarded by g_kernelLock.
struct WaitLink {
    Waiter* waiter = nullptr;
    WaitLink* prev = nullptr;
    WaitLink* next = nullptr;
};

enum class ObjectKind { Event, Semaphore, Thread };

struct KernelObject {
    explicit KernelObject(ObjectKind k) : kind(k) {}

    const std::uint32_t magic = kObjectMagic;
    const ObjectKind kind;
    // One reference for the handle, one more for a running thread's own use.
    std::atomic<int> refs{1};

    // Guarded by g_kernelLock from here on.
    WaitLink* waiters = nullptr;  // head of the intrusive list of registrations
    bool manualReset = false;  // event
    bool signalled = false;    // event; thread: it has ended
    LONG count = 0;            // semaphore
    LONG maximum = 0;          // semaphore
    DWORD exitCode = kStillActive;  // thread
    // Thread: the system thread, joinable until the handle is closed, which
    // joins it (ended) or detaches it (still running).
    pthread_t thread{};
    bool joinable = false;

    // Callable under g_kernelLock: whether a wait would be satisfied now.
    bool IsSignalled() const
    {
        return kind == ObjectKind::Semaphore ? count > 0 : signalled;
    }
    // Under g_kernelLock, after IsSignalled: the effect of a satisfied wait.
    void Consume()
    {
        if (kind == ObjectKind::Semaphore)
            --count;
        else if (kind == ObjectKind::Event && !manualReset)
            signalled = false;
    }
    // Under g_kernelLock.
    void WakeWaiters()
    {
        for (WaitLink* l = waiters; l; l = l->next)
            l->waiter->cv.notify_one();
    }
    // Under g_kernelLock.
    void Link(WaitLink& l)
    {
        l.prev = nullptr;
        l.next = waiters;
        if (waiters)
            waiters->prev = &l;
        waiters = &l;
    }
    // Under g_kernelLock; l is linked into this object's list.
    void Unlink(WaitLink& l)
    {
        if (l.prev)
            l.prev->next = l.next;
        else
            waiters = l.next;
        if (l.next)
            l.next->prev = l.prev;
        l.prev = l.next = nullptr;
    }
};

void AddRef(KernelObject* p) { p->refs.fetch_add(1, std::memory_order_relaxed); }

void ReleaseObject(KernelObject* p)
{
    if (p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete p;
}

KernelObject* FromHandle(HANDLE h)
{
    // INVALID_HANDLE_VALUE is all ones; neither it nor null names an object.
    if (h == nullptr || reinterpret_cast<std::intptr_t>(h) == -1)
        return nullptr;
    auto* p = static_cast<KernelObject*>(h);
    return p->magic == kObjectMagic ? p : nullptr;
}

KernelObject* FromHandle(HANDLE h, ObjectKind kind)
{
    KernelObject* p = FromHandle(h);
    return p && p->kind == kind ? p : nullptr;
}

// Identifiers of threads: the creating call hands one out, the thread adopts it.
std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;

struct ThreadStart {
    KernelObject* object;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    DWORD id;
};

void* ThreadTrampoline(void* pv)
{
    ThreadStart start = *static_cast<ThreadStart*>(pv);
    delete static_cast<ThreadStart*>(pv);
    t_threadId = start.id;
    const DWORD code = start.start(start.parameter);
    {
        std::lock_guard<std::mutex> lock(g_kernelLock);
        start.object->exitCode = code;
        start.object->signalled = true;
        start.object->WakeWaiters();
    }
    ReleaseObject(start.object);
    return nullptr;
}

// Waits until one (bWaitAll false) or all of the objects are signalled, then
// consumes what the wait took. Returns the index of the object taken (0 for a
// wait on all), or WAIT_TIMEOUT. n is at most MAXIMUM_WAIT_OBJECTS.
DWORD WaitObjects(KernelObject* const* objects, DWORD n, bool waitAll, DWORD timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == INFINITE;
    // A poll (timeout 0, as a thread's check for a command makes once a block)
    // reads no clock.
    const bool poll = timeoutMs == 0;
    const Clock::time_point deadline =
        forever || poll ? Clock::time_point() : Clock::now() + std::chrono::milliseconds(timeoutMs);

    std::unique_lock<std::mutex> lock(g_kernelLock);
    Waiter self;
    WaitLink links[MAXIMUM_WAIT_OBJECTS];
    bool registered = false;
    auto unregister = [&] {
        if (!registered)
            return;
        for (DWORD i = 0; i < n; ++i)
            objects[i]->Unlink(links[i]);
        registered = false;
    };

    for (;;) {
        if (waitAll) {
            bool all = true;
            for (DWORD i = 0; i < n && all; ++i)
                all = objects[i]->IsSignalled();
            if (all) {
                unregister();
                for (DWORD i = 0; i < n; ++i)
                    objects[i]->Consume();
                return 0;
            }
        } else {
            for (DWORD i = 0; i < n; ++i) {
                if (objects[i]->IsSignalled()) {
                    unregister();
                    objects[i]->Consume();
                    return i;
                }
            }
        }
        if (poll || (!forever && Clock::now() >= deadline)) {
            unregister();
            return WAIT_TIMEOUT;
        }
        if (!registered) {
            for (DWORD i = 0; i < n; ++i) {
                links[i].waiter = &self;
                objects[i]->Link(links[i]);
            }
            registered = true;
        }
        if (forever)
            self.cv.wait(lock);
        else
            self.cv.wait_until(lock, deadline);
    }
}

std::atomic<DWORD> g_timeOffset{0};

}  // namespace

HANDLE CreateEventW(void*, BOOL bManualReset, BOOL bInitialState, LPCWSTR)
{
    auto* p = new (std::nothrow) KernelObject(ObjectKind::Event);
    if (!p)
        return nullptr;
    p->manualReset = bManualReset != FALSE;
    p->signalled = bInitialState != FALSE;
    return p;
}

BOOL SetEvent(HANDLE hEvent)
{
    KernelObject* p = FromHandle(hEvent, ObjectKind::Event);
    if (!p)
        return FALSE;
    std::lock_guard<std::mutex> lock(g_kernelLock);
    p->signalled = true;
    p->WakeWaiters();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent)
{
    KernelObject* p = FromHandle(hEvent, ObjectKind::Event);
    if (!p)
        return FALSE;
    std::lock_guard<std::mutex> lock(g_kernelLock);
    p->signalled = false;
    return TRUE;
}

HANDLE CreateSemaphoreW(void*, LONG lInitialCount, LONG lMaximumCount, LPCWSTR)
{
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount)
        return nullptr;
    auto* p = new (std::nothrow) KernelObject(ObjectKind::Semaphore);
    if (!p)
        return nullptr;
    p->count = lInitialCount;
    p->maximum = lMaximumCount;
    return p;
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* plPreviousCount)
{
    KernelObject* p = FromHandle(hSemaphore, ObjectKind::Semaphore);
    if (!p || lReleaseCount <= 0)
        return FALSE;
    std::lock_guard<std::mutex> lock(g_kernelLock);
    // A release that would pass the maximum changes nothing and fails.
    if (lReleaseCount > p->maximum - p->count)
        return FALSE;
    if (plPreviousCount)
        *plPreviousCount = p->count;
    p->count += lReleaseCount;
    p->WakeWaiters();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    KernelObject* p = FromHandle(hHandle);
    if (!p)
        return WAIT_FAILED;
    const DWORD r = WaitObjects(&p, 1, false, dwMilliseconds);
    return r == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !pHandles)
        return WAIT_FAILED;
    KernelObject* objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; ++i) {
        objects[i] = FromHandle(pHandles[i]);
        if (!objects[i])
            return WAIT_FAILED;
        // The same object twice in a wait for all is refused, as on Windows.
        if (bWaitAll)
            for (DWORD j = 0; j < i; ++j)
                if (objects[j] == objects[i])
                    return WAIT_FAILED;
    }
    const DWORD r = WaitObjects(objects, nCount, bWaitAll != FALSE, dwMilliseconds);
    return r == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_OBJECT_0 + r;
}

DWORD CountWaitsForTesting(HANDLE hObject)
{
    KernelObject* p = FromHandle(hObject);
    if (!p)
        return 0;
    std::lock_guard<std::mutex> lock(g_kernelLock);
    DWORD n = 0;
    for (const WaitLink* l = p->waiters; l; l = l->next)
        ++n;
    return n;
}

BOOL CloseHandle(HANDLE hObject)
{
    KernelObject* p = FromHandle(hObject);
    if (!p)
        return FALSE;
    if (p->kind == ObjectKind::Thread) {
        // A thread signals its handle just before it finishes: closing the
        // handle of an ended thread joins it, so that no thread of ours is still
        // alive once its owner has waited for it and let go (a thread alive at
        // exit trips the leak checker). A thread that still runs is detached.
        bool join = false;
        bool detach = false;
        pthread_t thread{};
        {
            std::lock_guard<std::mutex> lock(g_kernelLock);
            if (p->joinable && !pthread_equal(p->thread, pthread_self())) {
                p->joinable = false;
                thread = p->thread;
                join = p->signalled;
                detach = !p->signalled;
            }
        }
        if (join)
            pthread_join(thread, nullptr);
        else if (detach)
            pthread_detach(thread);
    }
    ReleaseObject(p);
    return TRUE;
}

HANDLE CreateThread(void*, std::size_t cbStack, LPTHREAD_START_ROUTINE pStart, LPVOID pParameter,
                    DWORD dwCreationFlags, DWORD* pThreadId)
{
    // CREATE_SUSPENDED cannot be honoured: there is no ResumeThread. Refuse it
    // rather than start a thread its creator expects to be held.
    constexpr DWORD kCreateSuspended = 0x4;
    if (!pStart || (dwCreationFlags & kCreateSuspended))
        return nullptr;
    auto* p = new (std::nothrow) KernelObject(ObjectKind::Thread);
    if (!p)
        return nullptr;
    const DWORD id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    auto* start = new (std::nothrow) ThreadStart{p, pStart, pParameter, id};
    if (!start) {
        delete p;
        return nullptr;
    }
    AddRef(p);  // the thread's own reference, dropped when it ends

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (cbStack != 0) {
        const std::size_t minimum = 64 * 1024;
        pthread_attr_setstacksize(&attr, std::max(cbStack, minimum));
    }
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, ThreadTrampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        delete p;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_kernelLock);
        p->thread = thread;
        p->joinable = true;
    }
    if (pThreadId)
        *pThreadId = id;
    return p;
}

BOOL GetExitCodeThread(HANDLE hThread, DWORD* pExitCode)
{
    KernelObject* p = FromHandle(hThread, ObjectKind::Thread);
    if (!p || !pExitCode)
        return FALSE;
    std::lock_guard<std::mutex> lock(g_kernelLock);
    *pExitCode = p->exitCode;
    return TRUE;
}

DWORD GetCurrentThreadId()
{
    if (t_threadId == 0)
        t_threadId = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return t_threadId;
}

void Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) {
            ::timespec ts{3600, 0};
            nanosleep(&ts, nullptr);
        }
    }
    ::timespec ts{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    ::timespec rem{};
    while (nanosleep(&ts, &rem) != 0 && errno == EINTR)
        ts = rem;
}

DWORD timeGetTime()
{
    ::timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds since boot, truncated to 32 bits: the counter wraps at 2^32.
    const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms) + g_timeOffset.load(std::memory_order_relaxed);
}

void SetTimeGetTimeOffsetForTesting(DWORD dwOffset) { g_timeOffset.store(dwOffset, std::memory_order_relaxed); }

LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }

LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }

LONG InterlockedExchange(volatile LONG* p, LONG value) { return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST); }

LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;  // the value found, whether or not it was replaced
}

LONG InterlockedExchangeAdd(volatile LONG* p, LONG value) { return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST); }

void* InterlockedExchangePointer(void* volatile* p, void* value)
{
    return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}
