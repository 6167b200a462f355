// CAsyncSourceFilter: what every source filter that offers IAsyncReader, the
// pull interface the splitter's input pin needs, shares; the file source
// (CFileSource) and the Windows module's spooled source (CSpooledSourceFilter)
// stand on it and add where their bytes come from. Portable: it builds on the
// repo's own layer and on the system's DirectShow alike.
//
// One output pin, "Output" (CAsyncSourcePin), typed with the subclass's
// OutputType: it accepts that type or a partial type that matches it, offers it
// at position 0 once a source is loaded, and connects only then
// (VFW_E_NOT_CONNECTED otherwise). Its IAsyncReader, an object of its own, goes
// to the filter's reader operations below.
//
// Reads: SyncRead and SyncReadAligned read at a position through the
// subclass's ReadStream, which may wait for bytes (it must return when a flush
// begins, WaitForFlush); a read that meets the end comes back short (S_FALSE).
// After a read the flush did not cut short, CheckUnchanged may fail it (a file
// that can no longer be trusted), and NoteRead sees every successful read.
// A sample's bytes are the range its times name (start / UNITS .. stop / UNITS);
// a start off the alignment RequestAllocator settled on fails with
// VFW_E_BADALIGN.
//
// Allocators: the reads copy into any buffer, so no alignment is asked for (a
// larger power of two asked for is kept) and no prefix; the preferred allocator
// is used when it takes the properties, else one of the filter's own.
//
// Flushing (IAsyncReader::BeginFlush, EndFlush) nests (CAsyncRequestQueue).
// While flushing, reads and requests fail with VFW_E_WRONG_STATE, and requests
// queued before it come back from WaitForNext with VFW_E_WRONG_STATE; a read a
// flush cut short fails with VFW_E_WRONG_STATE rather than report an end.
//
// The filter answers IKsPropertySet, property set GUID_NULL, with the values a
// downstream splitter asks for, written into the instance-data buffer (the form
// the splitter uses) and, when one of 8 bytes is given, into the property-data
// buffer as well: 6 the byte rate (double, the subclass's ByteRate; not
// answered while it is unknown), 7 the byte limit for seeking (LONGLONG 0, no
// limit), 8 the rate of the source's clock (double 1.0).
//
// Locks: the filter lock (m_csFilter, the CBaseFilter lock, also the pin's)
// guards loading and connection; the reads take none of it. The request queue
// has its own lock, taken alone.
#pragma once

#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CBasePin.h"
#include "baseclasses/MediaType.h"
#include "baseclasses/Sync.h"
#include "host/CAsyncRequestQueue.h"
#include "winapi/Interfaces.h"

class CAsyncSourceFilter;

class CAsyncSourcePin : public CBasePin {
public:
    CAsyncSourcePin(CAsyncSourceFilter* pSource, CCritSec* pLock, HRESULT* phr);

    // IAsyncReader (answered by the member reader), then CBasePin's.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // CBasePin
    // The loaded source's type, or a partial type that matches it.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Position 0: the loaded source's type; nothing before it is loaded.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // A source must be loaded first (VFW_E_NOT_CONNECTED otherwise).
    HRESULT CheckConnect(IPin* pPin) override;
    // The run begins: the filter's OnActive, then CBasePin's.
    HRESULT Active() override;

    // IPin: an output pin is never flushed from upstream.
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }

private:
    // IAsyncReader as an object of its own (its BeginFlush and EndFlush are not
    // IPin's); its reference counting and queries go to the pin.
    class CReader final : public IAsyncReader {
    public:
        CReader(CAsyncSourcePin* pPin, CAsyncSourceFilter* pSource) : m_pPin(pPin), m_pSource(pSource) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_pPin->QueryInterface(riid, ppv); }
        STDMETHODIMP_(ULONG) AddRef() override { return m_pPin->AddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_pPin->Release(); }

        STDMETHODIMP RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                      IMemAllocator** ppActual) override;
        STDMETHODIMP Request(IMediaSample* pSample, DWORD_PTR dwUser) override;
        STDMETHODIMP WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) override;
        STDMETHODIMP SyncReadAligned(IMediaSample* pSample) override;
        STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
        STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;
        STDMETHODIMP BeginFlush() override;
        STDMETHODIMP EndFlush() override;

    private:
        CAsyncSourcePin* m_pPin;
        CAsyncSourceFilter* m_pSource;
    };

    CReader m_Reader;
    CAsyncSourceFilter* m_pSource;
};

class CAsyncSourceFilter : public CBaseFilter, public IKsPropertySet {
public:
    // *phr gets the failure to make the pin (E_OUTOFMEMORY).
    CAsyncSourceFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr);
    ~CAsyncSourceFilter() override;

    DECLARE_IUNKNOWN

    // IKsPropertySet, then CBaseFilter's.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // CBaseFilter
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    // IKsPropertySet (see above)
    STDMETHODIMP Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData) override;
    STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                     LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override;
    STDMETHODIMP QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override;

    CAsyncSourcePin* OutputPin() const { return m_pPin; }
    // Whether a source is loaded, and its type (read under the filter lock or
    // while the pin is connected, when neither changes).
    virtual BOOL IsLoaded() const = 0;
    virtual const CMediaType& OutputType() const = 0;
    // The average byte rate property 6 answers; 0.0 when unknown.
    virtual double ByteRate() = 0;
    // The alignment RequestAllocator settled on (1 until then).
    LONG Alignment() const { return m_lAlign; }

    // The reader's operations (IAsyncReader semantics), called by the pin's reader.
    HRESULT RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps, IMemAllocator** ppActual);
    HRESULT Request(IMediaSample* pSample, DWORD_PTR dwUser);
    HRESULT WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser);
    HRESULT SyncReadAligned(IMediaSample* pSample);
    HRESULT SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer);
    virtual HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) = 0;
    HRESULT BeginFlush();
    HRESULT EndFlush();

    BOOL IsFlushing();

protected:
    // Reads up to cb bytes at llPosition into pBuffer; *pcbRead is what was
    // read (fewer at the end). S_OK, or the failure. It may wait; a wait must
    // end when a flush begins (WaitForFlush).
    virtual HRESULT ReadStream(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) = 0;
    // After a read of cbWanted bytes at llStart that got cbRead and that no
    // flush cut short: a failure fails the read. S_OK here.
    virtual HRESULT CheckUnchanged(LONGLONG /*llStart*/, LONG /*cbWanted*/, LONG /*cbRead*/) { return S_OK; }
    // After every read that succeeded, flush or not. Nothing here.
    virtual void NoteRead(LONGLONG /*llStart*/, LONG /*cbWanted*/, LONG /*cbRead*/) {}
    // The pin becomes active (the run begins). Nothing here.
    virtual void OnActive() {}
    // Waits until a flush begins or the time-out passes; TRUE when flushing.
    BOOL WaitForFlush(DWORD dwTimeout);
    // Disconnects the pin: a subclass's destructor calls it before it lets go
    // of the bytes the pin reads (the base's destructor does it too).
    void DisconnectOutput();

    CCritSec m_csFilter;

private:
    friend class CAsyncSourcePin;

    // The byte range a sample's times name: start / UNITS .. stop / UNITS.
    HRESULT SampleRange(IMediaSample* pSample, LONGLONG* pllStart, LONG* pcb);
    // A read with its checks and flush rules (see above).
    HRESULT ReadChecked(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead);

    CAsyncSourcePin* m_pPin = nullptr;  // one counted reference, released in the destructor
    LONG m_lAlign = 1;
    CAsyncRequestQueue m_requests;
};
