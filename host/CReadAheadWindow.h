// CReadAheadWindow: the read-ahead of a file read in short steps. A read that
// continues the one before it (it starts where that one ended) and is shorter
// than kSize fills a window of kSize bytes at its position with one pread and is
// answered from it, as are the reads that follow inside it. A reader that walks
// the file in 16 KiB blocks then makes one system call per 64 KiB instead of one
// per block: for reads this short the call, not the copy, is most of a read's
// cost. (A larger window buys little more and, in a run that also writes, costs
// more in the processor's caches than it saves.) Any other read goes to the file
// directly. A window that met the end of the file answers only what it holds; a
// read beyond it goes to the file again, so a file that grows is read as it is now.
//
// Any thread; one lock of its own, taken alone and held while the window is filled.
#pragma once

#include <memory>
#include <mutex>

#include "winapi/WinTypes.h"

class CReadAheadWindow {
public:
    static constexpr LONG kSize = 64 * 1024;

    // Up to cb bytes of fd at llPosition into pBuffer, through the window;
    // *pcbRead is what was read (fewer at the end of the file).
    HRESULT Read(int fd, LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead);
    // Forgets the window (the file was closed or another opened).
    void Drop();

private:
    std::mutex m_mutex;
    std::unique_ptr<BYTE[]> m_pAhead;  // kSize bytes once a window was filled
    LONGLONG m_llAheadAt = 0;          // file position of m_pAhead[0]
    LONG m_cbAhead = 0;                // bytes the window holds
    LONGLONG m_llLastEnd = -1;         // where the last read ended
};
