/*
 * Serves a file source from a read-once descriptor by putting a CSpool in front of it. Open comes
 * first: it starts the spool, waits for the head and passes it to the load function; before that,
 * reads and lengths answer VFW_E_NOT_CONNECTED. Read waits and moves the spool on, while
 * ReadArrived, which also backs MeasuredBytes, only looks at what is there.
 */
#include "host/CSpooledInput.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <unistd.h>

#include "host/CFileSource.h"
#include "host/SpoolHeadWait.h"
#include "host/SpoolLength.h"

CSpooledInput::CSpooledInput() = default;
CSpooledInput::~CSpooledInput() = default;

HRESULT CSpooledInput::Open(int fd, bool bWriterWaits, const SpoolLimits& limits, LONGLONG cbHead, LONGLONG cbProbe,
                            std::chrono::milliseconds probeWait, const CSpool::WaitCheck& check,
                            const LoadFunction& load, LONGLONG* pllArrived)
{
    *pllArrived = 0;
    // One object opens one input. The descriptor is taken over even when the call is refused, so
    // it is closed here.
    if (m_pSpool) {
        ::close(fd);
        return E_UNEXPECTED;
    }
    // A descriptor of its own for the file source, which closes it; the spool reads fd.
    const int fdLoaded = ::dup(fd);
    if (fdLoaded < 0) {
        // Taken before close, which may change errno.
        const HRESULT hr = HResultFromErrno(errno);
        ::close(fd);
        return hr;
    }
    m_pSpool = std::make_unique<CSpool>(fd, bWriterWaits, limits);
    HRESULT hr = m_pSpool->Start();
    LONGLONG llArrived = 0;
    if (SUCCEEDED(hr))
        hr = WaitForSpoolHead(*m_pSpool, cbHead, cbProbe, probeWait, check, &llArrived);
    // From here on only fdLoaded is closed by hand, because the spool owns fd.
    if (FAILED(hr)) {
        ::close(fdLoaded);
        return hr;
    }
    *pllArrived = llArrived;
    if (llArrived == 0) {
        ::close(fdLoaded);
        return FAILED(m_pSpool->ReadFailure()) ? m_pSpool->ReadFailure() : S_FALSE;
    }
    // The probe wait may have gathered more than cbHead, but the source is loaded with cbHead
    // bytes at most; if 3000 of 4096 arrived, it gets 3000.
    const LONG cbLoad = static_cast<LONG>(std::min<LONGLONG>(llArrived, cbHead));
    std::vector<BYTE> head(static_cast<std::size_t>(cbLoad));
    LONG cbRead = 0;
    // Does not consume, so this look leaves the ahead bound where it was.
    hr = m_pSpool->ReadArrived(0, cbLoad, head.data(), &cbRead, false);
    if (FAILED(hr)) {
        ::close(fdLoaded);
        return hr;
    }
    return load(fdLoaded, head.data(), static_cast<std::size_t>(cbRead));
}

void CSpooledInput::StartReleasing()
{
    if (m_pSpool)
        m_pSpool->StartReleasing();
}

bool CSpooledInput::Ended() const { return !m_pSpool || m_pSpool->Ended(); }

HRESULT CSpooledInput::FileSize(LONGLONG* pllSize) const
{
    if (!m_pSpool)
        return VFW_E_NOT_CONNECTED;
    LONGLONG llAvailable = 0;
    return SpoolLength(*m_pSpool, pllSize, &llAvailable);
}

HRESULT CSpooledInput::Length(LONGLONG* pTotal, LONGLONG* pAvailable) const
{
    if (!pTotal || !pAvailable)
        return E_POINTER;
    if (!m_pSpool)
        return VFW_E_NOT_CONNECTED;
    return SpoolLength(*m_pSpool, pTotal, pAvailable);
}

HRESULT CSpooledInput::Read(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead, const CSpool::WaitCheck& check)
{
    *pcbRead = 0;
    if (!m_pSpool)
        return VFW_E_NOT_CONNECTED;
    return m_pSpool->Read(llPosition, cb, pBuffer, pcbRead, check);
}

HRESULT CSpooledInput::ReadArrived(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    if (!m_pSpool)
        return VFW_E_NOT_CONNECTED;
    return m_pSpool->ReadArrived(llPosition, cb, pBuffer, pcbRead, false);
}

IPositionedReader* CSpooledInput::MeasuredBytes(LONGLONG* pllSize)
{
    if (!m_pSpool)
        return nullptr;
    *pllSize = m_pSpool->Arrived();
    return &m_arrived;
}
