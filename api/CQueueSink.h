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

#include "api/CSampleTarget.h"
#include "baseclasses/MediaType.h"
#include "host/COneInputSink.h"

class CQueueSink final : public COneInputSink {
public:
    // The filter starts with one reference, its creator's. pQueue outlives it.
    // bNeverBlocks: the target takes every sample without waiting.
    CQueueSink(CSampleTarget* pQueue, int stream, const CMediaType& type, bool bNeverBlocks, HRESULT* phr);

private:
    // COneInputSink
    HRESULT CheckInputType(const CMediaType& mt) override { return mt == m_type ? S_OK : S_FALSE; }
    HRESULT OnReceive(IMediaSample* pSample) override { return m_pQueue->Push(m_stream, pSample); }
    HRESULT OnEndOfStream() override;
    void OnActive() override { m_pQueue->SetRunning(m_stream, true); }
    // A push waiting for room ends first, so the upstream queue thread can stop.
    void OnInactive() override { m_pQueue->SetRunning(m_stream, false); }
    void OnBeginFlush() override { m_pQueue->BeginFlush(m_stream); }
    void OnEndFlush() override { m_pQueue->EndFlush(m_stream); }
    // S_FALSE for a target that never waits, so the splitter may deliver on
    // its reader thread.
    HRESULT CanBlock() override { return m_bNeverBlocks ? S_FALSE : S_OK; }

    CSampleTarget* m_pQueue;
    const int m_stream;
    const CMediaType m_type;
    const bool m_bNeverBlocks;
};
