/*
 * Implements a reusable sample: a pointer to a buffer plus flags, times and an optional media type
 * describing its content. The bits in m_dwFlags decide which of the stored values count, so
 * clearing a bit is enough to drop a time. Setters write the value and its bit together, and
 * getters test the bit first. When the last reference goes, Release wipes the flags and the media
 * type and passes the sample back to its allocator for another use. No lock is taken here; the
 * reference count is the one atomic member.
 */
#include "baseclasses/CMediaSample.h"

#include "baseclasses/CBaseAllocator.h"
#include "baseclasses/MediaType.h"

CMediaSample::CMediaSample(LPCWSTR pName, CBaseAllocator* pAllocator, HRESULT* phr, LPBYTE pBuffer,
                           LONG length)
    : m_pName(pName),
      m_pBuffer(pBuffer),
      m_lActual(length),
      m_cbBuffer(length),
      m_pAllocator(pAllocator)
{
    // A negative length is stored as 0, so the object stays consistent even though *phr reports
    // the failure.
    if (length < 0) {
        m_lActual = 0;
        m_cbBuffer = 0;
        if (phr)
            *phr = VFW_E_BUFFER_OVERFLOW;
    }
}

CMediaSample::~CMediaSample()
{
    // Covers a sample destroyed while it still holds a type, without a final Release having
    // cleared it.
    if (m_pMediaType)
        DeleteMediaType(m_pMediaType);
}

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMediaSample || riid == IID_IUnknown)
        return GetInterface(static_cast<IMediaSample*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef()
{
    // Relaxed is enough: a caller adding a reference already has access to the sample, and the
    // increment publishes no data.
    return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

STDMETHODIMP_(ULONG) CMediaSample::Release()
{
    // acq_rel: whatever the last holder wrote happens before the allocator
    // reuses the sample.
    const LONG lRef = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (lRef == 0) {
        // The clearing has to come before ReleaseBuffer, because after that call the sample may
        // already be in another user's hands. The buffer pointer, size and actual length are kept
        // as they are.
        if (m_pMediaType) {
            DeleteMediaType(m_pMediaType);
            m_pMediaType = nullptr;
        }
        m_dwFlags = 0;
        m_dwTypeSpecificFlags = 0;
        if (m_pAllocator)
            m_pAllocator->ReleaseBuffer(this);  // may destroy this sample
    }
    // Returns the local count, since the member may no longer exist.
    return static_cast<ULONG>(lRef);
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer)
{
    if (!ppBuffer)
        return E_POINTER;
    *ppBuffer = m_pBuffer;
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd)
{
    if (!pTimeStart || !pTimeEnd)
        return E_POINTER;
    if (!(m_dwFlags & Sample_TimeValid))
        return VFW_E_SAMPLE_TIME_NOT_SET;
    *pTimeStart = m_Start;
    // A start of 1,000 without a stop is reported as 1,000 to 1,001. The made-up stop is not
    // stored, and a start of MAX_TIME is returned as its own stop because adding 1 would overflow.
    if (!(m_dwFlags & Sample_StopValid)) {
        *pTimeEnd = m_Start == MAX_TIME ? m_Start : m_Start + 1;
        return VFW_S_NO_STOP_TIME;
    }
    *pTimeEnd = m_End;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd)
{
    // With no start, a stop passed alongside is ignored.
    if (!pTimeStart) {
        m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
        return S_OK;
    }
    m_Start = *pTimeStart;
    m_dwFlags |= Sample_TimeValid;
    if (pTimeEnd) {
        m_End = *pTimeEnd;
        m_dwFlags |= Sample_StopValid;
    } else {
        // Drops the stop of an earlier call; otherwise GetTime would pair the new start with the
        // old m_End.
        m_dwFlags &= ~Sample_StopValid;
    }
    return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL bIsSyncPoint)
{
    if (bIsSyncPoint)
        m_dwFlags |= Sample_SyncPoint;
    else
        m_dwFlags &= ~Sample_SyncPoint;
    return S_OK;
}

STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetPreroll(BOOL bIsPreroll)
{
    if (bIsPreroll)
        m_dwFlags |= Sample_Preroll;
    else
        m_dwFlags &= ~Sample_Preroll;
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(LONG length)
{
    // Both ends are allowed: a 4,096-byte buffer takes lengths from 0 to 4,096. A refused length
    // leaves the old one in place.
    if (length < 0 || length > m_cbBuffer)
        return VFW_E_BUFFER_OVERFLOW;
    m_lActual = length;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType)
{
    if (!ppMediaType)
        return E_POINTER;
    *ppMediaType = nullptr;
    if (!(m_dwFlags & Sample_TypeChanged) || !m_pMediaType)
        return S_FALSE;
    *ppMediaType = CreateMediaType(m_pMediaType);
    // The caller gets a separate copy because the sample frees its own on the last Release or the
    // next SetMediaType.
    return *ppMediaType ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType)
{
    // The old type goes first, so if the new copy cannot be made the sample ends up with no type
    // change at all, not with the previous one.
    if (m_pMediaType) {
        DeleteMediaType(m_pMediaType);
        m_pMediaType = nullptr;
    }
    m_dwFlags &= ~Sample_TypeChanged;
    if (!pMediaType)
        return S_OK;
    m_pMediaType = CreateMediaType(pMediaType);
    if (!m_pMediaType)
        return E_OUTOFMEMORY;
    // Set only once the copy exists, so the bit and m_pMediaType agree.
    m_dwFlags |= Sample_TypeChanged;
    return S_OK;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL bDiscontinuity)
{
    if (bDiscontinuity)
        m_dwFlags |= Sample_Discontinuity;
    else
        m_dwFlags &= ~Sample_Discontinuity;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd)
{
    if (!pTimeStart || !pTimeEnd)
        return E_POINTER;
    if (!(m_dwFlags & Sample_MediaTimeValid))
        return VFW_E_MEDIA_TIME_NOT_SET;
    *pTimeStart = m_MediaStart;
    *pTimeEnd = m_MediaEnd;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd)
{
    if (!pTimeStart) {
        m_dwFlags &= ~Sample_MediaTimeValid;
        return S_OK;
    }
    // Unlike SetTime, a start alone is refused, and the media times set before remain valid.
    if (!pTimeEnd)
        return E_POINTER;
    m_MediaStart = *pTimeStart;
    m_MediaEnd = *pTimeEnd;
    m_dwFlags |= Sample_MediaTimeValid;
    return S_OK;
}

HRESULT CMediaSample::SetPointer(BYTE* ptr, LONG cBytes)
{
    if (cBytes < 0)
        return VFW_E_BUFFER_OVERFLOW;
    // The memory pointed at before is not freed here; it remains the business of whoever owns it.
    m_pBuffer = ptr;
    m_cbBuffer = cBytes;
    m_lActual = cBytes;
    return S_OK;
}
