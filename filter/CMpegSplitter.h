// CMpegSplitter: the module's one filter. It completes the splitter filter base
// with what is particular to MPEG: the stream clock and the input pin it builds,
// the parser chosen by the input subtype, the registration record and the input
// type check. It also hands out the clock's IReferenceClock and a property set of
// its own (IKsPropertySet) through which an application turns the push-source
// behaviour of the output pins and of the clock on and off.
//
// The property set GUID_NULL has two properties, each one 32-bit value passed as
// the instance length, written and read whole without a lock (Set may be called
// on any thread):
//   1  the push-source flag; the output pins and the clock read it at each use.
//   2  direct delivery (CBaseSplitterFilter::IsDirectDelivery), off by default;
//      read when the filter pauses from stopped.
#pragma once

#include "filter/CBaseSplitterFilter.h"
#include "winapi/Interfaces.h"

class CMpegSplitter : public CBaseSplitterFilter, public IKsPropertySet {
public:
    // The factory function of the class factory's template: null when out of
    // memory (*phr left as it is); a failure of the clock or the input pin stays
    // in *phr, and the class factory then deletes the object.
    static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    // The base as "mrvMPEGsplitterFilter", the clock "CSystemClock" with the
    // filter's one reference on it, the input pin, then the push-source flag on.
    CMpegSplitter(LPUNKNOWN pUnk, HRESULT* phr);
    // Gives back the filter's reference on the clock; the base then deletes the
    // pins.
    ~CMpegSplitter() override;

    DECLARE_IUNKNOWN
    // IReferenceClock goes whole to the clock (the interface is counted on the
    // clock); IKsPropertySet is the filter's own; the rest is CBaseFilter's.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IKsPropertySet
    // Set GUID_NULL, id 1 or 2: the push-source flag or the direct-delivery
    // switch takes the value passed as the instance length (the data pointers
    // and the property length are not read). Another id of the set: no effect.
    // S_OK; another set: E_FAIL.
    STDMETHODIMP Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                LPVOID pPropData, DWORD cbPropData) override;
    // S_OK; nothing is read or written.
    STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override;
    // E_POINTER for a null pTypeSupport; else 0 is written first, another set
    // gives E_FAIL, id 1 of GUID_NULL gives KSPROPERTY_SUPPORT_GET, id 2
    // KSPROPERTY_SUPPORT_SET, and S_OK.
    STDMETHODIMP QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override;

    // CBaseFilter
    const AMOVIESETUP_FILTER* GetSetupData() override;

    // CBaseSplitterFilter
    // Only MEDIATYPE_Stream (else VFW_E_TYPE_NOT_ACCEPTED). Its subtypes
    // MEDIASUBTYPE_MPEG1System, MEDIASUBTYPE_MPEG2_PROGRAM and GUID_NULL are the
    // ones the filter knows; any other subtype is let through as well, and the
    // probe at connection decides whether the data is a stream the filter reads.
    HRESULT CheckInputType(const CMediaType* pmt) override;
    // The system-stream parser for MEDIASUBTYPE_MPEG1System, else the
    // program-stream parser; null when out of memory.
    CStreamParser* CreateParser(ISplitterCallback* pCallback, const CMediaType* pmt) override;
};
