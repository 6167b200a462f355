// CSplitterOutputPin: one output pin of the splitter, one per elementary stream
// the parser found while probing. It offers the media types the parser added,
// connects with an allocator of its own (COutputSampleAllocator, handed to the
// downstream pin read-only), and while the filter is paused or running turns
// every span the parser hands over (IStreamSink::Deliver) into a media sample
// that points into the input block (nothing is copied) and queues it on a
// COutputQueue whose thread calls the downstream pin in batches of up to 50.
// The pin gathers the samples of an input block and hands them to the queue
// together (one ReceiveMultiple per 50 samples, and one for the rest at the end
// of the block), so that the queue's lock is taken per batch, not per sample;
// a sample reaches the queue at the end of the input block that made it, and
// its queue thread sends it once its batch is full, a marker follows, or it
// has waited 5 ms (the queue's hold limit), whichever comes first.
// The pin also carries the stream's IMediaSeeking (CSplitterSeeking) and the
// push-source settings (IAMPushSource).
//
// Threads and locks:
//   - Deliver and HandOver run on the thread that parses input (the pull
//     reader's thread); they take no lock. That thread owns the gathered
//     samples; it hands them all over before it finishes a block, so none is
//     left in the pin between blocks (when a flush or a stop can come). The
//     connection (type, allocator) and the media-type list change only while
//     the filter is stopped, when no parsing thread runs.
//   - Active, Inactive and the Deliver* stream calls run with the filter lock
//     held (Active and Inactive), or under the receive lock (end of stream, end
//     of flush), and take no lock of their own.
//   - GetConnectedType takes no lock either: the parser asks for it under the
//     receive lock on the reader thread, where waiting for the filter lock could
//     deadlock against a Stop that holds it while it waits for that thread.
//
// Reference counting: the pin counts its own references (CBasePin); the filter
// holds one while the pin is listed.
#pragma once

#include <atomic>

#include "parser/StreamParser.h"
#include "baseclasses/CBaseOutputPin.h"
#include "baseclasses/CGenericList.h"
#include "winapi/Interfaces.h"
#include "baseclasses/MediaType.h"

class CBaseSplitterFilter;
class COutputQueue;
class COutputSampleAllocator;
class CSplitterSeeking;

class CSplitterOutputPin : public CBaseOutputPin, public IAMPushSource, public IStreamSink {
public:
    // pName: "Video", "Audio", "AC3" or "Private_2". The seeking object is named
    // "CSplitterFilter" and shares the filter's lock; its interface calls go to
    // this pin. Failures are written to *phr.
    CSplitterOutputPin(CBaseSplitterFilter* pFilter, HRESULT* phr, LPCWSTR pName);
    // Destroys the queue (if still there), the seeking object and the types.
    ~CSplitterOutputPin() override;

    DECLARE_IUNKNOWN

    // IMediaSeeking (the seeking object), IAMPushSource only while the filter's
    // push-source flag is nonzero, then CBasePin's interfaces.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPin
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;  // E_NOTIMPL

    // CBasePin
    // S_OK for a type equal to one of the offered types (major type, subtype,
    // format type and format bytes), or to an offered MPEG audio type under the
    // registered Audio/MPEG1AudioPayload; S_FALSE otherwise.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // The offered types in the order they were added; VFW_S_NO_MORE_ITEMS past
    // the end or below 0.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // Marks the next sample as a discontinuity; when connected, commits the
    // allocator and creates the output queue (own thread, batches of 50, exact,
    // the filter's hold limit).
    HRESULT Active() override;
    // Sends what the queue holds (COutputQueue::Drain), then decommits the
    // allocator and destroys the queue.
    HRESULT Inactive() override;

