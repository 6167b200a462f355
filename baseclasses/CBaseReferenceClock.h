// CBaseReferenceClock: IReferenceClock over a private time that a subclass may
// replace (GetPrivateTime), with one-shot and periodic advises fired by an
// advise thread of the clock's own against that private time.
//
// The clock object is its own lock (it derives from CCritSec): GetTime holds it
// while it reads the private time, and a subclass's GetPrivateTime takes it
// around its own state (CAutoLock lock(this)). The schedule has a lock of its
// own, which is never held while the clock's lock is taken.
#pragma once

#include <atomic>
#include <thread>

#include "baseclasses/CAMSchedule.h"
#include "baseclasses/ComBase.h"
#include "winapi/Interfaces.h"
#include "baseclasses/Sync.h"

class CBaseReferenceClock : public CUnknown, public IReferenceClock, public CCritSec {
public:
    // pSched null: the clock makes its own schedule and advise thread. A given
    // schedule is used as it is (whoever gave it drives it; it is not owned).
    // Failures are written to *phr; a success leaves it untouched.
    CBaseReferenceClock(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CAMSchedule* pSched = nullptr);
    // Ends the advise thread. Destroy clocks through Release: it ends the thread
    // while the subclass is still whole, since the thread calls GetPrivateTime.
    ~CBaseReferenceClock() override;

    DECLARE_IUNKNOWN
    // Answers IReferenceClock with this object; everything else goes to CUnknown.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    // The CUnknown count; the advise thread ends before the object is deleted.
    ULONG NonDelegatingRelease() override;

    // IReferenceClock
    // The private time, never below a time returned before: S_FALSE (with the
    // last time) when it has not advanced since the last call.
    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
    // A one-shot advise at baseTime + streamTime. *pdwAdviseCookie is 0 unless
    // the result is S_OK. E_INVALIDARG for a total that is not positive, is
    // MAX_TIME or overflows, or for a null event; E_OUTOFMEMORY when the request
    // cannot be stored.
    STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                       DWORD_PTR* pdwAdviseCookie) override;
    // The semaphore is released at startTime and every periodTime after it.
    // E_INVALIDARG for a start that is not positive or is MAX_TIME, a period
    // that is not positive, or a null semaphore.
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                           DWORD_PTR* pdwAdviseCookie) override;
    // S_OK when the advise was removed, S_FALSE for an unknown cookie.
    STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override;

    // The clock's own time in 100 ns units: the millisecond timer's readings
    // (timeGetTime) summed up from construction, so the timer's wrap-around is
    // absorbed. A subclass replaces it; it may be called on any thread.
    virtual REFERENCE_TIME GetPrivateTime();

    // Moves the default private time by a delta (units of 100 ns).
    HRESULT SetTimeDelta(const REFERENCE_TIME& TimeDelta);

    CAMSchedule* GetSchedule() const { return m_pSchedule; }
    // Wakes the advise thread so that it reads the private time again.
    void TriggerThread();

private:
    void AdviseThread();
    void StopAdviseThread();

    REFERENCE_TIME m_rtPrivateTime;  // under the clock's lock
    DWORD m_dwPrevSystemTime;        // under the clock's lock
    REFERENCE_TIME m_rtLastGotTime = 0;  // under the clock's lock
    HANDLE m_hScheduleEvent = nullptr;   // owned when the schedule is
    CAMSchedule* m_pSchedule = nullptr;
    bool m_bOwnSchedule = false;
    std::atomic<bool> m_bAbort{false};
    std::thread m_thread;
};
