// CEnumMediaTypes: IEnumMediaTypes over a pin's GetMediaType. It holds one
// reference on the pin. When the pin's type version changes, Next and Skip fail
// with VFW_E_ENUM_OUT_OF_SYNC until Reset.
#pragma once

#include <atomic>

#include "winapi/Interfaces.h"
#include "winapi/WinTypes.h"

class CBasePin;

class CEnumMediaTypes final : public IEnumMediaTypes {
public:
    // A fresh enumerator (pEnumMediaTypes null) or a clone of its position. The
    // count starts at 0: the creator adds the first reference.
    CEnumMediaTypes(CBasePin* pPin, const CEnumMediaTypes* pEnumMediaTypes);
    CEnumMediaTypes(const CEnumMediaTypes&) = delete;
    CEnumMediaTypes& operator=(const CEnumMediaTypes&) = delete;

    // IUnknown: IEnumMediaTypes and IUnknown.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IEnumMediaTypes
    // Up to cMediaTypes types, each a CreateMediaType copy the caller frees with
    // DeleteMediaType: S_OK when all were fetched, S_FALSE at the end.
    // pcFetched may be null only for one type. E_OUTOFMEMORY frees what this
    // call had fetched.
    STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
    // S_FALSE when the pin has fewer types than the new position needs.
    STDMETHODIMP Skip(ULONG cMediaTypes) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

private:
    ~CEnumMediaTypes();
    bool AreWeOutOfSync() const;

    CBasePin* m_pPin;  // counted
    int m_Position;
    LONG m_Version;
    std::atomic<LONG> m_cRef;
};
