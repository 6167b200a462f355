// CBaseObject (live-object count) and CUnknown (non-delegating IUnknown with an
// outer object for aggregation), as every COM object here derives from them.
#pragma once

#include <atomic>

#include "platform/Unknown.h"
#include "platform/WinTypes.h"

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

    LPUNKNOWN GetOwner() const { return m_pUnknown; }

protected:
    std::atomic<LONG> m_cRef;

private:
    LPUNKNOWN m_pUnknown;
};

// The IUnknown of a class that derives from CUnknown and from COM interfaces: all
// three calls go to the owner (the outer object when aggregated).
#define DECLARE_IUNKNOWN                                                                  \
    HRESULT QueryInterface(REFIID riid, void** ppv) override                            \
    {                                                                                     \
        return GetOwner()->QueryInterface(riid, ppv);                                   \
    }                                                                                     \
    ULONG AddRef() override { return GetOwner()->AddRef(); }                              \
    ULONG Release() override { return GetOwner()->Release(); }
