#include "api/CCountingFileSource.h"

#include <algorithm>

#include "parser/CProgramStreamParser.h"

namespace {

// What the probe needs before the source is loaded: the first packs.
constexpr LONGLONG kStartBytes = 65536;
// How long the probe waits for more of a live input than its start.
constexpr std::chrono::milliseconds kProbeWait{1000};

}  // namespace

HRESULT CCountingFileSource::LoadSpooled(const char* pszName, int fd, bool bWriterWaits, std::size_t cbMemory,
                                         LONGLONG* pllArrived)
{
    SpoolLimits limits;
    limits.cbMemory = cbMemory;
    // A quarter of the memory bound at most: the probe's bytes are all kept
    // until the run begins, beside the window the run's reads then need.
    const LONGLONG cbProbe =
        std::min<LONGLONG>(CProgramStreamParser::ProbeScanBytes(), static_cast<LONGLONG>(limits.cbMemory / 4));
    return m_input.Open(
        fd, bWriterWaits, limits, kStartBytes, cbProbe, kProbeWait, {},
        [&](int fdLoaded, const BYTE* pHead, std::size_t cbHead) {
            return LoadStream(pszName, fdLoaded, pHead, cbHead);
        },
        pllArrived);
}

void CCountingFileSource::StartRunCount()
{
    m_cbAtRun.store(m_cbRead.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_input.StartReleasing();
}

HRESULT CCountingFileSource::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    return Spooled() ? m_input.Length(pTotal, pAvailable) : CFileSource::Length(pTotal, pAvailable);
}

HRESULT CCountingFileSource::ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    // A read that waits for a spool's bytes ends when a flush begins (the
    // reader stops or repositions).
    const HRESULT hr = Spooled() ? m_input.Read(llPosition, cb, pBuffer, pcbRead,
                                                [this]() -> HRESULT { return IsFlushing() ? VFW_E_WRONG_STATE : S_OK; })
                                 : CFileSource::ReadAt(llPosition, cb, pBuffer, pcbRead);
    if (FAILED(hr) || *pcbRead <= 0)
        return hr;
    m_cbRead.fetch_add(static_cast<std::uint64_t>(*pcbRead), std::memory_order_relaxed);
    return hr;
}

HRESULT CCountingFileSource::ReadRawBytes(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    return Spooled() ? m_input.ReadArrived(llPosition, cb, pBuffer, pcbRead)
                     : ReadFile(llPosition, cb, pBuffer, pcbRead);
}

HRESULT CCountingFileSource::FileSize(LONGLONG* pllSize)
{
    return Spooled() ? m_input.FileSize(pllSize) : CFileSource::FileSize(pllSize);
}

BOOL CCountingFileSource::IsGrowing() { return Spooled() && !m_input.Ended() ? TRUE : FALSE; }

IPositionedReader* CCountingFileSource::MeasuredBytes(LONGLONG* pllSize)
{
    return Spooled() ? m_input.MeasuredBytes(pllSize) : CFileSource::MeasuredBytes(pllSize);
}
