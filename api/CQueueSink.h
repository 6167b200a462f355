// CQueueSink: the renderer the library puts behind each chosen splitter pin.
// Its one input pin, "Input", takes exactly the media type it is set up for and
// hands every sample to the shared CSampleTarget (the queue, or the caller's
// function) under its stream index; end of stream goes there too and is posted to the graph as
// EC_COMPLETE, once per run (again after a flush).
//
// Threads: samples and end of stream arrive on the splitter pin's queue thread
// (or its reader thread, when it delivers directly);
// flushes and state changes on the control thread. The filter lock (the
// CBaseFilter lock, also the pin's) guards state and connection and is never
// held while the queue waits.
#pragma once

#include <atomic>

#include "api/CSampleTarget.h"
#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CBaseInputPin.h"
#include "baseclasses/MediaType.h"
#include "baseclasses/Sync.h"
#include "host/ComPtr.h"

class CQueueSink;

class CQueueSinkPin : public CBaseInputPin {
public:
    CQueueSinkPin(CQueueSink* pSink, CCritSec* pLock, HRESULT* phr);

    // CBasePin
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    // IPin
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;

    // IMemInputPin
    HRESULT Receive(IMediaSample* pSample) override;
    // Receive for each sample in turn, as the base does, without an interface
    // call per sample: the splitter sends a batch per input block.
    HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) override;
    // S_FALSE for a target that never waits, so the splitter may deliver on
    // its reader thread.
    HRESULT ReceiveCanBlock() override;

private:
    CQueueSink* m_pSink;
};

class CQueueSink : public CBaseFilter {
public:
    // The filter starts with one reference, its creator's. pQueue outlives it.
    // bNeverBlocks: the target takes every sample without waiting.
    CQueueSink(CSampleTarget* pQueue, int stream, const CMediaType& type, bool bNeverBlocks, HRESULT* phr);
    ~CQueueSink() override;

    // CBaseFilter
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pPin.get() : nullptr; }

    CQueueSinkPin* InputPin() const { return m_pPin.get(); }

private:
    friend class CQueueSinkPin;

    CCritSec m_csFilter;
    mpegsplit::ComPtr<CQueueSinkPin> m_pPin;  // disconnected in the destructor, then let go
    CSampleTarget* m_pQueue;
    const int m_stream;
    const CMediaType m_type;
    const bool m_bNeverBlocks;
    std::atomic<bool> m_bCompletePosted{false};
};
