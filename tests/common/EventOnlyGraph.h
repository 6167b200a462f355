// A filter graph that only takes events: IMediaEventSink hands each one to
// OnEvent, and every IFilterGraph method answers E_NOTIMPL. It lives on the stack
// or in a fixture; the references it hands out are only counted.
#pragma once

#include <atomic>

#include "winapi/Interfaces.h"
#include "winapi/Unknown.h"

class CEventOnlyGraph : public IFilterGraph, public IMediaEventSink {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IFilterGraph)
            return GetInterface(static_cast<IFilterGraph*>(this), ppv);
        if (riid == IID_IMediaEventSink)
            return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++m_cRef); }
    ULONG Release() override { return static_cast<ULONG>(--m_cRef); }

    // IFilterGraph
    HRESULT AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    HRESULT EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
    HRESULT FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    HRESULT ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT Reconnect(IPin*) override { return E_NOTIMPL; }
    HRESULT Disconnect(IPin*) override { return E_NOTIMPL; }
    HRESULT SetDefaultSyncSource() override { return E_NOTIMPL; }

    // IMediaEventSink
    HRESULT Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override
    {
        OnEvent(code, p1, p2);
        return S_OK;
    }

    // The references held on the graph now.
    LONG RefCount() const { return m_cRef; }

protected:
    CEventOnlyGraph() = default;
    ~CEventOnlyGraph() = default;

    virtual void OnEvent(LONG code, LONG_PTR p1, LONG_PTR p2) = 0;

private:
    std::atomic<LONG> m_cRef{0};
};
