// CReadPump: a caller's read function as an input the spool reads. A thread of
// its own calls the function into a buffer and writes what it returns to one
// end of a socket pair; the spool reads the other end, as it reads a pipe. The
// function returning 0 ends the input (the socket is shut for writing); so
// does its exception, which Failure then tells.
//
// The pump's end goes when the pump does: it is destroyed after the spool
// (whose end closing makes a write the pump is blocked in fail at once), and
// its destructor waits for a call of the function in progress to return.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "winapi/WinTypes.h"

class CReadPump {
public:
    using ReadFunction = std::function<std::size_t(std::span<std::byte>)>;

    explicit CReadPump(ReadFunction read);
    ~CReadPump();
    CReadPump(const CReadPump&) = delete;
    CReadPump& operator=(const CReadPump&) = delete;

    // Makes the socket pair and starts the thread; *pFd: the end to read,
    // owned by the caller from here on.
    HRESULT Start(int* pFd);
    // What the function threw (its what()), empty while it has not.
    std::string Failure() const;

private:
    void Pump();

    ReadFunction m_read;
    int m_fd = -1;  // the end written
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::string m_failure;
};
