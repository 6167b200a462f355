/*
 * Feeds a spool from a descriptor while letting another thread interrupt a blocked read. Read
 * sleeps in poll on the input and the eventfd; Cancel sets the flag and then writes to the
 * eventfd. Nothing here resets either one, so a cancelled input stays cancelled.
 */
#include "host/posix/CFdSpoolInput.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "host/CFileSource.h"
#include "host/CSpool.h"

CFdSpoolInput::CFdSpoolInput(int fd) : m_fd(fd), m_wakeFd(::eventfd(0, EFD_CLOEXEC))
{
    if (m_wakeFd < 0)
        m_hrWake = HResultFromErrno(errno);
}

CFdSpoolInput::~CFdSpoolInput()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    if (m_fd >= 0)
        ::close(m_fd);
}

HRESULT CFdSpoolInput::Read(BYTE* pBuffer, std::size_t cb, std::size_t* pcbRead)
{
    *pcbRead = 0;
    if (m_wakeFd < 0)
        return m_hrWake;
    for (;;) {
        if (m_bCancelled.load(std::memory_order_acquire))
            return kSpoolInputCancelled;
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return HResultFromErrno(errno);
        }
        // Looked at before the input, so a cancel wins over data that is ready too.
        if (fds[1].revents != 0)
            return kSpoolInputCancelled;
        const ssize_t n = ::read(m_fd, pBuffer, cb);
        // A non-blocking descriptor can report EAGAIN even after poll; waiting again keeps that
        // from ending the input.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return HResultFromErrno(errno);
        *pcbRead = static_cast<std::size_t>(n);
        // A read of 0 bytes, the end of the input, also leaves here, as S_OK with a zero count.
        return S_OK;
    }
}

void CFdSpoolInput::Cancel()
{
    m_bCancelled.store(true, std::memory_order_release);
    if (m_wakeFd < 0)
        return;
    // An eventfd takes an 8-byte integer and adds it to its counter; nonzero makes it readable.
    const std::uint64_t one = 1;
    ssize_t n = 0;
    do {
        n = ::write(m_wakeFd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
}

// The spool over a descriptor, as the command and the library open it.
CSpool::CSpool(int fd, bool bWriterWaits, const SpoolLimits& limits)
    : CSpool(std::make_unique<CFdSpoolInput>(fd), bWriterWaits, limits)
{
}
