// CSpooledInput: a file source's bytes from an input that can be read only once
// (a pipe, a FIFO, a character device, a socket): a CSpool that its own thread
// fills as the bytes arrive, read as a source that is still growing. Its length
// is one headroom beyond what has arrived until the writer closes the input,
// so that the splitter's reader asks for the next block; a read of bytes not
// yet there waits for them. Bytes the spool has released cannot be read again
// (kSpoolReadBehind).
//
// A file source holds one and answers its reads, its length and its growth
// from it; Open loads the source with the input's start through a function the
// source gives (its LoadStream). The probe's reads come first and are all
// kept; StartReleasing, when the run begins, lets the spool release what lies
// well behind the reader.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "host/CSpool.h"
#include "parser/StreamTiming.h"

class CSpooledInput {
public:
    CSpooledInput();
    // The spool's thread stops here.
    ~CSpooledInput();
    CSpooledInput(const CSpooledInput&) = delete;
    CSpooledInput& operator=(const CSpooledInput&) = delete;

    // Loads a source with the input's start: its name, a descriptor of its own
    // (which the source closes) and the bytes it begins with.
    using LoadFunction = std::function<HRESULT(int fd, const BYTE* pHead, std::size_t cbHead)>;

    // Reads fd (taken over) through a spool and loads the source with its
    // start: waits until cbHead bytes have arrived (or the input has ended),
    // then for up to cbProbe bytes for at most probeWait more, so that the
    // probe sees as much of a fast input as a file would show and a live one
    // is not held back. *pllArrived: the bytes there then (0 for an empty
    // input: not loaded, S_FALSE). The check's failure (E_ABORT: cancelled)
    // when it gives one while waiting.
    HRESULT Open(int fd, bool bWriterWaits, const SpoolLimits& limits, LONGLONG cbHead, LONGLONG cbProbe,
                 std::chrono::milliseconds probeWait, const CSpool::WaitCheck& check, const LoadFunction& load,
                 LONGLONG* pllArrived);

    bool IsOpen() const { return m_pSpool != nullptr; }
    CSpool& Spool() { return *m_pSpool; }
    void StartReleasing();
    // True once the writer has closed the input (or before Open).
    bool Ended() const;
    // What has arrived, and one headroom beyond it while the input is open.
    HRESULT FileSize(LONGLONG* pllSize) const;
    HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) const;
    // The stream's read: waits for bytes not yet arrived (see CSpool::Read).
    HRESULT Read(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead, const CSpool::WaitCheck& check);
    // What has arrived, read without waiting and without moving the spool on.
    HRESULT ReadArrived(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead);
    // The same as a reader (a measurement, a look beside the stream's reader).
    IPositionedReader* ArrivedBytes() { return &m_arrived; }
    // ArrivedBytes with the size there now; null before Open.
    IPositionedReader* MeasuredBytes(LONGLONG* pllSize);

private:
    class CArrivedBytes final : public IPositionedReader {
    public:
        explicit CArrivedBytes(CSpooledInput* pInput) : m_pInput(pInput) {}
        HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override
        {
            return m_pInput->ReadArrived(llPosition, cb, pBuffer, pcbRead);
        }

    private:
        CSpooledInput* m_pInput;
    };

    std::unique_ptr<CSpool> m_pSpool;
    CArrivedBytes m_arrived{this};
};
