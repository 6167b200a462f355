// CSpooledSource: the command's file source over an input that can be read only
// once (standard input from a pipe, a FIFO, a character device), its bytes from
// a CSpooledInput: a source that is still growing, as a followed file is (a
// flush or the cancel flag ends a read's wait). Bytes the spool has released
// cannot be read again: such a read fails with kSpoolReadBehind, and Problem
// says why.
//
// The probe's reads come first and are all kept; StartReleasing, when the run
// begins, lets the spool release what lies well behind the reader.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "host/CSpooledInput.h"
#include "tools/CTrackedFileSource.h"

class CSpooledSource : public CTrackedFileSource {
public:
    explicit CSpooledSource(HRESULT* phr = nullptr);
    ~CSpooledSource() override;

    // Reads fd (taken over) through a spool and loads the source with its start:
    // waits until cbHead bytes have arrived (or the input has ended), then for
    // up to cbProbe bytes for at most probeWait more, so that the probe sees as
    // much of a fast input as a file would show and a live one is not held
    // back. *pllArrived: the bytes there then (0 for an empty input: not
    // loaded, S_FALSE). E_ABORT when *pCancel became non-zero while waiting.
    HRESULT Open(const char* pszName, int fd, bool bWriterWaits, const SpoolLimits& limits, LONGLONG cbHead,
                 LONGLONG cbProbe, std::chrono::milliseconds probeWait, const std::atomic<int>* pCancel,
                 LONGLONG* pllArrived);

    CSpool& Spool() { return m_input.Spool(); }
    // What has arrived, read without waiting and without moving the spool on:
    // the command's own looks at the stream beside the splitter's reader.
    IPositionedReader* ArrivedBytes() { return m_input.ArrivedBytes(); }
    void StartReleasing();

    // CTrackedFileSource: ended once the writer has closed the input.
    bool GrowthEnded() override;
    // Available: what has arrived; total one headroom beyond it until the end.
    HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;

protected:
    HRESULT ReadUnfollowed(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override;
    // What has arrived, without moving the spool on.
    HRESULT ReadRawBytes(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override;
    HRESULT FileSize(LONGLONG* pllSize) override;
    BOOL IsGrowing() override;
    IPositionedReader* MeasuredBytes(LONGLONG* pllSize) override;

private:
    CSpooledInput m_input;
    const std::atomic<int>* m_pCancel = nullptr;
};
