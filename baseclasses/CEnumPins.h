// CEnumPins: IEnumPins over a filter's GetPinCount and GetPin. It holds one
// reference on the filter. When the filter's pin version changes (pins added or
// removed), Next and Skip fail with VFW_E_ENUM_OUT_OF_SYNC until Reset.
#pragma once

#include <atomic>

#include "winapi/Interfaces.h"
#include "winapi/WinTypes.h"

class CBaseFilter;

class CEnumPins final : public IEnumPins {
public:
    // A fresh enumerator (pEnumPins null) or a clone of pEnumPins's position.
    // The count starts at 0: the creator adds the first reference.
    CEnumPins(CBaseFilter* pFilter, const CEnumPins* pEnumPins);
    CEnumPins(const CEnumPins&) = delete;
    CEnumPins& operator=(const CEnumPins&) = delete;

    // IUnknown: IEnumPins and IUnknown.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IEnumPins
    // Up to cPins pins, each with one reference: S_OK when all were fetched,
    // S_FALSE when the end came first. pcFetched may be null only for one pin.
    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
    // S_FALSE when fewer than cPins remain (the position goes to the end).
    STDMETHODIMP Skip(ULONG cPins) override;
    // Back to the first pin, in step with the filter's current pins.
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumPins** ppEnum) override;

private:
    ~CEnumPins();
    bool AreWeOutOfSync() const;

    CBaseFilter* m_pFilter;  // counted
    int m_Position;
    int m_PinCount;
    LONG m_Version;
    std::atomic<LONG> m_cRef;
};
