// CPullReader: pulls the input from the upstream pin's IAsyncReader block after
// block on a thread of its own and hands each filled block on (OnReceive). The
// whole receive path (parsing and delivery into the output queues) runs on this
// thread. It keeps the read positions that output seeking changes, follows a
// source that grows while it is read (the length is asked again after every
// block; the upstream byte rate, property 6, once a pass and whenever that
// length changes), and posts its own events to the filter graph:
//   0x204 (EC_MPEGSPLIT_READ_FAILED)      a read failed; what the bytes read so far
//                                         complete goes downstream first, then reading
//                                         stops, no end of stream
//   0x205 (EC_MPEGSPLIT_DELIVERY_FAILED)  delivering a block failed; OnError follows
//   0x206 (EC_MPEGSPLIT_END_OF_SOURCE)    the current end of the source was reached;
//                                         end of stream follows
//
// Positions are byte offsets × UNITS (10,000,000), 64-bit signed.
//
// Locks: the access lock (CAMThread::m_AccessLock) serialises connection, start,
// pause, stop and reposition, is taken on the control thread only, and is always
// the last lock taken (Pause holds the filter and receive locks when it starts
// the reader, so Reposition flushes through the pin outside it). The reader
// thread takes no lock of its own; its hand-over after a read failure takes the
// filter's receive lock, as every block's does. A command is always sent inside an
// upstream flush, so that a blocked read returns, and the thread answers it only
// between blocks.
#pragma once

#include <atomic>

#include "baseclasses/CAMThread.h"
#include "winapi/Interfaces.h"

class CSplitterInputPin;

class CPullReader : public CAMThread {
public:
    enum Command : DWORD { CMD_PAUSE = 0, CMD_START = 1, CMD_EXIT = 2 };

    CPullReader();
    // Disconnects (stops the thread). A derived class must disconnect in its own
    // destructor, since the thread calls its operations.
    ~CPullReader() override;

    // Binds to the upstream pin's IAsyncReader and agrees the allocator.
    // VFW_E_ALREADY_CONNECTED, or the failing step's result (E_NOINTERFACE from
    // an upstream pin without IAsyncReader).
    HRESULT ConnectReader(IPin* pUpstream, IMemAllocator* pPreferred, BOOL bSynchronous);
    // Stops the thread and drops the reader and the allocator; S_OK.
    HRESULT DisconnectReader();
    // Commits the allocator, starts the thread if needed and starts a pass.
    HRESULT Activate();
    // Stops and joins the thread and decommits the allocator; S_OK.
    HRESULT Deactivate();
    // New positions (bytes × UNITS). While running: flush through the owner pin,
    // pause the thread, set the positions, restart the parser at start / UNITS,
    // start again.
    HRESULT Reposition(LONGLONG rtStart, LONGLONG rtStop);
    // While the thread is stopped: the next pass starts cbUnparsed bytes before
    // the position reached, so that the input the parser had not consumed when
    // the pass stopped (and that the filter discards) is read again instead of
    // lost. Nothing changes when the allocator's alignment would move the start
    // before those bytes (they would be parsed twice) or below 0.
    void ResumeBefore(LONG cbUnparsed);
    // Asks the upstream reader for its length: the duration and the stop position
    // become the current end of the source. S_OK, or the Length failure (nothing
    // changes then). *prtLength receives the duration either way.
    HRESULT QueryLength(LONGLONG* prtLength);

    IAsyncReader* AsyncReader() const { return m_pAsyncReader; }
    IMemAllocator* Allocator() const { return m_pAllocator; }
    LONGLONG StartPosition() const { return m_rtStart; }
    LONGLONG StopPosition() const { return m_rtStop; }
    LONGLONG Duration() const { return m_rtDuration; }

    // Reader position of the last seek, written by output seeking.
    std::atomic<LONGLONG> m_rtSeekStart{0};
    // Stream time at which the last seek's segment starts (REFERENCE_TIME),
    // written by output seeking, read by output delivery for the new segment.
    std::atomic<LONGLONG> m_rtSeekTime{0};
    // Reading allowed; output seeking clears it while it repositions. Tested
    // before and after each blocking step of a pass.
    std::atomic<BOOL> m_bPullEnabled{TRUE};
    // The input pin this reader belongs to (leads to the filter, its parser and
    // its graph); set by the pin after construction, not counted.
    CSplitterInputPin* m_pOwnerPin = nullptr;

protected:
    DWORD ThreadProc() override;

    // Proposes 16 buffers of 16384 bytes, alignment 0, prefix 0 (or pProps) and
    // keeps the allocator that RequestAllocator returns.
    virtual HRESULT ChooseAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps);
    // One filled block; a result other than S_OK ends the pass.
    virtual HRESULT OnReceive(IMediaSample* pSample) = 0;
    // The pass reached its stop position.
    virtual void OnEndOfStream() = 0;
    // Delivering a block failed with hr.
    virtual void OnError(HRESULT hr) = 0;
    // Around the pause of a reposition.
    virtual void OnBeginFlush() = 0;
    virtual void OnEndFlush() = 0;
    // Just before a read of bytes that the source does not have yet (beyond
    // the available length it last reported), which may wait for them. Nothing
    // by default.
    virtual void OnWaitForData() {}

    // Posts code with parameters 0 and 0 to the graph of the owner pin's filter.
    void PostGraphEvent(LONG code);

private:
    HRESULT StartPulling();
    HRESULT PausePulling();
    HRESULT StopPulling();
    // Sends a command inside an upstream flush; the read failures this flush
    // causes are not reported as read failures.
    HRESULT SendFlushed(Command cmd);
    void PullPass();
    HRESULT DeliverBlock(IMediaSample* pSample, LONGLONG rtPassStart, LONGLONG rtPassStop);
    void DrainCancelled();

    IAsyncReader* m_pAsyncReader = nullptr;  // counted; null while disconnected
    // Written by the reader thread after every block and by the control thread
    // while the thread is paused (or, for QueryLength, at any time).
    std::atomic<LONGLONG> m_rtStart{0};
    std::atomic<LONGLONG> m_rtStop{0};
    std::atomic<LONGLONG> m_rtDuration{0};
    // The available length the source last reported (its second Length result).
    std::atomic<LONGLONG> m_rtAvailable{0};
    BOOL m_bSynchronous = TRUE;  // always TRUE here: reads use SyncReadAligned
    DWORD m_Command = CMD_EXIT;  // last command sent; under the access lock
    IMemAllocator* m_pAllocator = nullptr;  // counted
    // Set while a command's upstream flush is under way.
    std::atomic<BOOL> m_bFlushing{FALSE};
};
