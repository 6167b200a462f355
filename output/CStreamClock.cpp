#include "output/CStreamClock.h"

#include "filter/CBaseSplitterFilter.h"
#include "output/UpstreamRate.h"
#include "platform/Win32.h"

namespace {

constexpr REFERENCE_TIME kUnitsPerMs = UNITS / 1000;

// a + b, held at the ends of the range instead of overflowing.
REFERENCE_TIME SaturatingAdd(REFERENCE_TIME a, REFERENCE_TIME b)
{
    REFERENCE_TIME sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? MAX_TIME : -MAX_TIME - 1;
    return sum;
}

}  // namespace

CStreamClock::CStreamClock(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CBaseSplitterFilter* pFilter)
    : CBaseReferenceClock(pName, pUnk, phr, nullptr),
      m_rtClockTime(0),
      m_dwLastTick(timeGetTime()),
      m_pOwnerFilter(pFilter)
{
    m_rtClockTime = static_cast<REFERENCE_TIME>(m_dwLastTick) * kUnitsPerMs;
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
        REFERENCE_TIME rtStep = static_cast<REFERENCE_TIME>(lStepMs) * kUnitsPerMs;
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

HRESULT CStreamClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                 DWORD_PTR* pdwAdviseCookie)
{
    if (!pdwAdviseCookie)
        return E_POINTER;
    *pdwAdviseCookie = 0;
    REFERENCE_TIME rtTarget = 0;
    if (__builtin_add_overflow(baseTime, streamTime, &rtTarget) || rtTarget <= 0 || rtTarget == MAX_TIME)
        return E_INVALIDARG;
    // A null event could never be set.
    if (!hEvent)
        return E_INVALIDARG;
    CAMSchedule* pSchedule = GetSchedule();
    if (!pSchedule)
        return E_UNEXPECTED;
    const DWORD_PTR dwCookie = pSchedule->AddAdvisePacket(rtTarget, 0, hEvent, FALSE);
    if (!dwCookie)
        return E_OUTOFMEMORY;
    *pdwAdviseCookie = dwCookie;
    return S_OK;
}
