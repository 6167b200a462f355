// CBaseObject (live-object count) and CUnknown (non-delegating IUnknown with an
// outer object for aggregation), as every COM object here derives from them.
#pragma once

#include <atomic>

#include "winapi/Unknown.h"
#include "winapi/WinTypes.h"

class CBaseObject {
public:
    explicit CBaseObject(LPCWSTR pName);
    virtual ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    // Objects alive in this module; DllCanUnloadNow answers S_OK only at 0.
    static LONG ObjectsActive();

protected:
    LPCWSTR m_pName;

private:
    static std::atomic<LONG> m_cObjects;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // pUnk is the outer object, or null: then the object is its own owner.
    CUnknown(LPCWSTR pName, LPUNKNOWN pUnk);
    CUnknown(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CUnknown() override = default;

    // Answers IID_IUnknown with the non-delegating side.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG NonDelegatingAddRef() override;
    // Deletes the object when the count reaches 0.
    ULONG NonDelegatingRelease() override;

    // The outer object when aggregated, else this object's own IUnknown.
    LPUNKNOWN GetOwner() const { return m_pUnknown; }
    // The non-delegating side as an IUnknown: what an outer object holds and what
    // NonDelegatingQueryInterface hands out for IID_IUnknown.
    LPUNKNOWN GetNonDelegatingUnknown() { return &m_nonDelegating; }

protected:
    std::atomic<LONG> m_cRef;

private:
    // IUnknown whose three calls go to the NonDelegating operations of its object,
    // so that no INonDelegatingUnknown pointer is ever used as an IUnknown.
    class CNonDelegatingUnknown final : public IUnknown {
    public:
        explicit CNonDelegatingUnknown(CUnknown* pObject) : m_pObject(pObject) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;

    private:
        CUnknown* m_pObject;
    };

    CNonDelegatingUnknown m_nonDelegating;
    LPUNKNOWN m_pUnknown;
};

// The IUnknown of a class that derives from CUnknown and from COM interfaces: all
// three calls go to the owner (the outer object when aggregated).
#define DECLARE_IUNKNOWN                                                                  \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override                       \
    {                                                                                     \
        return GetOwner()->QueryInterface(riid, ppv);                                   \
    }                                                                                     \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }               \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
