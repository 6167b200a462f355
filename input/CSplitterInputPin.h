// CSplitterInputPin: the splitter's single input pin, "Input". It accepts only a
// pull connection: the upstream pin must offer IAsyncReader, and the pin's own
// reader (CInputPinReader) pulls blocks into its CSequentialAllocator and hands
// them to the pin's IMemInputPin::Receive. IMemInputPin is not handed out, so no
// upstream pin can push samples. The streaming operations pass the work on to
// the filter under the filter's locks: Receive, EndOfStream and EndFlush under
// the receive lock, BeginFlush under the filter lock (so that it can decommit
// the allocator while the reader thread is inside Receive waiting for a buffer).
//
// The pin also keeps the upstream filter's IKsPropertySet, through which the
// filter reads properties 6 (byte rate), 7 (byte limit) and 8 (clock rate).
// Where the upstream filter answers no byte rate (the platform's own file
// source has no such property set), the pin measures the rate itself at
// connection, with a few reads through IAsyncReader (MeasureStreamTiming), and
// reports that instead; a rate the upstream filter reports always wins. The
// clock reads the properties on any thread, without the filter lock, while
// connection and disconnection set and drop the pointer: m_csUpstreamProps
// guards the pointer alone (a leaf lock, held for no call), and each query holds
// a reference of its own for the length of its Get.
//
// Reference counting: the pin starts with one reference, the filter's, which the
// filter gives back with Release when it deletes its input pin.
#pragma once

#include <atomic>

#include "input/CPullReader.h"
#include "baseclasses/CBaseInputPin.h"
#include "baseclasses/Sync.h"

class CBaseSplitterFilter;
class CSequentialAllocator;
class CSplitterInputPin;

// The input pin's member reader: forwards the reader's events to the pin.
class CInputPinReader : public CPullReader {
public:
    explicit CInputPinReader(CSplitterInputPin* pPin);
    ~CInputPinReader() override;

protected:
    // The pin's IMemInputPin::Receive.
    HRESULT OnReceive(IMediaSample* pSample) override;
    // The pin's IPin::EndOfStream.
    void OnEndOfStream() override;
    // VFW_E_WRONG_STATE (the filter stopped) and a failure the pin's Receive
    // has already reported are ignored; another failure goes to the graph as
    // EC_ERRORABORT; then end of stream.
    void OnError(HRESULT hr) override;
    void OnBeginFlush() override;
    void OnEndFlush() override;
    // The filter's queues send what they hold.
    void OnWaitForData() override;
};

class CSplitterInputPin : public CBaseInputPin {
public:
    CSplitterInputPin(CBaseSplitterFilter* pFilter, HRESULT* phr);
    // Releases the property set and disconnects the reader.
    ~CSplitterInputPin() override;

    // IMemInputPin is refused (E_NOINTERFACE); the rest is CBaseInputPin's.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // CBasePin
    // Starts the reader (commits the allocator, starts the thread), then the base.
    HRESULT Active() override;
    // Stops and joins the reader thread, then the base (decommits the allocator).
    HRESULT Inactive() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    // The filter's CheckInputType.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Direction check, a new CSequentialAllocator, and the reader bound to the
    // upstream IAsyncReader with it. Refused when the upstream reader does not
    // take the sequential allocator (VFW_E_NO_ALLOCATOR): the zero-copy path
    // needs its buffers.
    HRESULT CheckConnect(IPin* pPin) override;
    // The filter drops its parser and output pins, the reader disconnects, the
    // allocator and the property set go.
    HRESULT BreakConnect() override;
    // The filter's CompleteInputConnect, then the upstream filter's
    // IKsPropertySet, then the measured byte rate where upstream reports none.
    HRESULT CompleteConnect(IPin* pReceivePin) override;

    // IPin
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    // IMemInputPin
    // Under the receive lock: the streaming check (a stopped filter gives
    // VFW_E_WRONG_STATE, a flushing pin still passes), then the filter's Receive.
    // A result other than S_OK ends the stream; a failure is reported to the
    // graph as EC_ERRORABORT first (and marked, so the reader's error path does
    // not report it again).
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;  // E_NOTIMPL
    STDMETHODIMP ReceiveCanBlock() override;                                        // S_FALSE

    // Null while unconnected.
    CSequentialAllocator* SequentialAllocator() const;
    CPullReader* Reader() { return &m_Reader; }
    IAsyncReader* AsyncReader() { return m_Reader.AsyncReader(); }
    CBaseSplitterFilter* SplitterFilter() const { return m_pSplitter; }

    // Upstream property queries, safe on any thread: the value is passed as the
    // instance data; the result of Get is ignored, so a source that does not
    // answer leaves the default (0.0, 0, 1.0), except the byte rate: there the
    // rate measured at connection stands in (0.0 when nothing could be measured).
    double GetUpstreamByteRate();
    // The rate measured at connection; 0.0 when upstream reported one then or
    // nothing could be measured.
    double MeasuredByteRate() const { return m_dMeasuredByteRate.load(); }
    LONGLONG GetUpstreamByteLimit();
    double GetUpstreamRate();

    // Reader thread: whether Receive reported a failure since the last call.
    bool TakeFailureReported() { return m_bFailureReported.exchange(false); }

private:
    // Replaces the property set pointer (taking over pProps's reference) and
    // releases the old one outside the lock.
    void SetUpstreamProps(IKsPropertySet* pProps);
    // The property set with a reference for the caller, or null.
    IKsPropertySet* UpstreamProps();

    CInputPinReader m_Reader;
    // Measures the byte rate through the upstream reader when property 6 is not answered.
    void MeasureByteRateIfUnreported();

    CCritSec m_csUpstreamProps;
    IKsPropertySet* m_pUpstreamProps = nullptr;  // counted; null while unconnected
    // Written on the control thread at connection and disconnection, read by
    // seeking on any thread.
    std::atomic<double> m_dMeasuredByteRate{0.0};
    CBaseSplitterFilter* m_pSplitter;
    std::atomic<bool> m_bFailureReported{false};
};
