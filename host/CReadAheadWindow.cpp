/*
 * Answers short sequential file reads from one buffered block and passes other reads to
 * PreadFully, with the window and the end of the last read kept under one lock.
 */
#include "host/CReadAheadWindow.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "host/PosixFileReads.h"

HRESULT CReadAheadWindow::Read(int fd, LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    // With 65536 bytes held from 0, a 16384-byte read at 49152 ends exactly at 65536 and is
    // inside; the next, at 65536, is outside but continues, so it refills.
    const bool bInWindow = llPosition >= m_llAheadAt && llPosition + cb <= m_llAheadAt + m_cbAhead;
    const bool bContinues = llPosition == m_llLastEnd;
    m_llLastEnd = llPosition + cb;
    if (cb <= 0 || cb >= kSize || !(bInWindow || bContinues))
        return PreadFully(fd, llPosition, cb, pBuffer, pcbRead);
    if (!bInWindow) {
        if (!m_pAhead)
            m_pAhead.reset(new (std::nothrow) BYTE[kSize]);
        if (!m_pAhead)
            return PreadFully(fd, llPosition, cb, pBuffer, pcbRead);
        m_cbAhead = 0;
        m_llAheadAt = llPosition;
        const HRESULT hr = PreadFully(fd, llPosition, kSize, m_pAhead.get(), &m_cbAhead);
        if (FAILED(hr)) {
            m_cbAhead = 0;
            // No valid position equals -1, so the read after a failed fill goes directly to the
            // file.
            m_llLastEnd = -1;
            return hr;
        }
    }
    const LONGLONG llOffset = llPosition - m_llAheadAt;
    const LONG cbThere = static_cast<LONG>(std::min<LONGLONG>(cb, m_cbAhead - llOffset));
    std::memcpy(pBuffer, m_pAhead.get() + llOffset, static_cast<std::size_t>(cbThere));
    *pcbRead = cbThere;
    return S_OK;
}

void CReadAheadWindow::Drop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cbAhead = 0;
    m_llLastEnd = -1;
}
