// CBaseAllocator: the pool logic every allocator here shares (properties,
// commit and decommit, a free list of samples, waiting for a free sample), and
// CSampleList, its free list. Subclasses create the samples in Alloc and destroy
// them in Free.
#pragma once

#include "baseclasses/CMediaSample.h"
#include "baseclasses/ComBase.h"
#include "winapi/Interfaces.h"
#include "baseclasses/Sync.h"
#include "winapi/WinTypes.h"

// Singly linked list of samples through CMediaSample::m_pNext. Not locked: the
// allocator that holds it guards it with its lock.
class CSampleList {
public:
    CSampleList() = default;
    CSampleList(const CSampleList&) = delete;
    CSampleList& operator=(const CSampleList&) = delete;

    CMediaSample* Head() const { return m_List; }
    CMediaSample* Next(CMediaSample* pSample) const { return pSample->m_pNext; }
    int GetCount() const { return m_nOnList; }
    // Adds at the head.
    void Add(CMediaSample* pSample);
    // Null when the list is empty.
    CMediaSample* RemoveHead();
    // Removes a sample that is on the list; a sample not on it is left alone.
    // Whether it was on the list.
    bool Remove(CMediaSample* pSample);

private:
    CMediaSample* m_List = nullptr;
    int m_nOnList = 0;
};

// The allocator is itself its lock, as on the platform (CAutoLock lck(this));
// m_cs names the same lock. Lock order: the allocator lock is taken last; no call
// out of the allocator (sample release callback, Release) happens under it.
class CBaseAllocator : public CUnknown, public IMemAllocatorCallbackTemp, public CCritSec {
public:
    using CSampleList = ::CSampleList;

    // bEvent: create the semaphore that GetBuffer waits on (without it GetBuffer
    // cannot wait and fails with VFW_E_TIMEOUT when no sample is free).
    // fEnableReleaseCallback: answer IMemAllocatorCallbackTemp and call its notify
    // object on every ReleaseBuffer. A failure is stored in *phr.
    CBaseAllocator(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL bEvent = TRUE,
                   BOOL fEnableReleaseCallback = FALSE);
    ~CBaseAllocator() override;

    DECLARE_IUNKNOWN

    // IMemAllocator, and IMemAllocatorCallbackTemp when the release callback is on.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMemAllocator
    // VFW_E_ALREADY_COMMITTED while committed, VFW_E_BUFFERS_OUTSTANDING while
    // samples are out, VFW_E_BADALIGN for an alignment that is 0 or not a power of
    // two, E_INVALIDARG for a negative prefix or a size that does not fit. The
    // buffer size is rounded up so that prefix + size is a multiple of the
    // alignment; pActual receives the values stored.
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    // Calls Alloc unless a decommit is still in progress (that one is cancelled
    // and the samples are kept). While committed the allocator holds a reference
    // on itself, given back when Free has run.
    STDMETHODIMP Commit() override;
    // Refuses further GetBuffer calls, wakes the waiters, and calls Free now or,
    // when samples are out, when the last one comes back.
    STDMETHODIMP Decommit() override;
    // A free sample with reference count 1. Waits for one unless AM_GBF_NOWAIT
    // (then VFW_E_TIMEOUT); VFW_E_NOT_COMMITTED when not committed, also when a
    // decommit happens while waiting. Times and other flags are ignored.
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                      DWORD dwFlags) override;
    // Called by a sample whose count reached 0: back to the free list, waiters
    // woken, a pending decommit completed, the release callback called.
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

    // IMemAllocatorCallbackTemp
    STDMETHODIMP SetNotify(IMemAllocatorNotifyCallbackTemp* pNotify) override;
    // Samples that could be handed out now: not yet created plus on the free list.
    STDMETHODIMP GetFreeCount(LONG* plBuffersFree) override;

    // Wakes every current waiter; called under the allocator lock.
    void NotifySample();
    // Counts the caller as one more waiter; under the allocator lock, before it
    // releases the lock and waits on m_hSem.
    void SetWaiting() { m_lWaiting++; }

protected:
    // Destroys the samples (or keeps them, as CMemAllocator does); under the lock.
    virtual void Free() = 0;
    // Creates the samples on Commit, under the lock. The base checks the sizes:
    // VFW_E_SIZENOTSET without count, size or alignment; S_FALSE when nothing
    // changed since the last Alloc; S_OK when the samples must be (re)created.
    virtual HRESULT Alloc();

    CCritSec& m_cs = *this;  // the allocator lock

    CSampleList m_lFree;             // free samples
    HANDLE m_hSem = nullptr;         // released once per waiter by NotifySample
    LONG m_lWaiting = 0;             // GetBuffer callers waiting on m_hSem
    LONG m_lCount = 0;               // number of buffers
    LONG m_lAllocated = 0;           // samples created (on the free list or out)
    LONG m_lSize = 0;                // bytes per buffer, after the prefix
    LONG m_lAlignment = 0;
    LONG m_lPrefix = 0;
    BOOL m_bChanged = FALSE;         // properties changed since the last Alloc
    BOOL m_bCommitted = FALSE;
    BOOL m_bDecommitInProgress = FALSE;  // decommitted with samples still out
    IMemAllocatorNotifyCallbackTemp* m_pNotify = nullptr;  // counted reference
    BOOL m_fEnableReleaseCallback;
};
