// CFileChangeCheck: whether the file a source reads is still the file it loaded.
// The file may grow but never shrink: its size at load is a promise. A read
// that ends before that size because the file holds no more fails with
// HRESULT_FROM_WIN32(ERROR_FILE_INVALID), as does every check after it, and
// Problem tells what happened; so does a read that meets the end while the
// name the file was opened by leads to another file or none (replaced or
// removed), since what was read may then not be what the user named. A stream
// cut short is never passed off as a whole one.
//
// Any thread; one lock of its own, taken alone.
#pragma once

#include <mutex>
#include <string>

#include "winapi/WinTypes.h"

class CFileChangeCheck {
public:
    // Watches fd, opened by pszName: its size now and the name made absolute
    // (links are not resolved: a link moved to another file is a replaced file),
    // so that a caller that changes its current folder does not change the file
    // the name means. A descriptor that is no regular file (a spool) is not watched.
    void Watch(int fd, const char* pszName);
    // Nothing is watched (bytes that come from a reader, or none).
    void Forget();
    // A new stream: the problem of the one before is gone.
    void ClearProblem();
    // After a read of cbWanted bytes of fd at llStart that got cbRead: fails,
    // noting the problem, when the file ended before its size at Watch or the
    // read met the end of a file whose name leads to another file now.
    HRESULT Check(int fd, LONGLONG llStart, LONG cbWanted, LONG cbRead);
    // Why the file can no longer be trusted ("the file shrank while it was read
    // ..."); empty while it can.
    std::string Problem();

private:
    std::mutex m_mutex;
    std::string m_problem;
    LONGLONG m_llOpenSize = 0;   // the size at Watch
    std::string m_absolutePath;  // empty: nothing watched
};
