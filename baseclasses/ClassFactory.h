// The in-process server's factory machinery: one CFactoryTemplate per creatable
// class, the class factory that creates from it, and the bodies of the module's
// DllGetClassObject and DllCanUnloadNow.
#pragma once

#include <atomic>

#include "baseclasses/ComBase.h"
#include "winapi/Guid.h"
#include "winapi/Interfaces.h"
#include "winapi/Unknown.h"
#include "winapi/WinTypes.h"

// Creates an object, aggregated when pUnkOuter is not null. *phr arrives as S_OK;
// the function sets a failure there when construction fails.
using LPFNNewCOMObject = CUnknown* (*)(LPUNKNOWN pUnkOuter, HRESULT* phr);
// Run for every template when the module loads (TRUE) and unloads (FALSE).
using LPFNInitRoutine = void (*)(BOOL bLoading, const CLSID* rclsid);

class CFactoryTemplate {
public:
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID rclsid) const;
    CUnknown* CreateInstance(LPUNKNOWN pUnkOuter, HRESULT* phr) const;
};

// The class factory handed out by DllGetClassObject for one template.
class CClassFactory : public IClassFactory, public CBaseObject {
public:
    explicit CClassFactory(const CFactoryTemplate* pTemplate);

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IClassFactory
    STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

    // True while any LockServer(TRUE) is not yet matched by LockServer(FALSE).
    static BOOL IsLocked();

private:
    std::atomic<LONG> m_cRef;
    const CFactoryTemplate* m_pTemplate;
    static std::atomic<LONG> m_cLocked;
};

// A class factory for the template whose class identifier is rClsID; only
// IID_IUnknown and IID_IClassFactory are answered.
HRESULT DllGetClassObjectFromTemplates(const CFactoryTemplate* pTemplates, int cTemplates, REFCLSID rClsID,
                                       REFIID riid, void** pv);
// S_OK when no class factory is locked and no object of the module is alive, else S_FALSE.
HRESULT DllCanUnloadNowFromTemplates();
