/*
 * Implements the IMediaSeeking side of a source that seeks in media time only. Start, stop,
 * duration and rate are kept under one lock, which the getters take to read and SetPositions and
 * SetRate take to write. A setter first checks its arguments, then stores the new values under the
 * lock, and after letting go of it calls ChangeStart, ChangeStop or ChangeRate, so those hooks
 * find the new state in place. Methods that deal only in formats, capabilities or preroll take no
 * lock.
 */
#include "baseclasses/CSourceSeeking.h"

#include "baseclasses/SaturatingAdd.h"

namespace {

// Initial duration and stop position. Two of these still add up without overflowing a signed
// 64-bit value.
constexpr REFERENCE_TIME kUnknownEnd = 0x3FFFFFFFFFFFFFFFLL;

// Dereferences its argument, so each caller rules out null first.
bool IsMediaTime(const GUID* pFormat) { return *pFormat == TIME_FORMAT_MEDIA_TIME; }

}  // namespace

// Without a lock from the caller the object uses its own. A lock passed in is kept by pointer and
// must outlive this object. The capabilities leave out reading the current position, in step with
// GetCurrentPosition.
CSourceSeeking::CSourceSeeking(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CCritSec* pLock)
    : CUnknown(pName, pUnk, phr),
      m_rtDuration(kUnknownEnd),
      m_rtStart(0),
      m_rtStop(kUnknownEnd),
      m_dRateSeeking(1.0),
      m_dwSeekingCaps(AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                      AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration),
      m_pLock(pLock ? pLock : &m_OwnLock)
{
}

HRESULT CSourceSeeking::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMediaSeeking)
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSourceSeeking::GetCapabilities(DWORD* pCapabilities)
{
    if (!pCapabilities)
        return E_POINTER;
    *pCapabilities = m_dwSeekingCaps;
    return S_OK;
}

STDMETHODIMP CSourceSeeking::CheckCapabilities(DWORD* pCapabilities)
{
    if (!pCapabilities)
        return E_POINTER;
    const DWORD requested = *pCapabilities;
    // The caller gets back the subset that is supported. With the constructor's capabilities,
    // asking for CanSeekAbsolute and CanGetCurrentPos leaves CanSeekAbsolute and gives S_FALSE;
    // CanGetCurrentPos alone leaves 0 and gives E_FAIL. An empty request equals its subset and
    // gives S_OK.
    const DWORD supported = requested & m_dwSeekingCaps;
    *pCapabilities = supported;
    if (supported == requested)
        return S_OK;
    return supported ? S_FALSE : E_FAIL;
}

STDMETHODIMP CSourceSeeking::IsFormatSupported(const GUID* pFormat)
{
    if (!pFormat)
        return E_POINTER;
    return IsMediaTime(pFormat) ? S_OK : S_FALSE;
}

