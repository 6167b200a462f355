#include "tools/CSpooledSource.h"

#include <vector>

#include <unistd.h>

namespace {

// Reported beyond what has arrived while the input is open: more than one read
// block of the splitter, so that its reader asks for the next one.
constexpr LONGLONG kHeadroom = 1 << 20;

}  // namespace

CSpooledSource::CSpooledSource(HRESULT* phr) : CTrackedFileSource(phr) {}

// The spool's thread stops before the filter's parts go.
CSpooledSource::~CSpooledSource() = default;

HRESULT CSpooledSource::Open(const char* pszName, int fd, bool bWriterWaits, const SpoolLimits& limits, LONGLONG cbHead,
                             LONGLONG cbProbe, std::chrono::milliseconds probeWait, const std::atomic<int>* pCancel,
                             LONGLONG* pllArrived)
{
    *pllArrived = 0;
    if (m_pSpool) {
        ::close(fd);
        return E_UNEXPECTED;
    }
    // A descriptor of its own for the file source, which closes it; the spool reads fd.
    const int fdLoaded = ::dup(fd);
    if (fdLoaded < 0) {
        const HRESULT hr = HResultFromErrno(errno);
        ::close(fd);
        return hr;
    }
    m_pCancel = pCancel;
    m_pSpool = std::make_unique<CSpool>(fd, bWriterWaits, limits);
    HRESULT hr = m_pSpool->Start();
    if (FAILED(hr)) {
        ::close(fdLoaded);
        return hr;
    }
    auto check = [this]() -> HRESULT {
        return m_pCancel && m_pCancel->load(std::memory_order_relaxed) != 0 ? E_ABORT : S_OK;
    };
    LONGLONG llArrived = 0;
    hr = m_pSpool->WaitForBytes(cbHead, check, &llArrived);
    if (SUCCEEDED(hr) && cbProbe > llArrived && !m_pSpool->Ended()) {
        const auto deadline = std::chrono::steady_clock::now() + probeWait;
        hr = m_pSpool->WaitForBytes(
            cbProbe,
            [&]() -> HRESULT {
                const HRESULT hrCheck = check();
                return FAILED(hrCheck) || std::chrono::steady_clock::now() < deadline ? hrCheck : S_FALSE;
            },
            &llArrived);
    }
    if (FAILED(hr)) {
        ::close(fdLoaded);
        return hr;
    }
    *pllArrived = llArrived;
    if (llArrived == 0) {
        ::close(fdLoaded);
        return FAILED(m_pSpool->ReadFailure()) ? m_pSpool->ReadFailure() : S_FALSE;
    }
    const LONG cbLoad = static_cast<LONG>(std::min<LONGLONG>(llArrived, cbHead));
    std::vector<BYTE> head(static_cast<std::size_t>(cbLoad));
    LONG cbRead = 0;
    hr = m_pSpool->ReadArrived(0, cbLoad, head.data(), &cbRead, false);
    if (FAILED(hr)) {
        ::close(fdLoaded);
        return hr;
    }
    return LoadStream(pszName, fdLoaded, head.data(), static_cast<std::size_t>(cbRead));
}

void CSpooledSource::StartReleasing()
{
    if (m_pSpool)
        m_pSpool->StartReleasing();
}

bool CSpooledSource::GrowthEnded() { return !m_pSpool || m_pSpool->Ended(); }

BOOL CSpooledSource::IsGrowing() { return GrowthEnded() ? FALSE : TRUE; }

HRESULT CSpooledSource::FileSize(LONGLONG* pllSize)
{
    if (!m_pSpool)
        return VFW_E_NOT_CONNECTED;
    // The end first: bytes that arrive after the look are not counted twice.
    const bool bEnded = m_pSpool->Ended();
    *pllSize = m_pSpool->Arrived() + (bEnded ? 0 : kHeadroom);
    return S_OK;
}

HRESULT CSpooledSource::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    if (!pTotal || !pAvailable)
        return E_POINTER;
    if (!m_pSpool)
        return VFW_E_NOT_CONNECTED;
    const bool bEnded = m_pSpool->Ended();
    const LONGLONG llArrived = m_pSpool->Arrived();
    *pAvailable = llArrived;
    *pTotal = llArrived + (bEnded ? 0 : kHeadroom);
    return S_OK;
}

HRESULT CSpooledSource::ReadUnfollowed(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    if (!m_pSpool)
        return VFW_E_NOT_CONNECTED;
    auto check = [this]() -> HRESULT {
        if (IsFlushing())
            return VFW_E_WRONG_STATE;
        return m_pCancel && m_pCancel->load(std::memory_order_relaxed) != 0 ? E_ABORT : S_OK;
    };
    return m_pSpool->Read(llPosition, cb, pBuffer, pcbRead, check);
}

HRESULT CSpooledSource::ReadRawBytes(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    if (!m_pSpool)
        return VFW_E_NOT_CONNECTED;
    return m_pSpool->ReadArrived(llPosition, cb, pBuffer, pcbRead, false);
}

IPositionedReader* CSpooledSource::MeasuredBytes(LONGLONG* pllSize)
{
    if (!m_pSpool)
        return nullptr;
    *pllSize = m_pSpool->Arrived();
    return &m_arrived;
}

HRESULT CSpooledSource::CArrivedBytes::ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    if (!m_pSource->m_pSpool)
        return VFW_E_NOT_CONNECTED;
    return m_pSource->m_pSpool->ReadArrived(llPosition, cb, pBuffer, pcbRead, false);
}
