// IUnknown and the reference-counting rules every COM object here follows.
#pragma once

#include "winapi/Guid.h"
#include "winapi/WinTypes.h"

#if defined(_WIN32)
#include <unknwn.h>
#else
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

#endif  // _WIN32

// The non-delegating side of an aggregatable object: what the outer object calls.
struct INonDelegatingUnknown {
    virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};

// Stores an interface in *ppv with one reference added; E_POINTER for a null ppv.
HRESULT GetInterface(IUnknown* pUnk, void** ppv);

template <typename T>
void SafeRelease(T*& p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}
