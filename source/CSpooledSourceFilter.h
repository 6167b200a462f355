// CSpooledSourceFilter: a source filter, as the system's file source is one,
// for an input that can be read only once and in order: an anonymous or a
// named pipe, standard input, a device, a file handle that cannot seek. One
// output pin, "Output", offers IAsyncReader over a CSpool that a thread of its
// own fills from the input, typed MEDIATYPE_Stream with the subtype the first
// bytes show (IdentifyInput): MEDIASUBTYPE_MPEG1System for an ISO/IEC 11172-1
// pack header, MEDIASUBTYPE_MPEG2_TRANSPORT for transport packets,
// MEDIASUBTYPE_MPEG2_PROGRAM otherwise (left to the splitter's probe).
//
// The input is given by name through IFileSourceFilter::Load ("-" for standard
// input, "\\.\pipe\NAME" for a named pipe, any other name CreateFile opens) or
// as a handle through ISpooledSource::LoadHandle. Loading waits until the
// first 64 KiB have arrived or the writer has closed the input, so that the
// type is known, then up to a second more for what the probe's look for
// streams that start late reads (so that the probe of a fast input sees what
// it would see in a file, and a live one is held back no longer); an input
// that ends at once is loaded empty, and the splitter finds no stream in it,
// as in an empty file.
//
// A source that is still growing: Length reports what has arrived as
// available and one headroom beyond it as the total until the writer closes
// the input, so that the splitter's reader asks for the next block; a read of
// bytes not yet arrived waits for them (a flush ends the wait with
// VFW_E_WRONG_STATE); at the end a read comes back short (S_FALSE) and the
// total is what arrived. The splitter's probe reads at connection come first
// and are all kept; once the pin is active the spool releases what lies well
// behind the furthest read, so that memory stays bounded however long the
// input runs, and a read before what it still holds fails with
// kSpoolReadBehind (E_INVALIDARG): seeking backwards on such an input is
// refused, seeking forwards reads on.
//
// Queued reads: Request checks and queues a sample; the read itself happens in
// the WaitForNext that hands the sample back, on the caller's thread. Flushing
// nests, as the file source's does.
//
// Locks: the filter lock (also the pin's) guards loading and connection; the
// spool and the measured rate are replaced only while the pin is not
// connected, so reads and property queries need no lock of the filter. m_mutexRequests guards the request queue and the flush
// depth and is taken alone.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CBasePin.h"
#include "baseclasses/MediaType.h"
#include "baseclasses/Sync.h"
#include "host/CSpool.h"
#include "source/ISpooledSource.h"

class CSpooledSourceFilter;

class CSpooledSourcePin : public CBasePin {
public:
    CSpooledSourcePin(CSpooledSourceFilter* pSource, CCritSec* pLock, HRESULT* phr);

    // IAsyncReader (answered by the member reader), then CBasePin's.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // CBasePin
    // The loaded input's type, or a partial type that matches it.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Position 0: the loaded input's type; nothing before Load.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // An input must be loaded first (VFW_E_NOT_CONNECTED otherwise).
    HRESULT CheckConnect(IPin* pPin) override;
    // The run begins: from here on the spool releases what lies behind the reader.
    HRESULT Active() override;

    // IPin: an output pin is never flushed from upstream.
    STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
    STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }

private:
    // IAsyncReader as an object of its own (its BeginFlush and EndFlush are not
    // IPin's); its reference counting and queries go to the pin.
    class CReader final : public IAsyncReader {
    public:
        CReader(CSpooledSourcePin* pPin, CSpooledSourceFilter* pSource) : m_pPin(pPin), m_pSource(pSource) {}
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
        CSpooledSourcePin* m_pPin;
        CSpooledSourceFilter* m_pSource;
    };

    CReader m_Reader;
    CSpooledSourceFilter* m_pSource;
};

