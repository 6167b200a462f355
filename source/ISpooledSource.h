// ISpooledSource: the spooled source's own interface beside IFileSourceFilter,
// for a program that holds the input as a handle rather than a name (the read
// end of CreatePipe, a socket, a device it opened itself), and for one that
// follows a live input.
#pragma once

#include <windows.h>

#include <objbase.h>

// {169FAF9F-12BE-4F2E-88CD-712B0BD81ACF}. Part of the module's interface: never change it.
inline constexpr IID IID_ISpooledSource = {
    0x169FAF9F, 0x12BE, 0x4F2E, {0x88, 0xCD, 0x71, 0x2B, 0x0B, 0xD8, 0x1A, 0xCF}};

struct ISpooledSource : public IUnknown {
    // Reads hInput (a handle opened for synchronous reads; the source reads a
    // duplicate of it, so the caller closes its own whenever it likes) until
    // its writer closes it, as Load does a name; pszName (may be null) is
    // what GetCurFile reports.
    virtual HRESULT STDMETHODCALLTYPE LoadHandle(HANDLE hInput, LPCOLESTR pszName) = 0;
    // Bytes arrived so far, whether the writer has closed the input, and
    // whether a read waits for bytes that have not arrived (the graph has
    // consumed everything written). Any pointer may be null.
    virtual HRESULT STDMETHODCALLTYPE GetProgress(LONGLONG* pllArrived, BOOL* pbEnded, BOOL* pbReaderWaiting) = 0;
    // The bytes the spool of the next Load holds in memory at most, beyond
    // which it writes to its temporary file; 0: the default, 64 MiB.
    virtual HRESULT STDMETHODCALLTYPE SetSpoolMemory(ULONGLONG cbMemory) = 0;
    // The most bytes held in memory so far, and the bytes written to the
    // temporary file. Either pointer may be null.
    virtual HRESULT STDMETHODCALLTYPE GetSpoolUse(ULONGLONG* pcbPeakMemory, ULONGLONG* pcbSpilled) = 0;
};
