// Win32 stand-ins: kernel handles (events, semaphores, threads), waits, Sleep, the
// multimedia timer, interlocked operations and MulDiv, with Win32 behaviour.
#pragma once

#include "winapi/Interfaces.h"
#include "winapi/WinTypes.h"

#if defined(_WIN32)
#include <mmsystem.h>
#else
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Events, semaphores and threads are handles closed with CloseHandle; a handle to
// a thread is signalled when the thread ends.
HANDLE CreateEventW(void* pAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR pName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
HANDLE CreateSemaphoreW(void* pAttributes, LONG lInitialCount, LONG lMaximumCount, LPCWSTR pName);
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* plPreviousCount);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// WAIT_OBJECT_0 + index of the first signalled handle (bWaitAll FALSE only).
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL bWaitAll, DWORD dwMilliseconds);
// The test hook: how many waits are parked on the object now (0 for a bad handle),
// so a test can signal a wait it knows is blocked.
DWORD CountWaitsForTesting(HANDLE hObject);
// Closing the handle of a thread that has ended returns only once the thread is
// wholly gone (its thread-local objects destroyed), so a wait and a close are
// enough for nothing of it to outlive its owner.
BOOL CloseHandle(HANDLE hObject);

using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID);
HANDLE CreateThread(void* pAttributes, std::size_t cbStack, LPTHREAD_START_ROUTINE pStart, LPVOID pParameter,
                    DWORD dwCreationFlags, DWORD* pThreadId);
BOOL GetExitCodeThread(HANDLE hThread, DWORD* pExitCode);
// Thread priorities (the stand-in threads all run at the normal priority).
constexpr int THREAD_PRIORITY_NORMAL = 0;
DWORD GetCurrentThreadId();

void Sleep(DWORD dwMilliseconds);

// Milliseconds since an arbitrary start, 32 bits, wrapping at 2^32 like the real
// timer. The test hook adds an offset to every later reading.
DWORD timeGetTime();
void SetTimeGetTimeOffsetForTesting(DWORD dwOffset);

LONG InterlockedIncrement(volatile LONG* p);
LONG InterlockedDecrement(volatile LONG* p);
LONG InterlockedExchange(volatile LONG* p, LONG value);
LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand);
LONG InterlockedExchangeAdd(volatile LONG* p, LONG value);
void* InterlockedExchangePointer(void* volatile* p, void* value);

// a × b / c rounded half away from zero; -1 when c is 0 or the result does not fit.
INT MulDiv(INT nNumber, INT nNumerator, INT nDenominator);
#endif  // _WIN32
