// CCountingFileSource: the library's file source, which counts the bytes it
// reads so that a caller can show progress from any thread. The count is an
// atomic written by whichever thread reads (the splitter's reader, the probe)
// and read by anyone; reads before the run starts are set apart.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/CFileSource.h"

class CCountingFileSource final : public CFileSource {
public:
    CCountingFileSource(LPCWSTR pName, HRESULT* phr) : CFileSource(pName, phr) {}

    // Bytes read since StartRunCount.
    std::uint64_t BytesReadInRun() const
    {
        return m_cbRead.load(std::memory_order_relaxed) - m_cbAtRun.load(std::memory_order_relaxed);
    }
    void StartRunCount() { m_cbAtRun.store(m_cbRead.load(std::memory_order_relaxed), std::memory_order_relaxed); }

protected:
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override
    {
        const HRESULT hr = CFileSource::ReadAt(llPosition, cb, pBuffer, pcbRead);
        if (SUCCEEDED(hr) && *pcbRead > 0)
            m_cbRead.fetch_add(static_cast<std::uint64_t>(*pcbRead), std::memory_order_relaxed);
        return hr;
    }

private:
    std::atomic<std::uint64_t> m_cbRead{0};
    std::atomic<std::uint64_t> m_cbAtRun{0};
};
