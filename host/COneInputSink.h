// COneInputSink: the base of a sink (renderer) with one input pin, "Input", for
// the sinks an application puts at the end of its branches: the library's
// queue sink, the host's recording sink, the Windows test's digest sink. The
// pin makes the checks every input pin makes (stopped, flushing, the base
// Receive's) and passes each streaming call on to the filter; the filter posts
// EC_COMPLETE at most once per run (again after a flush or a new start from
// stopped). Built on the base classes alone, so it compiles for any platform.
//
// Threads: samples, segments, end of stream and end of flush arrive on the
// upstream pin's thread; begin-flush and state changes on the control thread.
// The filter lock (m_csFilter: the CBaseFilter lock, also the pin's) guards
// state and connection.
#pragma once

#include <atomic>

#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CBaseInputPin.h"
#include "baseclasses/MediaType.h"
#include "baseclasses/Sync.h"
#include "host/ComPtr.h"

class COneInputSink;

class COneInputSinkPin final : public CBaseInputPin {
public:
    COneInputSinkPin(COneInputSink* pSink, CCritSec* pLock, HRESULT* phr);

    // CBasePin
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    // IPin
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IMemInputPin
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    // Receive for each sample in turn, without an interface call per sample.
    STDMETHODIMP ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override;

private:
    COneInputSink* m_pSink;
};

class COneInputSink : public CBaseFilter {
public:
    // CBaseFilter
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pPin.get() : nullptr; }

    COneInputSinkPin* InputPin() const { return m_pPin.get(); }

protected:
    // The filter starts with one reference, its creator's; *phr is set to a
    // failure only.
    COneInputSink(LPCWSTR pName, HRESULT* phr);
    ~COneInputSink() override;

    // The pin's streaming calls, after its own checks.
    // S_OK for a type the sink takes, S_FALSE otherwise.
    virtual HRESULT CheckInputType(const CMediaType& mt) = 0;
    virtual HRESULT OnReceive(IMediaSample* pSample) = 0;
    // End of stream in a run that is neither stopped nor flushing; the sink
    // calls PostCompleteOnce where its order of events wants it.
    virtual HRESULT OnEndOfStream() = 0;
    // After the pin is active.
    virtual void OnActive() {}
    // Before the pin goes inactive: a Receive that waits must end, so that
    // the upstream thread can stop.
    virtual void OnInactive() {}
    // After the pin's flushing mark is set.
    virtual void OnBeginFlush() {}
    // Before the pin's flushing mark is cleared.
    virtual void OnEndFlush() {}
    virtual void OnNewSegment(REFERENCE_TIME /*tStart*/, REFERENCE_TIME /*tStop*/, double /*dRate*/) {}
    // Before the samples of one ReceiveMultiple are received.
    virtual void OnReceiveMultiple() {}
    // S_FALSE for a sink that never waits in Receive.
    virtual HRESULT CanBlock() { return S_OK; }

    // Posts EC_COMPLETE (with lParam2) unless it was posted in this run.
    void PostCompleteOnce(LONG_PTR lParam2 = 0);

    CCritSec m_csFilter;

private:
    friend class COneInputSinkPin;

    mpegsplit::ComPtr<COneInputSinkPin> m_pPin;  // disconnected in the destructor, then let go
    std::atomic<bool> m_bCompletePosted{false};
};
