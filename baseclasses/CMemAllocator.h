// CMemAllocator: an allocator whose buffers are cut from one contiguous block,
// buffer i at m_pBuffer + i × (m_lPrefix + m_lSize) (its data after the prefix).
#pragma once

#include "baseclasses/CBaseAllocator.h"

class CMemAllocator : public CBaseAllocator {
public:
    // Answers IMemAllocator and IMemAllocatorCallbackTemp.
    CMemAllocator(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    // Releases the block and the samples.
    ~CMemAllocator() override;

    // For the class factory: a new allocator, or null with *phr set.
    static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
    // A new allocator with one reference for the caller, as a pin makes its own;
    // *ppAllocator is null on failure.
    static HRESULT CreateAllocator(IMemAllocator** ppAllocator);

protected:
    // Keeps the block and the samples for the next Commit; ReallyFree releases them.
    void Free() override;
    // With changed properties: a new block of m_lCount × (m_lPrefix + m_lSize)
    // bytes aligned to m_lAlignment, and m_lCount samples over it, all on the free
    // list. Unchanged properties keep the block and its samples. E_OUTOFMEMORY
    // when the block or a sample cannot be had (nothing is kept then).
    HRESULT Alloc() override;
    // Deletes the samples (all must be on the free list) and the block.
    void ReallyFree();

    LPBYTE m_pBuffer = nullptr;  // start of the block (buffer 0's prefix)

private:
    std::size_t m_cbBlock = 0;      // bytes in the block
    std::size_t m_cbBlockAlign = 0; // alignment it was allocated with
};
