/*
 * Walks a filter's pins by index and hands them out with a reference added. Unlike a walk that
 * probes for its end, this one stores the pin count together with the pin version, at construction
 * or Reset, and stays within that count. Next, Skip and Clone first compare the stored version
 * with the filter's and fail when it has moved on. Reset reads both again and starts over.
 */
#include "baseclasses/CEnumPins.h"

#include <new>

#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CBasePin.h"

CEnumPins::CEnumPins(CBaseFilter* pFilter, const CEnumPins* pEnumPins)
    : m_pFilter(pFilter), m_Position(0), m_PinCount(0), m_Version(0), m_cRef(0)
{
    if (pEnumPins) {
        m_Position = pEnumPins->m_Position;
        m_PinCount = pEnumPins->m_PinCount;
        m_Version = pEnumPins->m_Version;
    } else {
        m_PinCount = pFilter->GetPinCount();
        m_Version = pFilter->GetPinVersion();
    }
    // Keeps the filter alive while this enumerator exists; the destructor gives the reference
    // back.
    m_pFilter->AddRef();
}

CEnumPins::~CEnumPins()
{
    m_pFilter->Release();
}

STDMETHODIMP CEnumPins::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IEnumPins || riid == IID_IUnknown)
        return GetInterface(static_cast<IEnumPins*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumPins::AddRef()
{
    return static_cast<ULONG>(m_cRef.fetch_add(1) + 1);
}

STDMETHODIMP_(ULONG) CEnumPins::Release()
{
    // The result is taken from this decrement, since the member cannot be read once the object is
    // deleted.
    const LONG cRef = m_cRef.fetch_sub(1) - 1;
    if (cRef == 0)
        delete this;
    return static_cast<ULONG>(cRef);
}

bool CEnumPins::AreWeOutOfSync() const
{
    return m_pFilter->GetPinVersion() != m_Version;
}

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched)
{
    if (!ppPins)
        return E_POINTER;
    if (pcFetched)
        *pcFetched = 0;
    else if (cPins > 1)
        return E_INVALIDARG;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;

    ULONG cFetched = 0;
    while (cFetched < cPins && m_Position < m_PinCount) {
        CBasePin* pPin = m_pFilter->GetPin(m_Position);
        if (!pPin)
            break;  // the filter has fewer pins than it counted: the end
        m_Position++;
        // This reference belongs to the caller, who must release the pin.
        pPin->AddRef();
        ppPins[cFetched++] = pPin;
    }
    if (pcFetched)
        *pcFetched = cFetched;
    // Asking for 0 pins counts as complete and gives S_OK.
    return cFetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins)
{
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    // Not negative, because no path moves m_Position past m_PinCount. With 5 pins at position 3, 2
    // are left: Skip(2) ends at 5 with S_OK, Skip(4) also ends at 5 but with S_FALSE. Comparing
    // before adding keeps a huge cPins from overflowing the int position.
    const ULONG cLeft = static_cast<ULONG>(m_PinCount - m_Position);
    if (cPins > cLeft) {
        m_Position = m_PinCount;
        return S_FALSE;
    }
    m_Position += static_cast<int>(cPins);
    return S_OK;
}

STDMETHODIMP CEnumPins::Reset()
{
    m_Version = m_pFilter->GetPinVersion();
    m_PinCount = m_pFilter->GetPinCount();
    m_Position = 0;
    return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    // A stale enumerator is not cloned; the caller has to Reset it first.
    if (AreWeOutOfSync()) {
        *ppEnum = nullptr;
        return VFW_E_ENUM_OUT_OF_SYNC;
    }
    CEnumPins* pClone = new (std::nothrow) CEnumPins(m_pFilter, this);
    *ppEnum = pClone;
    if (!pClone)
        return E_OUTOFMEMORY;
    // The clone is born with a count of 0, so this is the reference the caller receives.
    pClone->AddRef();
    return S_OK;
}
