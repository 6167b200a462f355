/*
 * Reads from a descriptor at given positions and turns errno values into HRESULTs. PreadFully
 * repeats short reads and reports errors through HResultFromErrno, which other code can also use
 * for its own system calls.
 */
#include "host/PosixFileReads.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

HRESULT HResultFromErrno(int err)
{
    // Related errors share one result, and a value not listed becomes E_FAIL.
    switch (err) {
    case 0:
        return S_OK;
    case ENOENT:
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ENOTDIR:
    case ELOOP:
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOMEM:
        return E_OUTOFMEMORY;
    case EMFILE:
    case ENFILE:
        return HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);
    case ENAMETOOLONG:
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    case EBADF:
        return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    case EINVAL:
    case ESPIPE:
        return E_INVALIDARG;
    case EOVERFLOW:
        return HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK);
    case EIO:
        return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    case ENOSPC:
    case EDQUOT:
        return HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL);
    case EFBIG:
        return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    case ETXTBSY:
    case EBUSY:
        return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
    default:
        return E_FAIL;
    }
}

// Fewer than cb bytes with S_OK means the end was reached: 20 bytes asked at position 90 of a
// 100-byte file give 10. An error after a partial read leaves *pcbRead at 0, as the count is
// stored only at the end.
HRESULT PreadFully(int fd, LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    LONG cbDone = 0;
    while (cbDone < cb) {
        const ssize_t n = ::pread(fd, pBuffer + cbDone, static_cast<std::size_t>(cb - cbDone),
                                  static_cast<off_t>(llPosition + cbDone));
        // A signal interrupted the call before any data came, so the same range is asked for
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return HResultFromErrno(errno);
        if (n == 0)
            break;
        cbDone += static_cast<LONG>(n);
    }
    *pcbRead = cbDone;
    return S_OK;
}
