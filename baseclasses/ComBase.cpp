/*
 * Provides the reference counting and identity that the COM classes build on. CUnknown keeps the
 * real count behind its NonDelegating methods, and the embedded CNonDelegatingUnknown forwards
 * ordinary IUnknown calls to them. An object without an outer one uses that member as its owner,
 * so delegating calls end at its own count.
 */
#include "baseclasses/ComBase.h"

HRESULT GetInterface(IUnknown* pUnk, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = pUnk;
    if (pUnk)
        pUnk->AddRef();
    return NOERROR;
}

std::atomic<LONG> CBaseObject::m_cObjects{0};

CBaseObject::CBaseObject(LPCWSTR pName) : m_pName(pName)
{
    m_cObjects.fetch_add(1, std::memory_order_relaxed);
}

CBaseObject::~CBaseObject()
{
    // The release half pairs with the acquire load in ObjectsActive.
    m_cObjects.fetch_sub(1, std::memory_order_acq_rel);
}

LONG CBaseObject::ObjectsActive()
{
    return m_cObjects.load(std::memory_order_acquire);
}

// A new object has count 0: its creator must take the first reference.
CUnknown::CUnknown(LPCWSTR pName, LPUNKNOWN pUnk)
    : CBaseObject(pName), m_cRef(0), m_nonDelegating(this), m_pUnknown(pUnk ? pUnk : &m_nonDelegating)
{
}

CUnknown::CUnknown(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* /*phr*/) : CUnknown(pName, pUnk) {}

// Last stop for overrides that pass on identifiers they do not know; it clears *ppv on refusal.
HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown)
        return GetInterface(&m_nonDelegating, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef()
{
    return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG CUnknown::NonDelegatingRelease()
{
    const LONG cRef = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (cRef == 0) {
        // A destructor that takes and drops a reference of its own must not bring
        // the count back to 0 and delete the object a second time.
        m_cRef.store(1, std::memory_order_relaxed);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(cRef);
}

STDMETHODIMP CUnknown::CNonDelegatingUnknown::QueryInterface(REFIID riid, void** ppv)
{
    return m_pObject->NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) CUnknown::CNonDelegatingUnknown::AddRef()
{
    return m_pObject->NonDelegatingAddRef();
}

STDMETHODIMP_(ULONG) CUnknown::CNonDelegatingUnknown::Release()
{
    return m_pObject->NonDelegatingRelease();
}
