/*
 * Builds a reference clock in 100 ns units from the millisecond system timer and signals callers'
 * events and semaphores when requested times arrive. Requests go into a schedule, and a worker
 * thread sleeps until the earliest one is due or the schedule's event wakes it. Private time,
 * advanced by the timer steps between calls, drives the schedule and may be shifted either way.
 * GetTime hands out a version of it that never runs backwards. The object's own lock guards both
 * times.
 */
#include "baseclasses/CBaseReferenceClock.h"
#include "baseclasses/Int128.h"
#include "baseclasses/SaturatingAdd.h"

#include <new>
#include <system_error>

CBaseReferenceClock::CBaseReferenceClock(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CAMSchedule* pSched)
    : CUnknown(pName, pUnk, phr), m_rtPrivateTime(0), m_dwPrevSystemTime(timeGetTime())
{
    // Seeds the clock from the timer: a reading of 5,000 ms gives 50,000,000 units.
    m_rtPrivateTime = static_cast<REFERENCE_TIME>(m_dwPrevSystemTime) * MILLISECONDS;
    auto fail = [phr](HRESULT hr) {
        if (phr)
            *phr = hr;
    };
    // With a caller's schedule no event or thread is created here, so its owner must drive it.
    if (pSched) {
        m_pSchedule = pSched;
        return;
    }
    m_hScheduleEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_hScheduleEvent) {
        fail(E_OUTOFMEMORY);
        return;
    }
    m_pSchedule = new (std::nothrow) CAMSchedule(m_hScheduleEvent);
    if (!m_pSchedule) {
        fail(E_OUTOFMEMORY);
        return;
    }
    m_bOwnSchedule = true;
    // The thread first waits for the schedule's event, so it calls no virtual
    // operation before an advise arrives, which is after construction.
    try {
        // An exception leaving the constructor would skip the destructor and leak the schedule and
        // event, so it becomes a failure code.
        m_thread = std::thread(&CBaseReferenceClock::AdviseThread, this);
    } catch (const std::system_error&) {
        fail(E_OUTOFMEMORY);
    }
}

CBaseReferenceClock::~CBaseReferenceClock()
{
    // The thread uses both the schedule and the event, so it must end before either is freed.
    StopAdviseThread();
    if (m_bOwnSchedule)
        delete m_pSchedule;
    if (m_hScheduleEvent)
        CloseHandle(m_hScheduleEvent);
}

