// CDigestSink: a renderer with one input pin that takes exactly one media type
// and keeps the MD5 and count of every byte it receives since the last flush,
// and the bytes themselves when asked. End of stream is posted to the graph as
// EC_COMPLETE once per run. Built on the base classes, so it runs in any
// DirectShow graph.
//
// Threads: samples and end of stream arrive on the upstream thread, flushes and
// state changes on the control thread; m_csData guards what is received and is
// taken after the filter lock, never before it.
#pragma once

#include <string>
#include <vector>

#include "baseclasses/MediaType.h"
#include "baseclasses/Sync.h"
#include "common/Md5.h"
#include "host/COneInputSink.h"

// A renderer to the graph (IAMFilterMiscFlags), whose IMediaSeeking passes every
// call to the peer of its input pin, as renderers do.
class CDigestSink final : public COneInputSink, public IAMFilterMiscFlags, public IMediaSeeking {
public:
    // Accepts only this major type and subtype. Starts with one reference.
    CDigestSink(const GUID& majortype, const GUID& subtype, BOOL bKeepBytes, HRESULT* phr);
    ~CDigestSink() override;

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IAMFilterMiscFlags
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    // IMediaSeeking
    STDMETHODIMP GetCapabilities(DWORD* p) override;
    STDMETHODIMP CheckCapabilities(DWORD* p) override;
    STDMETHODIMP IsFormatSupported(const GUID* p) override;
    STDMETHODIMP QueryPreferredFormat(GUID* p) override;
    STDMETHODIMP GetTimeFormat(GUID* p) override;
    STDMETHODIMP IsUsingTimeFormat(const GUID* p) override;
    STDMETHODIMP SetTimeFormat(const GUID* p) override;
    STDMETHODIMP GetDuration(LONGLONG* p) override;
    STDMETHODIMP GetStopPosition(LONGLONG* p) override;
    STDMETHODIMP GetCurrentPosition(LONGLONG* p) override;
    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                   const GUID* pSourceFormat) override;
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                              DWORD dwStopFlags) override;
    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    STDMETHODIMP SetRate(double dRate) override;
    STDMETHODIMP GetRate(double* pdRate) override;
    STDMETHODIMP GetPreroll(LONGLONG* p) override;

    ULONGLONG Bytes();
    LONG Samples();
    LONG EndOfStreamCount();
    std::string Digest();
    std::vector<BYTE> KeptBytes();
    // Set when end of stream arrives or cb bytes have arrived (manual reset);
    // from then on the stream is held (Receive waits) until a flush, a stop or
    // OpenGate.
    HANDLE BytesEvent() const { return m_hBytes; }
    void HoldAfter(ULONGLONG cb);
    void OpenGate() { SetEvent(m_hGate); }

private:
    // COneInputSink
    HRESULT CheckInputType(const CMediaType& mt) override;
    HRESULT OnReceive(IMediaSample* pSample) override;
    HRESULT OnEndOfStream() override;
    // What arrives after a flush starts the stream anew (a seek).
    void OnBeginFlush() override;
    void OnInactive() override { OpenGate(); }

    // The upstream pin's IMediaSeeking (a counted reference), or null.
    IMediaSeeking* Upstream();

    GUID m_majortype;
    GUID m_subtype;
    BOOL m_bKeepBytes;

    CCritSec m_csData;
    CMd5 m_md5;
    ULONGLONG m_cb = 0;
    LONG m_cSamples = 0;
    LONG m_cEndOfStream = 0;
    ULONGLONG m_cbSignal = 0;
    std::vector<BYTE> m_bytes;
    HANDLE m_hBytes;
    HANDLE m_hGate;  // manual reset, set while samples may pass
};
