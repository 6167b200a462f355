// CBaseInputPin: an input pin that receives samples through IMemInputPin. It
// keeps the allocator the upstream pin chose (or made it create), the flushing
// mark and the streaming check every Receive starts with.
#pragma once

#include <atomic>

#include "baseclasses/CBasePin.h"
#include "winapi/Interfaces.h"

class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    CBaseInputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
    // Releases the allocator.
    ~CBaseInputPin() override;

    DECLARE_IUNKNOWN

    // IMemInputPin, then CBasePin's interfaces.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMemInputPin
    // The pin's allocator with one reference; without one, a new CMemAllocator
    // becomes the pin's allocator first.
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    // Keeps pAllocator (counted, replacing the old one) and the read-only flag.
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    // E_NOTIMPL: the pin has no requirements.
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // CheckStreaming's result: a derived pin calls this first and handles the
    // sample only on S_OK.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    // Receive for each sample in order, stopping at the first result other than
    // S_OK, which is returned; *nSamplesProcessed counts the samples before it.
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
    // S_OK: Receive may block.
    STDMETHODIMP ReceiveCanBlock() override;

    // IPin
    // Set and clear the flushing mark (EndFlush also clears the run-time error).
    // The marks are atomic and no lock is taken, so a derived pin may call these
    // under whichever of its locks its own flush holds.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // CBasePin
    // Releases the allocator (decommitted first).
    HRESULT BreakConnect() override;
    // Clears the run-time error and flushing marks, then decommits the allocator:
    // its result, or VFW_E_NO_ALLOCATOR without one.
    HRESULT Inactive() override;

    // VFW_E_WRONG_STATE when the filter is stopped, S_FALSE while flushing,
    // VFW_E_RUNTIME_ERROR after a run-time error, S_OK otherwise.
    virtual HRESULT CheckStreaming();

    BOOL IsReadOnly() const { return m_bReadOnly; }
    BOOL IsFlushing() const { return m_bFlushing; }

protected:
    IMemAllocator* m_pAllocator;  // counted; null before NotifyAllocator or GetAllocator
    BOOL m_bReadOnly;             // samples must not be written to
    std::atomic<BOOL> m_bFlushing;
};
