/*
 * Lends samples from a free list and takes them back, with one lock guarding the list, the
 * properties and the commit flags. SetProperties stores the sizes, Commit has the subclass's Alloc
 * create samples from them, GetBuffer pops one, and ReleaseBuffer pushes it back and wakes the
 * waiters. A Commit that ran Alloc with success takes one reference on the allocator; whichever of
 * Decommit or ReleaseBuffer later runs Free gives it back once the lock is dropped.
 */
#include "baseclasses/CBaseAllocator.h"

#include "winapi/Win32.h"

void CSampleList::Add(CMediaSample* pSample)
{
    // Samples enter and leave at the head, so the one returned last is handed out first.
    pSample->m_pNext = m_List;
    m_List = pSample;
    ++m_nOnList;
}

CMediaSample* CSampleList::RemoveHead()
{
    CMediaSample* pSample = m_List;
    if (pSample) {
        m_List = pSample->m_pNext;
        pSample->m_pNext = nullptr;
        --m_nOnList;
    }
    return pSample;
}

bool CSampleList::Remove(CMediaSample* pSample)
{
    // pp points at the link that leads to the current sample, at first m_List itself, so the head
    // needs no special case. Removing B from A, B, C writes C into A's m_pNext.
    for (CMediaSample** pp = &m_List; *pp; pp = &(*pp)->m_pNext) {
        if (*pp == pSample) {
            *pp = pSample->m_pNext;
            pSample->m_pNext = nullptr;
            --m_nOnList;
            return true;
        }
    }
    return false;
}

CBaseAllocator::CBaseAllocator(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL bEvent,
                               BOOL fEnableReleaseCallback)
    : CUnknown(pName, pUnk), m_fEnableReleaseCallback(fEnableReleaseCallback)
{
    if (bEvent) {
        m_hSem = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
        if (!m_hSem && phr)
            *phr = E_OUTOFMEMORY;
    }
}

CBaseAllocator::~CBaseAllocator()
{
    // Subclasses have destroyed their samples in their own destructors.
    if (m_pNotify)
        m_pNotify->Release();
    if (m_hSem)
        CloseHandle(m_hSem);
}

HRESULT CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IMemAllocator)
        return GetInterface(static_cast<IMemAllocator*>(this), ppv);
    if (riid == IID_IMemAllocatorCallbackTemp && m_fEnableReleaseCallback)
        return GetInterface(static_cast<IMemAllocatorCallbackTemp*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual)
{
    if (!pRequest || !pActual)
        return E_POINTER;
    const LONG lAlign = pRequest->cbAlign;
    // A power of two has a single bit set, so 16 & 15 is 0, while 24 & 23 is 16 and is refused.
    if (lAlign <= 0 || (lAlign & (lAlign - 1)) != 0)
        return VFW_E_BADALIGN;
    if (pRequest->cbPrefix < 0)
        return E_INVALIDARG;

    // The prefix counts toward the alignment: prefix + size is rounded up.
    LONGLONG llSize = pRequest->cbBuffer;
    const LONGLONG llTotal = llSize + pRequest->cbPrefix;
    // With size 1000, prefix 4 and alignment 16 the total 1004 is 12 past a multiple, so the size
    // grows by 4 and the total becomes 1008. The 64-bit sum cannot wrap before the range check
    // below.
    if (llTotal > 0 && llTotal % lAlign != 0)
        llSize += lAlign - llTotal % lAlign;
    if (llSize + pRequest->cbPrefix > 0x7FFFFFFF)
        return E_INVALIDARG;

    CAutoLock lck(this);
    if (m_bCommitted)
        return VFW_E_ALREADY_COMMITTED;
    if (m_lAllocated != m_lFree.GetCount())
        return VFW_E_BUFFERS_OUTSTANDING;

    const LONG lSize = static_cast<LONG>(llSize);
    // The flag is only raised here, so repeating a request does not hide an earlier change that
    // Alloc has yet to act on.
    if (lSize != m_lSize || pRequest->cBuffers != m_lCount || lAlign != m_lAlignment ||
        pRequest->cbPrefix != m_lPrefix)
        m_bChanged = TRUE;
    m_lSize = lSize;
    m_lCount = pRequest->cBuffers;
    m_lAlignment = lAlign;
    m_lPrefix = pRequest->cbPrefix;

    pActual->cBuffers = m_lCount;
    pActual->cbBuffer = m_lSize;
    pActual->cbAlign = m_lAlignment;
    pActual->cbPrefix = m_lPrefix;
    return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps)
{
    if (!pProps)
        return E_POINTER;
    CAutoLock lck(this);
    pProps->cBuffers = m_lCount;
    pProps->cbBuffer = m_lSize;
    pProps->cbAlign = m_lAlignment;
    pProps->cbPrefix = m_lPrefix;
    return S_OK;
}

HRESULT CBaseAllocator::Alloc()
{
    if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0)
        return VFW_E_SIZENOTSET;
    return m_bChanged ? S_OK : S_FALSE;
}