class CSpooledSourceFilter : public CBaseFilter,
                             public IFileSourceFilter,
                             public ISpooledSource,
                             public IKsPropertySet {
public:
    // The class factory's creation function.
    static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    CSpooledSourceFilter(LPUNKNOWN pUnk, HRESULT* phr);
    // The spool's thread stops here (a read that waits is cancelled).
    ~CSpooledSourceFilter() override;

    DECLARE_IUNKNOWN

    // IFileSourceFilter, ISpooledSource, IKsPropertySet, then CBaseFilter's.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IFileSourceFilter
    // Opens the name and reads it through a spool (see above); pmt is ignored
    // (the type comes from the bytes). Only while the pin is not connected
    // (VFW_E_ALREADY_CONNECTED); an input loaded before is closed. Failures:
    // HRESULT_FROM_WIN32 of the open error (ERROR_FILE_NOT_FOUND for a pipe no
    // server offers, ...), or of the first read.
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    // The name loaded (CoTaskMemAlloc'd) and the output type; E_FAIL before Load.
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // ISpooledSource
    STDMETHODIMP LoadHandle(HANDLE hInput, LPCOLESTR pszName) override;
    STDMETHODIMP GetProgress(LONGLONG* pllArrived, BOOL* pbEnded, BOOL* pbReaderWaiting) override;
    STDMETHODIMP SetSpoolMemory(ULONGLONG cbMemory) override;
    STDMETHODIMP GetSpoolUse(ULONGLONG* pcbPeakMemory, ULONGLONG* pcbSpilled) override;

    // IKsPropertySet, property set GUID_NULL, the values the splitter asks its
    // source for, in the instance-data buffer and, when one of 8 bytes is
    // given, the property-data buffer as well: 6 the byte rate (double)
    // measured over the bytes there at Load (MeasureStreamTiming; not answered
    // when they hold nothing to measure with), which places a seek forward;
    // 7 the byte limit for seeking (LONGLONG 0, none); 8 the source clock's rate
    // (double 1.0).
    STDMETHODIMP Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData, LPVOID pPropData,
                     DWORD cbPropData) override;
    STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData, LPVOID pPropData,
                     DWORD cbPropData, DWORD* pcbReturned) override;
    STDMETHODIMP QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override;

    // CBaseFilter
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    BOOL IsLoaded() const { return m_pSpool != nullptr; }
    const CMediaType& OutputType() const { return m_mtOutput; }
    void StartReleasing();

    // What the pin's IAsyncReader does.
    HRESULT RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps, IMemAllocator** ppActual);
    HRESULT Request(IMediaSample* pSample, DWORD_PTR dwUser);
    HRESULT WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser);
    HRESULT SyncReadAligned(IMediaSample* pSample);
    HRESULT SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer);
    HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable);
    HRESULT BeginFlush();
    HRESULT EndFlush();

private:
    struct PendingRequest {
        IMediaSample* pSample;
        DWORD_PTR dwUser;
        HRESULT hrCancelled;  // VFW_E_WRONG_STATE once a flush cancelled it
    };

    // Reads pInput through a new spool, waits for its first bytes and takes the
    // type from them; the filter lock is held.
    HRESULT LoadInput(std::unique_ptr<ISpoolInput> pInput, bool bWriterWaits, LPCOLESTR pszName);
    // The byte range a queued or aligned sample asks for (its times / UNITS).
    HRESULT SampleRange(IMediaSample* pSample, LONGLONG* pllStart, LONG* pcb);
    // A read through the spool that waits for bytes not arrived until they
    // come, the input ends or a flush begins.
    HRESULT ReadSpool(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead);
    BOOL IsFlushing();

    CCritSec m_csFilter;
    CSpooledSourcePin* m_pPin = nullptr;  // one counted reference, released in the destructor
    std::unique_ptr<CSpool> m_pSpool;
    std::wstring m_name;
    CMediaType m_mtOutput;
    LONG m_lAlign = 1;
    ULONGLONG m_cbMemory = 0;  // the next Load's memory bound; 0: the spool's default
    double m_dByteRate = 0.0;  // measured at Load; 0.0: unknown

    std::mutex m_mutexRequests;
    std::condition_variable m_cvRequests;
    std::deque<PendingRequest> m_requests;
    LONG m_lFlushDepth = 0;
};
