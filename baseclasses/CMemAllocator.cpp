#include "baseclasses/CMemAllocator.h"

#include <algorithm>
#include <cstring>
#include <new>

CMemAllocator::CMemAllocator(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseAllocator(pName, pUnk, phr, TRUE, TRUE)
{
}

CMemAllocator::~CMemAllocator()
{
    // A committed allocator holds a reference on itself, so it is destroyed only
    // when decommitted with every sample back; this also covers direct deletion.
    CAutoLock lck(this);
    m_bCommitted = FALSE;
    m_bDecommitInProgress = FALSE;
    ReallyFree();
}

CUnknown* CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    HRESULT hr = S_OK;
    CUnknown* pObject = new (std::nothrow) CMemAllocator(L"CMemAllocator", pUnk, &hr);
    if (!pObject) {
        hr = E_OUTOFMEMORY;
    } else if (FAILED(hr)) {
        delete pObject;
        pObject = nullptr;
    }
    if (phr)
        *phr = hr;
    return pObject;
}

HRESULT CMemAllocator::CreateAllocator(IMemAllocator** ppAllocator)
{
    *ppAllocator = nullptr;
    HRESULT hr = S_OK;
    auto* pNew = static_cast<CMemAllocator*>(CreateInstance(nullptr, &hr));
    if (!pNew)
        return hr;
    IMemAllocator* pAllocator = pNew;
    pAllocator->AddRef();
    *ppAllocator = pAllocator;
    return S_OK;
}

void CMemAllocator::Free() {}

HRESULT CMemAllocator::Alloc()
{
    CAutoLock lck(this);
    HRESULT hr = CBaseAllocator::Alloc();
    if (FAILED(hr))
        return hr;
    if (hr == S_FALSE && m_pBuffer)
        return S_OK;

    ReallyFree();
    // SetProperties made prefix + size a multiple of the alignment, so every
    // buffer's prefix starts aligned once the block does.
    const LONGLONG llStride = static_cast<LONGLONG>(m_lSize) + m_lPrefix;
    const LONGLONG llBlock = llStride * m_lCount;
    if (m_lPrefix < 0 || llStride % m_lAlignment != 0 || llBlock > 0x7FFFFFFF)
        return E_OUTOFMEMORY;
    // The block starts on a page, as the platform's allocator (which takes its
    // memory from VirtualAlloc) gives it: a read copied into a buffer whose
    // place in its page is a few bytes past the source's runs at a fraction of
    // the speed (the copy's loads wait on its stores to the same low address
    // bits), and a source read whole pages.
    constexpr std::size_t kPage = 4096;
    const std::size_t cbAlign = std::max<std::size_t>(static_cast<std::size_t>(m_lAlignment), kPage);
    const std::size_t cbBlock = static_cast<std::size_t>(llBlock);
    auto* pBlock = static_cast<LPBYTE>(::operator new(cbBlock, std::align_val_t(cbAlign), std::nothrow));
    if (!pBlock)
        return E_OUTOFMEMORY;
    std::memset(pBlock, 0, cbBlock);
    m_pBuffer = pBlock;
    m_cbBlock = cbBlock;
    m_cbBlockAlign = cbAlign;

    for (LONG i = 0; i < m_lCount; ++i) {
        LPBYTE pData = m_pBuffer + static_cast<std::size_t>(llStride) * static_cast<std::size_t>(i) +
                       static_cast<std::size_t>(m_lPrefix);
        hr = S_OK;
        auto* pSample = new (std::nothrow) CMediaSample(L"Default memory media sample", this, &hr, pData, m_lSize);
        if (!pSample) {
            ReallyFree();
            return E_OUTOFMEMORY;
        }
        m_lFree.Add(pSample);
        ++m_lAllocated;
    }
    m_bChanged = FALSE;
    return S_OK;
}

void CMemAllocator::ReallyFree()
{
    while (CMediaSample* pSample = m_lFree.RemoveHead())
        delete pSample;
    m_lAllocated = 0;
    if (m_pBuffer) {
        ::operator delete(m_pBuffer, std::align_val_t(m_cbBlockAlign));
        m_pBuffer = nullptr;
        m_cbBlock = 0;
        m_cbBlockAlign = 0;
    }
}