STDMETHODIMP CBaseAllocator::Commit()
{
    CAutoLock lck(this);
    if (m_bCommitted)
        return S_OK;
    m_bCommitted = TRUE;
    // A sample is still out in this state, so SetProperties has refused every change and the kept
    // samples still fit the stored sizes.
    if (m_bDecommitInProgress) {
        // The samples were never freed: the self-reference taken by the earlier
        // Commit is still held.
        m_bDecommitInProgress = FALSE;
        return S_OK;
    }
    const HRESULT hr = Alloc();
    if (FAILED(hr)) {
        m_bCommitted = FALSE;
        return hr;
    }
    // Taken only after Alloc succeeds, so a failed Commit leaves no reference to give back.
    AddRef();
    return S_OK;
}

STDMETHODIMP CBaseAllocator::Decommit()
{
    // Release has to wait until lck is gone: the lock is a base of this object, and unlocking it
    // after destruction would touch freed memory.
    bool bRelease = false;
    {
        CAutoLock lck(this);
        if (!m_bCommitted)
            return S_OK;
        m_bCommitted = FALSE;
        if (m_lFree.GetCount() < m_lAllocated) {
            m_bDecommitInProgress = TRUE;
        } else {
            m_bDecommitInProgress = FALSE;
            Free();
            bRelease = true;
        }
        // Woken waiters find m_bCommitted FALSE in GetBuffer's loop and leave with
        // VFW_E_NOT_COMMITTED.
        NotifySample();
    }
    if (bRelease)
        Release();  // the reference taken by Commit; may destroy this allocator
    return S_OK;
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* /*pStartTime*/,
                                  REFERENCE_TIME* /*pEndTime*/, DWORD dwFlags)
{
    if (!ppBuffer)
        return E_POINTER;
    *ppBuffer = nullptr;
    CMediaSample* pSample = nullptr;
    for (;;) {
        {
            CAutoLock lck(this);
            if (!m_bCommitted)
                return VFW_E_NOT_COMMITTED;
            pSample = m_lFree.RemoveHead();
            if (pSample)
                break;
            if ((dwFlags & AM_GBF_NOWAIT) || !m_hSem)
                return VFW_E_TIMEOUT;
            // Counted before the lock is dropped. A sample returned between the unlock and the
            // wait then still raises the semaphore, which keeps the count until the wait takes it.
            SetWaiting();
        }
        // A wake-up may find the list empty again (another caller was faster):
        // the loop then waits anew.
        WaitForSingleObject(m_hSem, INFINITE);
    }
    pSample->m_cRef = 1;
    *ppBuffer = pSample;
    return S_OK;
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer)
{
    if (!pBuffer)
        return E_POINTER;
    bool bRelease = false;
    IMemAllocatorNotifyCallbackTemp* pNotify = nullptr;
    {
        CAutoLock lck(this);
        // The sample must be on the list before the counts are compared, or the last one back
        // would not complete the decommit.
        m_lFree.Add(static_cast<CMediaSample*>(pBuffer));
        NotifySample();
        if (m_bDecommitInProgress && m_lFree.GetCount() == m_lAllocated) {
            Free();
            m_bDecommitInProgress = FALSE;
            bRelease = true;
        }
        pNotify = m_pNotify;
        // This extra reference keeps the callback object alive if SetNotify replaces it once the
        // lock is dropped.
        if (pNotify)
            pNotify->AddRef();
    }
    if (pNotify) {
        pNotify->NotifyRelease();
        pNotify->Release();
    }
    if (bRelease)
        Release();  // the reference taken by Commit; may destroy this allocator
    return S_OK;
}

STDMETHODIMP CBaseAllocator::SetNotify(IMemAllocatorNotifyCallbackTemp* pNotify)
{
    IMemAllocatorNotifyCallbackTemp* pOld = nullptr;
    {
        CAutoLock lck(this);
        // Counted before the old one is released, so setting the same object again cannot destroy
        // it.
        if (pNotify)
            pNotify->AddRef();
        pOld = m_pNotify;
        m_pNotify = pNotify;
    }
    if (pOld)
        pOld->Release();
    return S_OK;
}

STDMETHODIMP CBaseAllocator::GetFreeCount(LONG* plBuffersFree)
{
    if (!plBuffersFree)
        return E_POINTER;
    // With 5 buffers configured, 3 created and 1 of those on the free list, the result is 5 - 3 +
    // 1 = 3.
    CAutoLock lck(this);
    *plBuffersFree = m_lCount - m_lAllocated + m_lFree.GetCount();
    return S_OK;
}

void CBaseAllocator::NotifySample()
{
    // Three waiters raise the semaphore by 3; the zeroed count keeps the next call from releasing
    // it for them again.
    if (m_lWaiting != 0) {
        ReleaseSemaphore(m_hSem, m_lWaiting, nullptr);
        m_lWaiting = 0;
    }
}
