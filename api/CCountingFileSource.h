// CCountingFileSource: the library's file source, which counts the bytes it
// reads so that a caller can show progress from any thread. The count is an
// atomic written by whichever thread reads (the splitter's reader, the probe)
// and read by anyone; reads before the run starts are set apart.
//
// A source loaded with LoadSpooled reads an input that can be read only once
// (a pipe, a FIFO, a character device, a socket) through a CSpooledInput, as
// the command reads one: a source still growing until the writer closes it.
//
#pragma once

#include <atomic>
#include <cstdint>

#include "host/CFileSource.h"
#include "host/CSpooledInput.h"

class CCountingFileSource final : public CFileSource {
public:
    CCountingFileSource(LPCWSTR pName, HRESULT* phr) : CFileSource(pName, phr) {}

    // Reads fd (taken over) through a spool holding cbMemory bytes in memory at
    // most (the other limits the spool's defaults); loaded
    // once the input's start has arrived (see CSpooledInput::Open).
    // *pllArrived: the bytes there then; S_FALSE for an input that ended empty.
    HRESULT LoadSpooled(const char* pszName, int fd, bool bWriterWaits, std::size_t cbMemory, LONGLONG* pllArrived);
    bool Spooled() const { return m_input.IsOpen(); }

    // Bytes read since StartRunCount.
    std::uint64_t BytesReadInRun() const
    {
        return m_cbRead.load(std::memory_order_relaxed) - m_cbAtRun.load(std::memory_order_relaxed);
    }
    // The run begins: its reads are counted from here, and a spool releases
    // what lies well behind them (the probe's reads were all kept).
    void StartRunCount();

    HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;

protected:
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override;
    HRESULT FileSize(LONGLONG* pllSize) override;
    BOOL IsGrowing() override;
    IPositionedReader* MeasuredBytes(LONGLONG* pllSize) override;
    // From the spool's arrived bytes or the file, without waiting.
    HRESULT ReadRawBytes(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override;

private:
    CSpooledInput m_input;
    std::atomic<std::uint64_t> m_cbRead{0};
    std::atomic<std::uint64_t> m_cbAtRun{0};
};
