// CSequentialAllocator: the input pin's allocator. Its buffers are cut from one
// contiguous block and handed out strictly in address order as a ring, so that
// the bytes received and not yet consumed by the parser (the pending run) always
// lie contiguous in memory, even across buffer boundaries. Output samples point
// straight into these buffers; a reference on the buffer that holds the first
// byte of a span protects the whole span, because the ring cannot move past a
// buffer that is still referenced.
//
// Invariants:
//   - buffer i starts at m_pBase + i × S (prefix 0, S a multiple of the alignment);
//   - the pending run [m_pConsume, m_pConsume + m_cbPending) never crosses the
//     ring end;
//   - every buffer holding pending bytes carries exactly one pending reference;
//   - after every Consume, the next buffer handed out starts where the pending
//     run ends. A buffer that the reader obtains and gives back without
//     appending it (reading disabled, a failed read, a sample of length 0) is
//     handed out again next, and a short block (the last one before the current
//     end of a source that may still grow) has its unconsumed tail moved up to
//     the next buffer boundary.
#pragma once

#include <atomic>
#include <cstdint>

#include "baseclasses/CMemAllocator.h"

// Told, on the waiting thread and with no allocator lock held, just before the
// allocator makes a caller wait for the next buffer of the ring: whoever holds
// samples over the ring's buffers without passing them on (a delivery queue
// collecting a batch) must let them go now, or the wait may never end. Not
// counted.
class IRingWaitNotify {
public:
    virtual void OnRingWait() = 0;

protected:
    ~IRingWaitNotify() = default;
};

class CSequentialAllocator : public CMemAllocator {
public:
    // Object name "CSequential Allocator", never aggregated.
    explicit CSequentialAllocator(HRESULT* phr);
    ~CSequentialAllocator() override;

    // IMemAllocator
    // The buffer at the hand-out position, waiting until that very buffer is free
    // (other free buffers do not count). Times and flags are ignored: it always
    // waits. VFW_E_NOT_COMMITTED when decommitted, also while waiting.
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                      DWORD dwFlags) override;
    // The platform's release; in addition, a buffer handed out by GetBuffer that
    // comes back without having been appended becomes the next buffer handed out.
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

    // The receive path, in this order for each block: AppendSample, GetPending,
    // parse, Consume. These take no lock of their own: the filter calls them under
    // its receive lock, or under its filter lock while the reader thread is stopped.

    // A sample with data gets the pending reference and extends the pending run;
    // a sample of length 0 is ignored.
    void AppendSample(IMediaSample* pSample);
    // The first pending byte; *pcbPending receives the pending count.
    BYTE* GetPending(LONG* pcbPending);
    // The parser used cb bytes (0 ≤ cb ≤ pending). Releases the buffers whose
    // bytes are all consumed. S_OK, E_INVALIDARG for a count out of range, or
    // the failure of a tail move (see MoveTailToFront).
    HRESULT Consume(LONG cb);
    // Consume of everything pending.
    HRESULT DiscardPending();
    // The sample of the buffer that holds p; null when p lies outside the block.
    // No reference is added; no lock is taken (safe on any thread while the
    // allocator is committed or buffers are out).
    IMediaSample* FindSample(const BYTE* p) const;
    // The sample of the buffer that holds p, with one reference added for the
    // caller (an output sample over a span that starts at p); null, and nothing
    // referenced, when p lies outside the block. When p lies in the
    // pending run, the reference comes from a stock the buffer takes in one step
    // of kSpanReferenceStock and gives back, unused part included, with its
    // pending reference: the reader thread then touches the shared count once
    // per buffer instead of once per span. Receive path only (the same thread
    // and lock as AppendSample and Consume).
    IMediaSample* TakeSpanReference(const BYTE* p);
    // Null: nobody is told. The pointer is read on the waiting thread.
    void SetWaitNotify(IRingWaitNotify* pNotify) { m_pWaitNotify.store(pNotify, std::memory_order_release); }
    // Copies a pending tail that ends at the ring end to the front of the ring, so
    // that the next buffer continues it. The tail may occupy at most half the
    // ring: a longer one is refused with VFW_E_BUFFER_OVERFLOW (the front buffers
    // it would need are its own). A failing GetBuffer (decommit) ends the move
    // with its error; the front buffers taken so far are given back.
    HRESULT MoveTailToFront();