STDMETHODIMP CSourceSeeking::QueryPreferredFormat(GUID* pFormat)
{
    if (!pFormat)
        return E_POINTER;
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

STDMETHODIMP CSourceSeeking::GetTimeFormat(GUID* pFormat)
{
    if (!pFormat)
        return E_POINTER;
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

STDMETHODIMP CSourceSeeking::IsUsingTimeFormat(const GUID* pFormat)
{
    if (!pFormat)
        return E_POINTER;
    return IsMediaTime(pFormat) ? S_OK : S_FALSE;
}

STDMETHODIMP CSourceSeeking::SetTimeFormat(const GUID* pFormat)
{
    if (!pFormat)
        return E_POINTER;
    // Nothing is stored, since media time is the one format accepted.
    return IsMediaTime(pFormat) ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CSourceSeeking::GetDuration(LONGLONG* pDuration)
{
    if (!pDuration)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    *pDuration = m_rtDuration;
    return S_OK;
}

STDMETHODIMP CSourceSeeking::GetStopPosition(LONGLONG* pStop)
{
    if (!pStop)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    *pStop = m_rtStop;
    return S_OK;
}

STDMETHODIMP CSourceSeeking::GetCurrentPosition(LONGLONG* pCurrent)
{
    if (!pCurrent)
        return E_POINTER;
    return E_NOTIMPL;
}

STDMETHODIMP CSourceSeeking::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                          const GUID* pSourceFormat)
{
    if (!pTarget)
        return E_POINTER;
    // A null format stands for the format in use, which is always media time.
    const bool bTargetOk = !pTargetFormat || IsMediaTime(pTargetFormat);
    const bool bSourceOk = !pSourceFormat || IsMediaTime(pSourceFormat);
    // With media time on both sides the conversion is a plain copy; on failure the target is left
    // untouched.
    if (!bTargetOk || !bSourceOk)
        return E_INVALIDARG;
    *pTarget = Source;
    return S_OK;
}

STDMETHODIMP CSourceSeeking::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags)
{
    // The mask strips modifiers such as ReturnTime, which would otherwise spoil the comparisons
    // below.
    const DWORD startBits = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD stopBits = dwStopFlags & AM_SEEKING_PositioningBitsMask;
    if (startBits != AM_SEEKING_NoPositioning && !pCurrent)
        return E_POINTER;
    if (stopBits != AM_SEEKING_NoPositioning && !pStop)
        return E_POINTER;
    // A start cannot be incremental: there is nothing it would be counted from.
    if (startBits == AM_SEEKING_IncrementalPositioning)
        return E_INVALIDARG;

    {
        // The start is updated before the stop because an incremental stop counts from the new
        // start. With start 10 and stop 100, an absolute start of 50 and an incremental stop of 20
        // give 70, while a relative stop of 20 gives 120.
        CAutoLock lock(m_pLock);
        if (startBits == AM_SEEKING_AbsolutePositioning)
            m_rtStart = *pCurrent;
        else if (startBits == AM_SEEKING_RelativePositioning)
            m_rtStart = SaturatingAdd(m_rtStart, *pCurrent);

        if (stopBits == AM_SEEKING_AbsolutePositioning)
            m_rtStop = *pStop;
        else if (stopBits == AM_SEEKING_RelativePositioning)
            m_rtStop = SaturatingAdd(m_rtStop, *pStop);
        else if (stopBits == AM_SEEKING_IncrementalPositioning)
            m_rtStop = SaturatingAdd(m_rtStart, *pStop);

        // Runs even when no positioning was asked for, where a null pointer gets past the checks
        // above, hence the second test.
        if ((dwCurrentFlags & AM_SEEKING_ReturnTime) && pCurrent)
            *pCurrent = m_rtStart;
        if ((dwStopFlags & AM_SEEKING_ReturnTime) && pStop)
            *pStop = m_rtStop;
    }

    HRESULT hr = S_OK;
    // Both positions are stored by now, so either hook sees the new pair.
    if (stopBits != AM_SEEKING_NoPositioning)
        hr = ChangeStop();
    if (startBits != AM_SEEKING_NoPositioning)
        hr = ChangeStart();
    return hr;
}

STDMETHODIMP CSourceSeeking::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop)
{
    CAutoLock lock(m_pLock);
    // Either pointer may be null when the caller wants just one value.
    if (pCurrent)
        *pCurrent = m_rtStart;
    if (pStop)
        *pStop = m_rtStop;
    return S_OK;
}

STDMETHODIMP CSourceSeeking::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest)
{
    CAutoLock lock(m_pLock);
    if (pEarliest)
        *pEarliest = 0;
    if (pLatest)
        *pLatest = m_rtDuration;
    return S_OK;
}

STDMETHODIMP CSourceSeeking::SetRate(double dRate)
{
    // A rate of zero would stop time; IMediaSeeking refuses it.
    if (dRate == 0.0)
        return E_INVALIDARG;
    {
        CAutoLock lock(m_pLock);
        m_dRateSeeking = dRate;
    }
    return ChangeRate();
}

STDMETHODIMP CSourceSeeking::GetRate(double* pdRate)
{
    if (!pdRate)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    *pdRate = m_dRateSeeking;
    return S_OK;
}

STDMETHODIMP CSourceSeeking::GetPreroll(LONGLONG* pllPreroll)
{
    if (!pllPreroll)
        return E_POINTER;
    *pllPreroll = 0;
    return S_OK;
}
