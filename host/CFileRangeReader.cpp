/*
 * Checks the arguments and leaves the work to pread and fstat on each call; a negative descriptor
 * counts as no file, and a read that meets the end still succeeds, with a smaller *pcbRead.
 */
#include "host/CFileRangeReader.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "host/CFileSource.h"

HRESULT CFileRangeReader::ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    if (m_fd < 0)
        return VFW_E_NOT_CONNECTED;
    if (llPosition < 0 || cb < 0)
        return E_INVALIDARG;
    return PreadFully(m_fd, llPosition, cb, pBuffer, pcbRead);
}

HRESULT CFileRangeReader::Size(LONGLONG* pllSize) const
{
    if (m_fd < 0)
        return VFW_E_NOT_CONNECTED;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        return HResultFromErrno(errno);
    *pllSize = static_cast<LONGLONG>(st.st_size);
    return S_OK;
}
