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
// The pin, its IAsyncReader, the queued reads and IKsPropertySet are
// CAsyncSourceFilter's. Queued reads: Request checks and queues a sample; the
// read itself happens in the WaitForNext that hands the sample back, on the
// caller's thread. Flushing nests, as the file source's does.
//
// IKsPropertySet answers 6, the byte rate, with the rate measured over the
// bytes there at Load (MeasureStreamTiming; not answered when they hold nothing
// to measure with), which places a seek forward; 7 and 8 as the file source.
//
// Locks: the filter lock (also the pin's) guards loading and connection; the
// spool and the measured rate are replaced only while the pin is not
// connected, so reads and property queries need no lock of the filter. The
// request queue's lock guards the queued reads and the flush depth and is
// taken alone.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "baseclasses/MediaType.h"
#include "host/CAsyncSourceFilter.h"
#include "host/CSpool.h"
#include "source/ISpooledSource.h"

class CSpooledSourceFilter : public CAsyncSourceFilter, public IFileSourceFilter, public ISpooledSource {
public:
    // The class factory's creation function.
    static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    CSpooledSourceFilter(LPUNKNOWN pUnk, HRESULT* phr);
    // The spool's thread stops here (a read that waits is cancelled).
    ~CSpooledSourceFilter() override;

    DECLARE_IUNKNOWN

    // IFileSourceFilter, ISpooledSource, then CAsyncSourceFilter's.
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

    // CAsyncSourceFilter
    BOOL IsLoaded() const override { return m_pSpool != nullptr; }
    const CMediaType& OutputType() const override { return m_mtOutput; }
    // Measured at Load (see above); 0.0 when unknown.
    double ByteRate() override { return m_dByteRate; }
    // What has arrived as available; one headroom beyond it as the total while
    // the input is open (see above).
    HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;

protected:
    // A read through the spool that waits for bytes not arrived until they
    // come, the input ends or a flush begins.
    HRESULT ReadStream(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override;
    // The run begins: from here on the spool releases what lies behind the reader.
    void OnActive() override;

private:
    // Reads pInput through a new spool, waits for its first bytes and takes the
    // type from them; the filter lock is held.
    HRESULT LoadInput(std::unique_ptr<ISpoolInput> pInput, bool bWriterWaits, LPCOLESTR pszName);

    std::unique_ptr<CSpool> m_pSpool;
    std::wstring m_name;
    CMediaType m_mtOutput;
    ULONGLONG m_cbMemory = 0;  // the next Load's memory bound; 0: the spool's default
    double m_dByteRate = 0.0;  // measured at Load; 0.0: unknown
};
