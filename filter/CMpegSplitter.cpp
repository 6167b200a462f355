#include "filter/CMpegSplitter.h"

#include <new>

#include "filter/MpegSplitterSetup.h"
#include "input/CSplitterInputPin.h"
#include "output/CStreamClock.h"

CUnknown* CMpegSplitter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr)
{
    return new (std::nothrow) CMpegSplitter(pUnk, phr);
}

CMpegSplitter::CMpegSplitter(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseSplitterFilter(L"mrvMPEGsplitterFilter", pUnk, CLSID_MpegSplitter, phr)
{
    // The clock shares the filter's outer object. The filter's own reference is
    // taken on the clock's own count (the non-delegating side): when the filter
    // is aggregated, a reference through the clock's IReferenceClock would be
    // one on the outer object, which the filter would then keep alive forever.
    m_pClock = new (std::nothrow) CStreamClock(L"CSystemClock", pUnk, phr, this);
    if (m_pClock)
        m_pClock->NonDelegatingAddRef();

    // A null pin (out of memory) leaves a filter without pins; the base's walks
    // test for it.
    m_pInput = new (std::nothrow) CSplitterInputPin(this, phr);

    SetPushSource(1);
}

CMpegSplitter::~CMpegSplitter()
{
    if (CStreamClock* pClock = m_pClock) {
        // The graph may hold the clock longer than the filter lives (and the
        // base's release of the graph's clock comes after this filter's parts
        // are gone): from here on the clock must not reach the filter.
        pClock->DetachFilter();
        m_pClock = nullptr;
        pClock->NonDelegatingRelease();
    }
}

HRESULT CMpegSplitter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IReferenceClock) {
        if (!m_pClock) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return m_pClock->NonDelegatingQueryInterface(riid, ppv);
    }
    if (riid == IID_IKsPropertySet)
        return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    return CBaseSplitterFilter::NonDelegatingQueryInterface(riid, ppv);
}

// IKsPropertySet

STDMETHODIMP CMpegSplitter::Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID /*pInstanceData*/, DWORD cbInstanceData,
                           LPVOID /*pPropData*/, DWORD /*cbPropData*/)
{
    if (guidPropSet != GUID_NULL)
        return E_FAIL;
    // The value travels in the instance length, so no buffer is ever read.
    if (dwPropID == 1)
        SetPushSource(static_cast<LONG>(cbInstanceData));
    else if (dwPropID == 2)
        SetDirectDelivery(static_cast<LONG>(cbInstanceData));
    return S_OK;
}

STDMETHODIMP CMpegSplitter::Get(REFGUID /*guidPropSet*/, DWORD /*dwPropID*/, LPVOID /*pInstanceData*/,
                           DWORD /*cbInstanceData*/, LPVOID /*pPropData*/, DWORD /*cbPropData*/,
                           DWORD* /*pcbReturned*/)
{
    return S_OK;
}

STDMETHODIMP CMpegSplitter::QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport)
{
    if (!pTypeSupport)
        return E_POINTER;
    *pTypeSupport = 0;
    if (guidPropSet != GUID_NULL)
        return E_FAIL;
    if (dwPropID == 1)
        *pTypeSupport = KSPROPERTY_SUPPORT_GET;
    else if (dwPropID == 2)
        *pTypeSupport = KSPROPERTY_SUPPORT_SET;
    return S_OK;
}

// CBaseFilter

const AMOVIESETUP_FILTER* CMpegSplitter::GetSetupData()
{
    return &sudMpegSplitter;
}

// CBaseSplitterFilter

HRESULT CMpegSplitter::CheckInputType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    if (*pmt->Type() != MEDIATYPE_Stream)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // MEDIASUBTYPE_MPEG1System, MEDIASUBTYPE_MPEG2_PROGRAM and GUID_NULL (a source
    // that does not know what it holds) are the subtypes the filter is made for.
    // A transport stream is refused here: its PES start codes would pass the
    // probe, and every payload would then carry the transport packet headers
    // that cut through it. Other subtypes are not refused: a source may label a
    // program stream in its own way, and the probe at connection refuses data it
    // cannot parse.
    if (*pmt->Subtype() == MEDIASUBTYPE_MPEG2_TRANSPORT)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

CStreamParser* CMpegSplitter::CreateParser(ISplitterCallback* pCallback, const CMediaType* pmt)
{
    return ::CreateParser(pCallback, pmt);
}
