// CBaseOutputPin: an output pin that delivers samples to a peer's IMemInputPin.
// Connecting takes the peer's IMemInputPin (CheckConnect) and agrees an allocator
// with it (CompleteConnect → DecideAllocator); Active commits the allocator and
// Inactive decommits it.
#pragma once

#include "baseclasses/CBasePin.h"
#include "winapi/Interfaces.h"

class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName);
    // Releases the allocator and the peer's IMemInputPin if still held.
    ~CBaseOutputPin() override;

    // CBasePin
    // DecideAllocator with the peer's IMemInputPin into m_pAllocator.
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // The direction check, then the peer's IMemInputPin into m_pInputPin (counted);
    // the query's failure (E_NOINTERFACE) refuses the connection.
    HRESULT CheckConnect(IPin* pPin) override;
    // Decommits and releases the allocator, releases m_pInputPin.
    HRESULT BreakConnect() override;
    // Commit / Decommit of the allocator; VFW_E_NO_ALLOCATOR without one.
    HRESULT Active() override;
    HRESULT Inactive() override;

    // IPin: an output pin receives no stream: E_UNEXPECTED.
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // Allocator negotiation, in the platform's order: the requirements of the
    // peer (GetAllocatorRequirements; failure means none, alignment 0 becomes 1);
    // the peer's allocator (GetAllocator), sized by DecideBufferSize and passed
    // back with NotifyAllocator(read-only FALSE); if any of that fails, our own
    // from InitAllocator the same way. Success: *ppAlloc holds one reference.
    // Failure: *ppAlloc is null and the last failure is returned.
    virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc);
    // Sets the allocator's properties from the request (SetProperties).
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) = 0;
    // A new CMemAllocator with one reference.
    virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);

    // Delivery; all VFW_E_NOT_CONNECTED while the pin is not connected.
    // A sample from the allocator (VFW_E_NO_ALLOCATOR when there is none).
    virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                      REFERENCE_TIME* pEndTime, DWORD dwFlags);
    // The peer's IMemInputPin::Receive. A derived class that adds a Deliver of
    // another signature brings this one back with `using CBaseOutputPin::Deliver;`.
    virtual HRESULT Deliver(IMediaSample* pSample);
    // The peer's IPin::EndOfStream, BeginFlush, EndFlush and NewSegment.
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

protected:
    IMemAllocator* m_pAllocator;  // counted; the allocator agreed at connection
    IMemInputPin* m_pInputPin;    // the peer's, counted; null when not connected
};
