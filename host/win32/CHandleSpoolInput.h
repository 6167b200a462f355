// CHandleSpoolInput: a spool's input read from a handle with ReadFile (an
// anonymous or a named pipe, standard input, a device, a file read once). The
// end of the input is the writer closing its end (ERROR_BROKEN_PIPE), or a
// read of no bytes from anything but a pipe whose writer is still there (the
// end of a file; a pipe's writer may write no bytes). Cancel ends a
// ReadFile that waits with CancelSynchronousIo on the reading thread, so that
// a writer that never writes again does not hold the spool open.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "host/ISpoolInput.h"

class CHandleSpoolInput final : public ISpoolInput {
public:
    // Takes hInput (opened for synchronous reads); the destructor closes it.
    explicit CHandleSpoolInput(HANDLE hInput);
    ~CHandleSpoolInput() override;
    CHandleSpoolInput(const CHandleSpoolInput&) = delete;
    CHandleSpoolInput& operator=(const CHandleSpoolInput&) = delete;

    // The input a name gives: "-" standard input, any other what CreateFile
    // opens for reading (a named pipe that is busy is waited for once).
    // *pbWriterWaits: false for a character device (what is not read may be
    // lost: the spool drains it), true for a pipe or a file.
    static HRESULT OpenName(LPCWSTR pszName, std::unique_ptr<ISpoolInput>* ppInput, bool* pbWriterWaits);
    // The input read from a duplicate of hInput, which stays the caller's.
    static HRESULT OfHandle(HANDLE hInput, std::unique_ptr<ISpoolInput>* ppInput, bool* pbWriterWaits);

    HRESULT Read(BYTE* pBuffer, std::size_t cb, std::size_t* pcbRead) override;
    void Cancel() override;

private:
    // After a read of no bytes from a pipe: true while its writer is still there.
    bool IsOpenPipe() const;

    const HANDLE m_hInput;
    const bool m_bPipe;  // a read of no bytes is no end: a writer may write nothing

    std::mutex m_mutex;
    std::condition_variable m_cvLeft;  // a read left ReadFile
    HANDLE m_hReader = nullptr;  // the thread inside ReadFile (a handle of its own), else null
    bool m_bCancelled = false;
};
