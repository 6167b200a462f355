// CStreamClock: the splitter's reference clock. Its private time advances with
// the millisecond timer, and while the filter's push-source flag is set every
// step is scaled by the rate the upstream filter reports (its property 8), so
// that the clock follows the pace of the source rather than the local timer.
// The time moves only when it is asked for: each call integrates the time since
// the previous one at the rate read then. Advises are the base class's, fired by
// its advise thread against this private time.
//
// Lock: the clock's own (CBaseReferenceClock is its lock). The rate is asked
// while it is held; the clock takes no other lock of this system.
#pragma once

#include "baseclasses/CBaseReferenceClock.h"

class CBaseSplitterFilter;

class CStreamClock : public CBaseReferenceClock {
public:
    // pName "CSystemClock"; pUnk the filter's outer object (or null); pFilter
    // the owner whose push-source flag and upstream rate the clock follows (not
    // counted). Failures are written to *phr.
    CStreamClock(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CBaseSplitterFilter* pFilter);

    // CBaseReferenceClock
    // Unchanged within one millisecond (and then no rate is asked). Otherwise it
    // advances by the timer's step, taken modulo 2^32 as a signed 32-bit count
    // (a wrap of the timer is a small step forward), × 10,000 and, with the
    // push-source flag set, × the upstream rate. A rate that is negative, not a
    // number, infinite or too large for the step to be a 64-bit count is not
    // used: the step then runs at the timer's pace.
    REFERENCE_TIME GetPrivateTime() override;

    // The owning filter is going away: from now on the clock runs at the
    // timer's pace and never reaches the filter. A clock that the graph still
    // holds must not call into a destroyed filter.
    void DetachFilter();

protected:
    // The millisecond timer (timeGetTime).
    virtual DWORD ReadTimer();

    // Under the clock's lock.
    REFERENCE_TIME m_rtClockTime;  // the private time, 100 ns units
    DWORD m_dwLastTick;            // timer reading of the last update, ms
    CBaseSplitterFilter* m_pOwnerFilter;  // not counted; null once detached
};
