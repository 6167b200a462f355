/*
 * Implements the sending end of a connection. CheckConnect obtains the peer's sample interface,
 * CompleteConnect uses it to settle an allocator, and BreakConnect gives both up. While streaming,
 * samples are drawn from that allocator and go out through m_pInputPin, whereas end of stream,
 * flushes and segments go through m_Connected. Active must succeed before buffers are requested,
 * because an allocator hands them out only while committed.
 */
#include "baseclasses/CBaseOutputPin.h"

#include "baseclasses/CMemAllocator.h"

CBaseOutputPin::CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                               LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT), m_pAllocator(nullptr), m_pInputPin(nullptr)
{
}

CBaseOutputPin::~CBaseOutputPin()
{
    SafeRelease(m_pAllocator);
    SafeRelease(m_pInputPin);
}

// CBasePin

HRESULT CBaseOutputPin::CompleteConnect(IPin* /*pReceivePin*/)
{
    // m_pInputPin was filled by CheckConnect, which the connection protocol runs before this step.
    return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin)
{
    // The direction test comes first, so a peer of the wrong direction is refused before it is
    // asked for its sample interface.
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr))
        return hr;
    IMemInputPin* pInputPin = nullptr;
    hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&pInputPin));
    if (FAILED(hr))
        return hr;
    if (!pInputPin)
        return E_NOINTERFACE;
    // CheckConnect runs again for every media type tried, so an interface kept from an earlier
    // attempt is released before it is replaced.
    SafeRelease(m_pInputPin);
    m_pInputPin = pInputPin;
    return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect()
{
    if (m_pAllocator) {
        // A committed allocator with samples still out cannot be let go yet.
        const HRESULT hr = m_pAllocator->Decommit();
        // Returning here keeps both the allocator and m_pInputPin, and DisconnectInternal then
        // leaves the pin connected.
        if (FAILED(hr))
            return hr;
        SafeRelease(m_pAllocator);
    }
    SafeRelease(m_pInputPin);
    return S_OK;
}

HRESULT CBaseOutputPin::Active()
{
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive()
{
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Decommit();
}

// IPin

STDMETHODIMP CBaseOutputPin::EndOfStream()
{
    return E_UNEXPECTED;
}

STDMETHODIMP CBaseOutputPin::BeginFlush()
{
    return E_UNEXPECTED;
}

STDMETHODIMP CBaseOutputPin::EndFlush()
{
    return E_UNEXPECTED;
}

// Allocator negotiation

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc)
{
    // The old value of *ppAlloc is overwritten without a Release, so the caller must pass a
    // pointer that owns nothing.
    if (!ppAlloc)
        return E_POINTER;
    *ppAlloc = nullptr;
    if (!pPin)
        return E_POINTER;

    ALLOCATOR_PROPERTIES prop{};
    // A failure means the peer has no requirements: the request stays zero.
    if (FAILED(pPin->GetAllocatorRequirements(&prop)))
        prop = ALLOCATOR_PROPERTIES{};
    if (prop.cbAlign == 0)
        prop.cbAlign = 1;

    // Sizes an allocator for the request and hands it to the peer.
    const auto settle = [&](IMemAllocator* pAlloc) {
        // prop is captured by reference, so changes DecideBufferSize makes to it for the peer's
        // allocator are still there when this pin's own is sized.
        const HRESULT hrSize = DecideBufferSize(pAlloc, &prop);
        return FAILED(hrSize) ? hrSize : pPin->NotifyAllocator(pAlloc, FALSE);
    };

    // The peer's allocator first, then one of this pin's own.
    HRESULT hr = pPin->GetAllocator(ppAlloc);
    if (SUCCEEDED(hr) && *ppAlloc) {
        hr = settle(*ppAlloc);
        if (SUCCEEDED(hr))
            return S_OK;
    }
    // Drops a peer allocator that could not be settled, so that InitAllocator starts with an empty
    // pointer. The peer's failure code is replaced by the outcome of the second try.
    SafeRelease(*ppAlloc);

    hr = InitAllocator(ppAlloc);
    if (SUCCEEDED(hr) && *ppAlloc) {
        hr = settle(*ppAlloc);
        if (SUCCEEDED(hr))
            return S_OK;
    } else if (SUCCEEDED(hr)) {
        // Success without an allocator is turned into a failure, so a successful return guarantees
        // a non-null *ppAlloc.
        hr = E_OUTOFMEMORY;
    }
    SafeRelease(*ppAlloc);
    return hr;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc)
{
    if (!ppAlloc)
        return E_POINTER;
    return CMemAllocator::CreateAllocator(ppAlloc);
}

// Delivery

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags)
{
    if (!ppSample)
        return E_POINTER;
    *ppSample = nullptr;
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    // A sample obtained here carries a reference that the caller must release, also after Deliver.
    return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample)
{
    // Tests m_pInputPin rather than m_Connected because that is the pointer used here. No lock is
    // taken in the delivery methods, so the caller must keep the connection in place during the
    // call.
    if (!m_pInputPin)
        return VFW_E_NOT_CONNECTED;
    return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream()
{
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush()
{
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush()
{
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->NewSegment(tStart, tStop, dRate);
}
