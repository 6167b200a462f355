// CMediaSample: a media sample over memory it does not own, lent out by the
// allocator that owns it and handed back to that allocator when its last
// reference goes.
#pragma once

#include <atomic>

#include "winapi/Interfaces.h"
#include "winapi/WinTypes.h"

class CBaseAllocator;

class CMediaSample : public IMediaSample {
public:
    // pBuffer and length describe the memory the sample points at (null and 0
    // when it is set later with SetPointer). A negative length sets *phr to
    // VFW_E_BUFFER_OVERFLOW. The reference count starts at 0.
    CMediaSample(LPCWSTR pName, CBaseAllocator* pAllocator, HRESULT* phr, LPBYTE pBuffer = nullptr,
                 LONG length = 0);
    virtual ~CMediaSample();
    CMediaSample(const CMediaSample&) = delete;
    CMediaSample& operator=(const CMediaSample&) = delete;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    // At 0 the per-use state (marks, times, media type) is cleared and the sample
    // goes back through m_pAllocator->ReleaseBuffer(this); it is not deleted. The
    // sample may be gone when this returns: nothing touches it after ReleaseBuffer.
    STDMETHODIMP_(ULONG) Release() override;

    // IMediaSample
    STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
    STDMETHODIMP_(LONG) GetSize() override;
    // S_OK with both times; VFW_S_NO_STOP_TIME with a start only (stop reported
    // as start + 1); VFW_E_SAMPLE_TIME_NOT_SET without times.
    STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    // A null start clears the times; a null stop sets a start only.
    STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP IsSyncPoint() override;
    STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
    STDMETHODIMP IsPreroll() override;
    STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
    STDMETHODIMP_(LONG) GetActualDataLength() override;
    // VFW_E_BUFFER_OVERFLOW for a length below 0 or beyond GetSize().
    STDMETHODIMP SetActualDataLength(LONG length) override;
    // S_FALSE and a null type when the type did not change; otherwise a copy the
    // caller frees with DeleteMediaType.
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    // Keeps its own copy; null clears the type change.
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
    STDMETHODIMP IsDiscontinuity() override;
    STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
    // VFW_E_MEDIA_TIME_NOT_SET without media times.
    STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    // A null start clears the media times; a start needs a stop (E_POINTER).
    STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;

    // Points the sample at other memory; size and actual length both become
    // cBytes. VFW_E_BUFFER_OVERFLOW for a negative cBytes.
    HRESULT SetPointer(BYTE* ptr, LONG cBytes);

    CBaseAllocator* GetAllocator() const { return m_pAllocator; }
    // GetPointer and GetSize without the interface call, for the owning allocator.
    BYTE* Buffer() const { return m_pBuffer; }
    LONG BufferSize() const { return m_cbBuffer; }

    // Chaining in the owning allocator's free list; touched only by the allocator
    // (under its lock, or by the hand-over rules of a lock-free list) while the
    // sample is on that list or being put on it.
    CMediaSample* m_pNext = nullptr;
    // Interlocked reference count. An allocator sets it to 1 when it hands a free
    // sample out (pSample->m_cRef = 1); nothing else writes it directly.
    std::atomic<LONG> m_cRef{0};

protected:
    enum : DWORD {
        Sample_SyncPoint = 0x01,
        Sample_Preroll = 0x02,
        Sample_Discontinuity = 0x04,
        Sample_TypeChanged = 0x08,
        Sample_TimeValid = 0x10,
        Sample_MediaTimeValid = 0x20,
        Sample_TimeDiscontinuity = 0x40,
        Sample_StopValid = 0x100,
        Sample_ValidFlags = 0x1FF,
    };

    LPCWSTR m_pName;
    DWORD m_dwFlags = 0;
    DWORD m_dwTypeSpecificFlags = 0;
    LPBYTE m_pBuffer;
    LONG m_lActual;
    LONG m_cbBuffer;
    CBaseAllocator* m_pAllocator;
    REFERENCE_TIME m_Start = 0;
    REFERENCE_TIME m_End = 0;
    LONGLONG m_MediaStart = 0;
    LONGLONG m_MediaEnd = 0;
    AM_MEDIA_TYPE* m_pMediaType = nullptr;  // owned copy, present with Sample_TypeChanged
};