    // CBaseOutputPin
    // Always the pin's own allocator, sized by DecideBufferSize and passed to
    // the downstream pin read-only; the downstream pin's allocator is never used.
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;
    // 100 buffers of 32768 bytes, alignment 1, prefix 0 (stored only: no memory
    // is allocated for them).
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties) override;
    // A COutputSampleAllocator over the input pin's sequential allocator.
    HRESULT InitAllocator(IMemAllocator** ppAlloc) override;
    // Through the queue, after what it holds; S_OK (also without a queue).
    HRESULT DeliverEndOfStream() override;
    // The queue discards what it holds and passes the begin-flush on; S_OK.
    HRESULT DeliverBeginFlush() override;
    // Releases the samples gathered before it, marks the next sample as a
    // discontinuity, then the queue passes the end-flush on and forgets a
    // downstream failure; S_OK.
    HRESULT DeliverEndFlush() override;
    using CBaseOutputPin::Deliver;

    // IStreamSink
    // A sample over [pData, pData + lLength) of the current input block, queued
    // downstream. Start = rtTime, stop = rtTime + 1 and a sync point when
    // bTimeValid, else no time and no sync point. The first sample after Active
    // or an end of flush is a discontinuity and is preceded by a new segment
    // (start = the start time of the last seek, stop 0x7F00000000000000, rate
    // 1.0).
    // S_FALSE when not connected (nothing done), VFW_E_NOT_COMMITTED while
    // connected but inactive (no queue), E_OUTOFMEMORY, or the queue's result
    // for the latest hand-over (the sample itself may still be gathered).
    HRESULT Deliver(const BYTE* pData, LONG lLength, REFERENCE_TIME rtTime, BOOL bTimeValid) override;
    // Appends a full copy of the type (AppendMediaType; a copy that cannot be
    // made is not added).
    void AddMediaType(const AM_MEDIA_TYPE* pmt) override;
    // The connection type (the caller frees the format), or an initialised empty
    // type when not connected.
    void GetConnectedType(AM_MEDIA_TYPE* pmt) override;

    // IAMLatency
    STDMETHODIMP GetLatency(REFERENCE_TIME* prtLatency) override;  // E_NOTIMPL
    // IAMPushSource
    // The registry value "PushSourceFlags", read at every call into *pFlags:
    // absent (or longer than 4 bytes) leaves *pFlags as it was and gives S_OK;
    // 0xFFFFFFFF gives E_FAIL; any other value S_OK.
    STDMETHODIMP GetPushSourceFlags(ULONG* pFlags) override;
    STDMETHODIMP SetPushSourceFlags(ULONG Flags) override;                  // E_NOTIMPL
    STDMETHODIMP SetStreamOffset(REFERENCE_TIME rtOffset) override;         // E_NOTIMPL
    STDMETHODIMP GetStreamOffset(REFERENCE_TIME* prtOffset) override;       // E_NOTIMPL
    STDMETHODIMP GetMaxStreamOffset(REFERENCE_TIME* prtMaxOffset) override; // E_NOTIMPL
    STDMETHODIMP SetMaxStreamOffset(REFERENCE_TIME rtMaxOffset) override;   // E_NOTIMPL

    // Appends a full copy of the type (format block included) to the offered
    // types: S_OK, or E_OUTOFMEMORY with nothing added.
    HRESULT AppendMediaType(const AM_MEDIA_TYPE* pmt);

    // On the parsing thread: the gathered samples go to the queue, in order.
    // The filter calls it at the end of every input block, before the reader
    // waits and before end of stream. With bSendAnyway the queue then sends
    // what it holds (COutputQueue::SendAnyway) in the same step.
    void HandOver(bool bSendAnyway = false);

    IStreamSink* Sink() { return this; }
    // Null while inactive.
    COutputQueue* OutputQueue() const { return m_pOutputQueue.load(std::memory_order_acquire); }
    // Null only if it could not be allocated.
    CSplitterSeeking* Seeking() const { return m_pSeeking; }
    CBaseSplitterFilter* SplitterFilter() const { return m_pSplitter; }

private:
    // Audio/MPEG1AudioPayload asked for an offered Audio/MPEG1Payload type.
    static bool IsMpegAudioAlias(const CMediaType& offered, const CMediaType& asked);
    // The allocator agreed at connection, which DecideAllocator only ever takes
    // from InitAllocator; null when not connected.
    COutputSampleAllocator* SampleAllocator() const;
    void DestroyQueue();
    // Releases the gathered samples unsent (the parsing thread has ended).
    void DropBatch();

    // Samples per ReceiveMultiple, in the queue and in the pin's gathering.
    static constexpr LONG kBatchSize = 50;

    CBaseSplitterFilter* m_pSplitter;  // the owning filter, not counted
    CSplitterSeeking* m_pSeeking = nullptr;  // owned
    // Set by Active and DeliverEndFlush (no parsing under way), read and cleared
    // by the parsing thread.
    std::atomic<BOOL> m_bDiscontinuity{FALSE};
    // Owned; exists from a successful Active to the next Inactive. Written with
    // the filter lock held while no parsing thread runs, read by that thread.
    std::atomic<COutputQueue*> m_pOutputQueue{nullptr};
    // The samples Deliver made that the queue has not had yet, in order, each
    // with its one reference; owned by the parsing thread (see above), by the
    // control thread once that thread has ended. m_hrHandOver: the queue's
    // result for the latest hand-over.
    IMediaSample* m_ppBatch[kBatchSize] = {};
    LONG m_cBatch = 0;
    HRESULT m_hrHandOver = S_OK;
    // Owned copies, in the order added; the first is the preferred type.
    CGenericList<CMediaType> m_MediaTypes;
};
