/*
 * Maps a stream position to an extent and reads on from there across as many extents as the
 * request needs. OpenJoined opens the files and hands their descriptors, with one whole-file
 * extent each, to the constructor, which lays the extents end to end and records where each
 * starts. ReadAt searches those starts; nothing changes them after construction, so concurrent
 * reads share no moving position.
 */
#include "dvd/CExtentReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/CFileSource.h"

CExtentReader::CExtentReader(std::vector<int> fds, std::vector<FileExtent> extents)
    : m_fds(std::move(fds))
{
    for (const FileExtent& e : extents) {
        // Dropping empty extents keeps the starts strictly increasing, so one position belongs to
        // one extent. A dropped extent's descriptor stays in m_fds and is still closed by the
        // destructor.
        if (e.llLength <= 0 || e.file < 0 || static_cast<std::size_t>(e.file) >= m_fds.size())
            continue;
        m_starts.push_back(m_llSize);
        m_extents.push_back(e);
        m_llSize += e.llLength;
    }
}

CExtentReader::~CExtentReader()
{
    for (int fd : m_fds)
        if (fd >= 0)
            ::close(fd);
}

CExtentReader* CExtentReader::OpenJoined(const std::vector<std::string>& files, std::string* pProblem)
{
    std::vector<int> fds;
    std::vector<FileExtent> extents;
    auto fail = [&](const std::string& file, const std::string& reason) -> CExtentReader* {
        for (int fd : fds)
            ::close(fd);
        *pProblem = file + ": " + reason;
        return nullptr;
    };
    for (const std::string& file : files) {
        // Without O_NONBLOCK, opening a FIFO would wait for a writer before fstat could reject it.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return fail(file, std::string("cannot open the file: ") + std::strerror(errno));
        struct stat st {};
        // This descriptor is not yet in fds, so fail would not close it.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return fail(file, "not a regular file (joined files are read at positions)");
        }
        extents.push_back({static_cast<int>(fds.size()), 0, static_cast<LONGLONG>(st.st_size)});
        fds.push_back(fd);
    }
    return new CExtentReader(std::move(fds), std::move(extents));
}

HRESULT CExtentReader::ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    if (llPosition < 0 || cb < 0)
        return E_INVALIDARG;
    // The last extent that starts at or before the position.
    auto it = std::upper_bound(m_starts.begin(), m_starts.end(), llPosition);
    if (it == m_starts.begin())
        return S_OK;
    // With starts 0 and 4096, position 5000 gives extent 1, read from 904 bytes in.
    std::size_t i = static_cast<std::size_t>(it - m_starts.begin()) - 1;
    LONG cbDone = 0;
    while (cbDone < cb && i < m_extents.size()) {
        const FileExtent& e = m_extents[i];
        const LONGLONG llInto = llPosition + cbDone - m_starts[i];
        // Reached only for a position at or past the stream's end, which reads as S_OK with no
        // bytes.
        if (llInto >= e.llLength) {
            ++i;
            continue;
        }
        const LONG cbHere = static_cast<LONG>(std::min<LONGLONG>(cb - cbDone, e.llLength - llInto));
        LONG cbRead = 0;
        const HRESULT hr = PreadFully(m_fds[static_cast<std::size_t>(e.file)], e.llOffset + llInto, cbHere,
                                      pBuffer + cbDone, &cbRead);
        if (FAILED(hr))
            return hr;
        cbDone += cbRead;
        *pcbRead = cbDone;
        if (cbRead < cbHere)
            break;  // the file is shorter than its extent
        ++i;
    }
    return S_OK;
}