protected:
    // CMemAllocator's Alloc, then a fresh ring: the sample table by buffer index,
    // the hand-out and consume positions at buffer 0, nothing pending.
    HRESULT Alloc() override;

private:
    // GetBuffer's work; bForReader marks the buffer as handed out and not yet
    // appended (the tail move's own buffers are not marked).
    HRESULT TakeBuffer(IMediaSample** ppBuffer, bool bForReader);
    // The buffer holding p, which lies in the block. Every output sample asks
    // this two or three times; with the usual 16384-byte buffers a shift stands
    // in for a 64-bit division. p is never below m_pBase, where the two would
    // round differently.
    LONG IndexOf(const BYTE* p) const { return static_cast<LONG>(BufferAt(static_cast<std::uintptr_t>(p - m_pBase))); }
    // The buffer holding p, which may lie anywhere: -1 outside the block (or
    // before the ring has its sample table).
    LONG CheckedIndexOf(const BYTE* p) const
    {
        // Compared as addresses: p may come from anywhere.
        const auto addr = reinterpret_cast<std::uintptr_t>(p);
        const auto base = reinterpret_cast<std::uintptr_t>(m_pBase);
        if (!m_ppSamples || m_cbBuffer <= 0 || addr < base)
            return -1;
        const std::uintptr_t i = BufferAt(addr - base);
        return i < static_cast<std::uintptr_t>(m_cBuffers) && m_ppSamples[i] ? static_cast<LONG>(i) : -1;
    }
    // The buffer holding the byte off bytes into the block.
    std::uintptr_t BufferAt(std::uintptr_t off) const
    {
        return m_iBufferShift >= 0 ? off >> m_iBufferShift : off / static_cast<std::uintptr_t>(m_cbBuffer);
    }
    BYTE* RingEnd() const;
    // Releases the pending reference of the buffers first .. last - 1, with the
    // span references still in their stock.
    void ReleaseBuffers(LONG first, LONG last);
    // Whether buffer i holds pending bytes (and so its pending reference).
    bool IsPending(LONG i) const
    {
        return m_cbPending > 0 && i >= IndexOf(m_pConsume) && i <= IndexOf(m_pConsume + m_cbPending - 1);
    }
    // The pending run ends inside a buffer (a short block): moves it up so that it
    // ends at the next buffer boundary, where the next buffer starts.
    void AlignTailToBoundary();

    BYTE* m_pNextBuffer = nullptr;       // data address of the buffer handed out next
    CMediaSample** m_ppSamples = nullptr;  // owned table: the sample of each buffer
    // Owned table, by buffer index: span references taken on the buffer's sample
    // and not yet handed out. Receive path only; nonzero only while the buffer
    // holds its pending reference.
    LONG* m_plSpanStock = nullptr;
    LONG m_cbPending = 0;                // bytes appended and not yet consumed
    BYTE* m_pConsume = nullptr;          // first pending byte
    BYTE* m_pBase = nullptr;             // buffer 0's data
    // Copies of the ring's shape taken in Alloc, so that FindSample reads only
    // fields that change while no buffer can be out.
    LONG m_cbBuffer = 0;                 // S
    int m_iBufferShift = -1;             // log2 S when S is a power of two, else -1
    LONG m_cBuffers = 0;                 // C
    // The buffer last handed out to the reader and not yet appended; guarded by
    // the allocator lock.
    IMediaSample* m_pUnappended = nullptr;
    std::atomic<IRingWaitNotify*> m_pWaitNotify{nullptr};

public:
    // References a buffer's stock is refilled with.
    static constexpr LONG kSpanReferenceStock = 64;
};