HRESULT CBaseReferenceClock::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IReferenceClock)
        return GetInterface(static_cast<IReferenceClock*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

ULONG CBaseReferenceClock::NonDelegatingRelease()
{
    const LONG cRef = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (cRef == 0) {
        // As CUnknown: a reference taken and dropped during destruction must not
        // delete the object twice.
        m_cRef.store(1, std::memory_order_relaxed);
        // Joins while a derived part still exists; the destructor's second call then finds no
        // joinable thread.
        StopAdviseThread();
        delete this;
        return 0;
    }
    return static_cast<ULONG>(cRef);
}

void CBaseReferenceClock::StopAdviseThread()
{
    if (!m_thread.joinable())
        return;
    // Set before the wake-up: otherwise the thread could consume the auto-reset event, see no
    // abort and wait again, leaving join blocked.
    m_bAbort.store(true, std::memory_order_release);
    TriggerThread();
    m_thread.join();
}

void CBaseReferenceClock::TriggerThread()
{
    if (m_pSchedule && m_pSchedule->GetEvent())
        SetEvent(m_pSchedule->GetEvent());
}

void CBaseReferenceClock::AdviseThread()
{
    DWORD dwWait = INFINITE;
    for (;;) {
        WaitForSingleObject(m_hScheduleEvent, dwWait);
        if (m_bAbort.load(std::memory_order_acquire))
            return;
        const REFERENCE_TIME rtNow = GetPrivateTime();
        // What falls due within the next millisecond fires now: the wait below
        // cannot be shorter than that, and a shorter one would spin.
        const REFERENCE_TIME rtNext = m_pSchedule->Advise(SaturatingAdd(rtNow, MILLISECONDS));
        if (rtNext == MAX_TIME) {
            dwWait = INFINITE;
            continue;
        }
        // rtNext lies beyond rtNow + 1 ms unless the addition above saturated.
        const Int128 ms = (static_cast<Int128>(rtNext) - rtNow) / MILLISECONDS;
        // Whole milliseconds, rounded down: with rtNow 1,000,000 and rtNext 1,025,000 the wait is
        // 2 ms. At 1,020,000 the one-millisecond margin reaches 1,030,000, so the advise fires
        // then. The upper clamp avoids INFINITE, which would never time out.
        if (ms < 1)
            dwWait = 1;
        else if (ms >= INFINITE)
            dwWait = INFINITE - 1;
        else
            dwWait = static_cast<DWORD>(ms);
    }
}

REFERENCE_TIME CBaseReferenceClock::GetPrivateTime()
{
    CAutoLock lock(this);
    // Read under the lock, since a reading older than m_dwPrevSystemTime would count as a step of
    // nearly 2^32 ms. From 0xFFFFFFF0 to 0x10 the step is 32 ms. Calls must come less than 2^32 ms
    // (about 49.7 days) apart, or a whole wrap goes uncounted.
    const DWORD dwNow = timeGetTime();
    // The unsigned difference is the forward step even across the timer's wrap.
    m_rtPrivateTime += static_cast<REFERENCE_TIME>(static_cast<DWORD>(dwNow - m_dwPrevSystemTime)) * MILLISECONDS;
    m_dwPrevSystemTime = dwNow;
    return m_rtPrivateTime;
}

HRESULT CBaseReferenceClock::SetTimeDelta(const REFERENCE_TIME& TimeDelta)
{
    {
        CAutoLock lock(this);
        m_rtPrivateTime = SaturatingAdd(m_rtPrivateTime, TimeDelta);
    }
    // Advises may have fallen due.
    TriggerThread();
    return S_OK;
}

STDMETHODIMP CBaseReferenceClock::GetTime(REFERENCE_TIME* pTime)
{
    if (!pTime)
        return E_POINTER;
    CAutoLock lock(this);
    const REFERENCE_TIME rtNow = GetPrivateTime();
    HRESULT hr = S_FALSE;
    // After a delta of -200,000 the last time is repeated with S_FALSE until more than 20 ms have
    // passed.
    if (rtNow > m_rtLastGotTime) {
        m_rtLastGotTime = rtNow;
        hr = S_OK;
    }
    *pTime = m_rtLastGotTime;
    return hr;
}

STDMETHODIMP CBaseReferenceClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                        DWORD_PTR* pdwAdviseCookie)
{
    if (!pdwAdviseCookie)
        return E_POINTER;
    *pdwAdviseCookie = 0;
    REFERENCE_TIME target = 0;
    // MAX_TIME is refused because the thread reads it as nothing pending.
    if (__builtin_add_overflow(baseTime, streamTime, &target) || target <= 0 || target == MAX_TIME || !hEvent)
        return E_INVALIDARG;
    if (!m_pSchedule)
        return E_UNEXPECTED;
    const DWORD_PTR cookie = m_pSchedule->AddAdvisePacket(target, 0, reinterpret_cast<HANDLE>(hEvent), FALSE);
    if (!cookie)
        return E_OUTOFMEMORY;
    *pdwAdviseCookie = cookie;
    return S_OK;
}

STDMETHODIMP CBaseReferenceClock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                            HSEMAPHORE hSemaphore, DWORD_PTR* pdwAdviseCookie)
{
    if (!pdwAdviseCookie)
        return E_POINTER;
    *pdwAdviseCookie = 0;
    // Unlike AdviseTime, the start is already an absolute time, so no sum is checked.
    if (startTime <= 0 || startTime == MAX_TIME || periodTime <= 0 || !hSemaphore)
        return E_INVALIDARG;
    if (!m_pSchedule)
        return E_UNEXPECTED;
    const DWORD_PTR cookie = m_pSchedule->AddAdvisePacket(startTime, periodTime, reinterpret_cast<HANDLE>(hSemaphore), TRUE);
    if (!cookie)
        return E_OUTOFMEMORY;
    *pdwAdviseCookie = cookie;
    return S_OK;
}

STDMETHODIMP CBaseReferenceClock::Unadvise(DWORD_PTR dwAdviseCookie)
{
    if (!m_pSchedule)
        return S_FALSE;
    return m_pSchedule->Unadvise(dwAdviseCookie);
}
