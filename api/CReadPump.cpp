/*
 * Turns a pull-style read function into a descriptor that can be read like a pipe. Start makes the
 * socket pair and the thread, and Pump then alternates between calling the function and sending
 * its bytes until either side ends. A failure is recorded before the socket is shut for writing,
 * so whoever sees the end of input can already ask Failure for the reason.
 */
#include "api/CReadPump.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "host/CFileSource.h"

namespace {

// Bytes asked of the function at a time: a few packs, as a pipe delivers them.
constexpr std::size_t kPumpBytes = 64 * 1024;

}  // namespace

CReadPump::CReadPump(ReadFunction read) : m_read(std::move(read)) {}

CReadPump::~CReadPump()
{
    // The reading end has gone before (see above): a blocked write fails.
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
    // Joined before the close: Pump still uses m_fd, and a descriptor number closed under it could
    // be reused.
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

HRESULT CReadPump::Start(int* pFd)
{
    *pFd = -1;
    if (!m_read)
        return E_POINTER;
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return HResultFromErrno(errno);
    // Set before the thread exists, since Pump reads m_fd without a lock; if the thread can't
    // start, the destructor closes it.
    m_fd = fds[1];
    try {
        m_thread = std::thread([this] { Pump(); });
    } catch (const std::system_error&) {
        ::close(fds[0]);
        return E_OUTOFMEMORY;
    }
    *pFd = fds[0];
    return S_OK;
}

std::string CReadPump::Failure() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
}

void CReadPump::Pump()
{
    std::vector<std::byte> buffer(kPumpBytes);
    for (;;) {
        std::size_t n = 0;
        // When the function throws, n keeps its 0, so the loop ends below as at a normal end.
        try {
            n = m_read(std::span<std::byte>(buffer));
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_failure = e.what()[0] ? e.what() : "an exception";
        } catch (...) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_failure = "an exception that is no std::exception";
        }
        if (n > buffer.size()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_failure = "it returned more bytes than its span holds";
        }
        if (n == 0 || n > buffer.size())
            break;
        std::size_t sent = 0;
        while (sent < n) {
            // A send may take only part: of 65536 bytes, 40000 may go first, then 25536 from
            // offset 40000. MSG_NOSIGNAL makes a closed reader an error here instead of a SIGPIPE.
            const ssize_t w = ::send(m_fd, buffer.data() + sent, n - sent, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ::shutdown(m_fd, SHUT_WR);
                return;  // the reader has gone
            }
            sent += static_cast<std::size_t>(w);
        }
    }
    ::shutdown(m_fd, SHUT_WR);
}
