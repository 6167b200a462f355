/*
 * Gets the first bytes of a stream, either by opening a path or through a positioned reader. Both
 * functions fill a local buffer and hand it over only on success, so a failure leaves the caller's
 * outputs untouched. With a path, the open descriptor passes to the caller too, who then has to
 * close it.
 */
#include "host/FileSourceLoading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/PosixFileReads.h"
#include "winapi/Guid.h"

HRESULT OpenSourceFile(const char* pszPath, int* pfd, std::vector<BYTE>* pHead)
{
    const int fd = ::open(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return HResultFromErrno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the value is saved first.
        const int err = errno;
        ::close(fd);
        return HResultFromErrno(err);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return E_INVALIDARG;
    }

    std::vector<BYTE> head(kSourceHeadBytes);
    std::size_t cbHead = 0;
    while (cbHead < head.size()) {
        // pread may return fewer bytes than asked, so the loop runs until the buffer is full or a
        // read gives 0. A 1000-byte file ends with cbHead at 1000, and the buffer shrinks to that.
        const ssize_t n = ::pread(fd, head.data() + cbHead, head.size() - cbHead, static_cast<off_t>(cbHead));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return HResultFromErrno(err);
        }
        if (n == 0)
            break;
        cbHead += static_cast<std::size_t>(n);
    }
    head.resize(cbHead);
    *pHead = std::move(head);
    *pfd = fd;
    return S_OK;
}

HRESULT ReadSourceHead(IPositionedReader* pReader, LONGLONG llSize, std::vector<BYTE>* pHead)
{
    std::vector<BYTE> head(static_cast<std::size_t>(std::min<LONGLONG>(kSourceHeadBytes, llSize)));
    LONG cbHead = 0;
    // A stream of 0 bytes gives an empty head without calling the reader.
    if (!head.empty()) {
        const HRESULT hr = pReader->ReadAt(0, static_cast<LONG>(head.size()), head.data(), &cbHead);
        if (FAILED(hr))
            return hr;
    }
    head.resize(static_cast<std::size_t>(cbHead));
    *pHead = std::move(head);
    return S_OK;
}

