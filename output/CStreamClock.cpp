/*
 * Keeps a running time in 100 ns units by adding, on each call, the timer's step since the last
 * one. The time and its tick change together under the clock's lock. DetachFilter takes that lock
 * too, so it waits for a call that is still using the filter.
 */
#include "output/CStreamClock.h"

#include "baseclasses/SaturatingAdd.h"
#include "filter/CBaseSplitterFilter.h"
#include "output/UpstreamRate.h"
#include "winapi/Win32.h"

CStreamClock::CStreamClock(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CBaseSplitterFilter* pFilter)
    : CBaseReferenceClock(pName, pUnk, phr, nullptr),
      m_rtClockTime(0),
      m_dwLastTick(timeGetTime()),
      m_pOwnerFilter(pFilter)
{
    m_rtClockTime = static_cast<REFERENCE_TIME>(m_dwLastTick) * MILLISECONDS;
}

DWORD CStreamClock::ReadTimer()
{
    return timeGetTime();
}

REFERENCE_TIME CStreamClock::GetPrivateTime()
{
    CAutoLock lock(this);
    const DWORD dwNow = ReadTimer();
    if (dwNow != m_dwLastTick) {
        // The difference modulo 2^32 as a signed count: a wrap of the timer is a
        // small step forward.
        const LONG lStepMs = static_cast<LONG>(dwNow - m_dwLastTick);
        // From tick 0xFFFFFFF0 to 0x00000010 the step is 32 ms, 320,000 units; a rate of 1.5 makes
        // it 480,000.
        REFERENCE_TIME rtStep = static_cast<REFERENCE_TIME>(lStepMs) * MILLISECONDS;
        if (m_pOwnerFilter && m_pOwnerFilter->IsPushSource())
            rtStep = ScaleByClockRate(rtStep, m_pOwnerFilter->GetUpstreamRate());
        m_rtClockTime = SaturatingAdd(m_rtClockTime, rtStep);
        m_dwLastTick = dwNow;
    }
    return m_rtClockTime;
}

void CStreamClock::DetachFilter()
{
    CAutoLock lock(this);
    m_pOwnerFilter = nullptr;
}
