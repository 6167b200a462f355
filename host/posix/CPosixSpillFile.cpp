/*
 * Keeps spilled bytes in a nameless temporary file addressed by absolute position. CreateSpillFile
 * makes the file and hands its descriptor to a CPosixSpillFile. Each transfer carries its own
 * offset, so reads and writes share no file position.
 */
#include "host/posix/CPosixSpillFile.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "host/CFileSource.h"

CPosixSpillFile::~CPosixSpillFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

HRESULT CPosixSpillFile::WriteAt(LONGLONG llPosition, const BYTE* pBytes, std::size_t cb)
{
    while (cb > 0) {
        const ssize_t n = ::pwrite(m_fd, pBytes, cb, static_cast<off_t>(llPosition));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so ENOSPC stands in for it; retrying instead could
        // loop for ever.
        if (n <= 0)
            return HResultFromErrno(n < 0 ? errno : ENOSPC);
        // After a short write, say 4096 of 10000 bytes, the next pass writes the remaining 5904 at
        // position + 4096.
        pBytes += n;
        cb -= static_cast<std::size_t>(n);
        llPosition += n;
    }
    return S_OK;
}

HRESULT CPosixSpillFile::ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    return PreadFully(m_fd, llPosition, cb, pBuffer, pcbRead);
}

void CPosixSpillFile::Discard(LONGLONG llPosition, std::size_t cb)
{
    // A file system that cannot punch holes keeps the space until the file closes.
    (void)::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(llPosition),
                      static_cast<off_t>(cb));
}

HRESULT CreateSpillFile(const std::string& folder, std::unique_ptr<ISpillFile>* ppFile)
{
    std::string where = folder;
    if (where.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        where = tmp && *tmp ? tmp : "/tmp";
    }
    const std::string path = where + "/mpegsplit-spool-XXXXXX";
    // mkostemp replaces the X characters in place, so it needs a writable, null-terminated copy of
    // the path.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return HResultFromErrno(errno);
    // Unlinked at once: the file lives only as long as the spool holds it.
    ::unlink(name.data());
    *ppFile = std::make_unique<CPosixSpillFile>(fd);
    return S_OK;
}
