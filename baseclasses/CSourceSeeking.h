// CSourceSeeking: IMediaSeeking for a source or splitter pin that stores the
// requested start, stop and rate and tells the subclass through ChangeStart,
// ChangeStop and ChangeRate. The only time format is TIME_FORMAT_MEDIA_TIME.
#pragma once

#include "baseclasses/ComBase.h"
#include "winapi/Interfaces.h"
#include "baseclasses/Sync.h"

class CSourceSeeking : public IMediaSeeking, public CUnknown {
public:
    DECLARE_IUNKNOWN
    // Answers IMediaSeeking with this object; everything else goes to CUnknown.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMediaSeeking
    STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
    // Writes back the requested capabilities that are supported: S_OK when all
    // are, S_FALSE when some are, E_FAIL when none is.
    STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
    STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
    STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
    STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
    STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
    // The position is known downstream, not here: E_NOTIMPL.
    STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                              const GUID* pSourceFormat) override;
    // Stores the new start (absolute or relative) and stop (absolute, relative,
    // or incremental: from the new start) under m_pLock, then, outside it, calls
    // ChangeStop when the stop flags position and ChangeStart when the start
    // flags do, and returns the result of the last one called (S_OK when none).
    // AM_SEEKING_ReturnTime writes the stored value back.
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) override;
    // Either pointer may be null.
    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    // Stores the rate (0.0 is refused with E_INVALIDARG), then ChangeRate.
    STDMETHODIMP SetRate(double dRate) override;
    STDMETHODIMP GetRate(double* pdRate) override;
    STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

protected:
    // pLock guards the stored values; it is usually the filter's lock. A null
    // pLock makes the object use a lock of its own.
    CSourceSeeking(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CCritSec* pLock);

    // Called without m_pLock after the new values were stored.
    virtual HRESULT ChangeStart() = 0;
    virtual HRESULT ChangeStop() = 0;
    virtual HRESULT ChangeRate() = 0;

    REFERENCE_TIME m_rtDuration;
    REFERENCE_TIME m_rtStart;
    REFERENCE_TIME m_rtStop;
    double m_dRateSeeking;
    DWORD m_dwSeekingCaps;
    CCritSec* m_pLock;

private:
    CCritSec m_OwnLock;
};
