// A writer into a pipe, as a program piping a file is: the bytes in pieces,
// from a thread of its own, closing its end when done.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>

namespace testkit {

// Writes cb bytes to fd, at most cbPiece a write, until all are written or a
// write fails (the reader has gone); whether all were.
inline bool WriteInPieces(int fd, const void* pData, std::size_t cb, std::size_t cbPiece = 16384)
{
    const char* p = static_cast<const char*>(pData);
    while (cb > 0) {
        const ssize_t n = ::write(fd, p, std::min(cb, cbPiece));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        cb -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the bytes to fd in 16 KiB pieces from a thread of its own and closes
// fd at the end (or when the reader has gone). Joined by the destructor.
class CPipeWriter {
public:
    CPipeWriter(int fd, std::string bytes)
        : m_thread([fd, b = std::move(bytes)] {
              WriteInPieces(fd, b.data(), b.size());
              ::close(fd);
          })
    {
    }
    ~CPipeWriter() { m_thread.join(); }
    CPipeWriter(const CPipeWriter&) = delete;
    CPipeWriter& operator=(const CPipeWriter&) = delete;

private:
    std::thread m_thread;
};

}  // namespace testkit
