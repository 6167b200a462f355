/*
 * Answers the file source's questions about size, length and growth, and its reads, from one
 * spooled input, so that a pipe passes for a file still growing. Open comes first: it keeps the
 * cancel flag that later reads poll, and loads the source from within the input's own opening.
 * Reads then either wait for bytes or take only what has arrived.
 */
#include "tools/CSpooledSource.h"

CSpooledSource::CSpooledSource(HRESULT* phr) : CTrackedFileSource(phr) {}

// The spool's thread stops before the filter's parts go.
CSpooledSource::~CSpooledSource() = default;

HRESULT CSpooledSource::Open(const char* pszName, int fd, bool bWriterWaits, const SpoolLimits& limits, LONGLONG cbHead,
                             LONGLONG cbProbe, std::chrono::milliseconds probeWait, const std::atomic<int>* pCancel,
                             LONGLONG* pllArrived)
{
    // Set before the input opens, because the check polls it during that wait; only the pointer is
    // kept, so the flag must outlive later reads.
    m_pCancel = pCancel;
    auto check = [this]() -> HRESULT {
        return m_pCancel && m_pCancel->load(std::memory_order_relaxed) != 0 ? E_ABORT : S_OK;
    };
    return m_input.Open(
        fd, bWriterWaits, limits, cbHead, cbProbe, probeWait, check,
        [&](int fdLoaded, const BYTE* pHead, std::size_t cbLoaded) {
            return LoadStream(pszName, fdLoaded, pHead, cbLoaded);
        },
        pllArrived);
}

void CSpooledSource::StartReleasing() { m_input.StartReleasing(); }

bool CSpooledSource::GrowthEnded() { return m_input.Ended(); }

BOOL CSpooledSource::IsGrowing() { return GrowthEnded() ? FALSE : TRUE; }

HRESULT CSpooledSource::FileSize(LONGLONG* pllSize) { return m_input.FileSize(pllSize); }

HRESULT CSpooledSource::Length(LONGLONG* pTotal, LONGLONG* pAvailable) { return m_input.Length(pTotal, pAvailable); }

HRESULT CSpooledSource::ReadUnfollowed(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    // The flush is tested first: with both conditions true the read ends with VFW_E_WRONG_STATE,
    // not E_ABORT.
    auto check = [this]() -> HRESULT {
        if (IsFlushing())
            return VFW_E_WRONG_STATE;
        return m_pCancel && m_pCancel->load(std::memory_order_relaxed) != 0 ? E_ABORT : S_OK;
    };
    return m_input.Read(llPosition, cb, pBuffer, pcbRead, check);
}

HRESULT CSpooledSource::ReadRawBytes(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    // Takes no check, since without a wait there is nothing for a flush or cancel to end.
    return m_input.ReadArrived(llPosition, cb, pBuffer, pcbRead);
}

IPositionedReader* CSpooledSource::MeasuredBytes(LONGLONG* pllSize) { return m_input.MeasuredBytes(pllSize); }
