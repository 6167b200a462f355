// Small filters and pins over the filter and pin base classes, for the tests of
// the connection protocol, the state walks and the input pin's streaming checks.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CBasePin.h"
#include "baseclasses/MediaType.h"
#include "common/MediaTypes.h"
#include "host/ComPtr.h"
#include "winapi/Interfaces.h"

namespace testkit {

// A filter over a list of pins it holds one reference on each. The test keeps
// one reference on the filter (Hold/Drop).
class CTestFilter : public CBaseFilter {
public:
    CTestFilter() : CBaseFilter(L"CTestFilter", nullptr, &m_Lock, GUID_NULL) { AddRef(); }

    // Takes the pin (its first reference).
    template <typename TPin>
    TPin* Add(TPin* pPin)
    {
        m_Pins.emplace_back(pPin);
        IncrementPinVersion();
        return pPin;
    }

    int GetPinCount() override { return static_cast<int>(m_Pins.size()); }
    CBasePin* GetPin(int n) override
    {
        return (n >= 0 && n < GetPinCount()) ? m_Pins[static_cast<std::size_t>(n)].get() : nullptr;
    }

    CCritSec* Lock() { return &m_Lock; }
    void ForceState(FILTER_STATE state) { m_State = state; }
    REFERENCE_TIME StartTime() const { return m_tStart; }
    // The reference count as it stands.
    LONG Refs()
    {
        AddRef();
        return static_cast<LONG>(Release());
    }

    std::vector<std::string> m_Log;  // calls made on the pins, in order

private:
    CCritSec m_Lock;
    std::vector<mpegsplit::ComPtr<CBasePin>> m_Pins;
};

// A pin with a scripted type list, accepted types and failures, logging its
// state calls ("A0", "I0", "R0@5", with the pin's tag) to its filter's log.
class CTestPin : public CBasePin {
public:
    CTestPin(CTestFilter* pFilter, LPCWSTR pName, PIN_DIRECTION dir, int tag = 0)
        : CBasePin(L"CTestPin", pFilter, pFilter->Lock(), nullptr, pName, dir),
          m_pTestFilter(pFilter),
          m_Tag(tag)
    {
    }

    // IPin
    HRESULT BeginFlush() override { return S_OK; }
    HRESULT EndFlush() override { return S_OK; }

    // CBasePin
    HRESULT CheckMediaType(const CMediaType* pmt) override
    {
        m_Checked.push_back(*pmt);
        for (const CMediaType& mt : m_Accepted)
            if (mt == *pmt)
                return S_OK;
        return m_hrRefusal;
    }
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override
    {
        if (iPosition < 0)
            return E_INVALIDARG;
        if (iPosition >= static_cast<int>(m_Offered.size()))
            return VFW_S_NO_MORE_ITEMS;
        *pMediaType = m_Offered[static_cast<std::size_t>(iPosition)];
        return S_OK;
    }
    HRESULT CheckConnect(IPin* pPin) override
    {
        const HRESULT hr = CBasePin::CheckConnect(pPin);
        return FAILED(hr) ? hr : m_hrCheckConnect;
    }
    HRESULT CompleteConnect(IPin* pReceivePin) override
    {
        m_cCompleteConnect++;
        const HRESULT hr = CBasePin::CompleteConnect(pReceivePin);
        return FAILED(hr) ? hr : m_hrCompleteConnect;
    }
    HRESULT BreakConnect() override
    {
        m_cBreakConnect++;
        return CBasePin::BreakConnect();
    }
    HRESULT Active() override { return Logged("A", m_hrActive); }
    HRESULT Inactive() override { return Logged("I", m_hrInactive); }
    HRESULT Run(REFERENCE_TIME tStart) override
    {
        return Logged("R", m_hrRun, std::string("@").append(std::to_string(tStart)));
    }

    // Marks the pin connected to pPeer without the protocol, for the state tests.
    void FakeConnect(IPin* pPeer)
    {
        pPeer->AddRef();
        m_Connected = pPeer;
    }
    void FakeDisconnect() { SafeRelease(m_Connected); }
    void BumpTypeVersion() { IncrementTypeVersion(); }
    LONG Refs()
    {
        AddRef();
        return static_cast<LONG>(Release());
    }

    std::vector<CMediaType> m_Offered;   // GetMediaType's list
    std::vector<CMediaType> m_Accepted;  // CheckMediaType's S_OK list
    HRESULT m_hrRefusal = S_FALSE;
    HRESULT m_hrCheckConnect = S_OK;
    HRESULT m_hrCompleteConnect = S_OK;
    HRESULT m_hrActive = S_OK;
    HRESULT m_hrInactive = S_OK;
    HRESULT m_hrRun = S_OK;
    int m_cCompleteConnect = 0;
    int m_cBreakConnect = 0;
    std::vector<CMediaType> m_Checked;  // every type CheckMediaType saw

private:
    HRESULT Logged(const char* what, HRESULT hr, const std::string& extra = "")
    {
        m_pTestFilter->m_Log.push_back(what + std::to_string(m_Tag) + extra);
        return hr;
    }

    CTestFilter* m_pTestFilter;
    int m_Tag;
};

}  // namespace testkit
