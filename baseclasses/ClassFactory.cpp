/*
 * Turns a class identifier into an object in two steps. DllGetClassObjectFromTemplates searches
 * the template table and returns a factory bound to the matching entry; the factory's
 * CreateInstance then calls that entry's creation function and queries the new object for the
 * wanted interface. A factory keeps only a pointer to its template, so the table must outlive it.
 * The lock count is shared by all factories and, together with the count of live objects, decides
 * whether the module may unload.
 */
#include "baseclasses/ClassFactory.h"

#include <new>

std::atomic<LONG> CClassFactory::m_cLocked{0};

BOOL CFactoryTemplate::IsClassID(REFCLSID rclsid) const
{
    // A template without a class identifier matches nothing; the null test must precede the
    // dereference.
    return m_ClsID && *m_ClsID == rclsid ? TRUE : FALSE;
}

CUnknown* CFactoryTemplate::CreateInstance(LPUNKNOWN pUnkOuter, HRESULT* phr) const
{
    return m_lpfnNew(pUnkOuter, phr);
}

// The count starts at 0, so the creator must call AddRef before handing the factory out.
CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate)
    : CBaseObject(L"Class Factory"), m_cRef(0), m_pTemplate(pTemplate)
{
}

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory)
        return GetInterface(static_cast<IClassFactory*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef()
{
    return static_cast<ULONG>(m_cRef.fetch_add(1, std::memory_order_relaxed) + 1);
}

STDMETHODIMP_(ULONG) CClassFactory::Release()
{
    // The new count is kept in a local because the object may be gone once this reference is
    // dropped.
    const LONG cRef = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (cRef == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(cRef);
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // An aggregated object is useful to its outer object only by its non-delegating
    // IUnknown. The platform answers E_NOINTERFACE here, not CLASS_E_NOAGGREGATION.
    if (pUnkOuter && riid != IID_IUnknown)
        return E_NOINTERFACE;

    HRESULT hr = S_OK;
    CUnknown* pObject = m_pTemplate->CreateInstance(pUnkOuter, &hr);
    if (!pObject)
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        // The caller has received nothing yet, so the object is destroyed directly rather than
        // through its count.
        delete pObject;
        return hr;
    }
    // The reference held across the query deletes the object when the query fails.
    pObject->NonDelegatingAddRef();
    // On success the count goes 0, 1, 2 and back to 1, the caller's reference; on failure it goes
    // 0, 1, 0.
    hr = pObject->NonDelegatingQueryInterface(riid, ppv);
    pObject->NonDelegatingRelease();
    return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock)
{
    if (fLock)
        m_cLocked.fetch_add(1, std::memory_order_acq_rel);
    else
        m_cLocked.fetch_sub(1, std::memory_order_acq_rel);
    return S_OK;
}

BOOL CClassFactory::IsLocked()
{
    return m_cLocked.load(std::memory_order_acquire) > 0 ? TRUE : FALSE;
}

HRESULT DllGetClassObjectFromTemplates(const CFactoryTemplate* pTemplates, int cTemplates, REFCLSID rClsID,
                                       REFIID riid, void** pv)
{
    if (!pv)
        return E_POINTER;
    *pv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory)
        return E_NOINTERFACE;
    for (int i = 0; i < cTemplates; ++i) {
        const CFactoryTemplate* pTemplate = &pTemplates[i];
        if (!pTemplate->IsClassID(rClsID))
            continue;
        auto* pFactory = new (std::nothrow) CClassFactory(pTemplate);
        if (!pFactory)
            return E_OUTOFMEMORY;
        pFactory->AddRef();
        *pv = static_cast<IClassFactory*>(pFactory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DllCanUnloadNowFromTemplates()
{
    // A factory is itself a CBaseObject, so holding one keeps the module loaded even without
    // LockServer.
    return !CClassFactory::IsLocked() && CBaseObject::ObjectsActive() == 0 ? S_OK : S_FALSE;
}
