// What a spool (CSpool) takes from the system: the input it reads once and in
// order, and the anonymous file it spills to. The spool itself is the same in
// every build; these two interfaces are what differs, made in host/posix/
// (descriptors) and host/win32/ (handles). Nothing here knows of COM.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "winapi/WinTypes.h"

// The result of a read that Cancel ended.
constexpr HRESULT kSpoolInputCancelled = E_ABORT;

class ISpoolInput {
public:
    virtual ~ISpoolInput() = default;
    // Waits until bytes arrive and reads up to cb of them; *pcbRead is 0 only
    // at the end of the input (the writer closed it). The system's read
    // failure; kSpoolInputCancelled once Cancel has been called.
    virtual HRESULT Read(BYTE* pBuffer, std::size_t cb, std::size_t* pcbRead) = 0;
    // From another thread: a Read that waits returns, as does every Read after
    // it, with kSpoolInputCancelled. Returns once no Read can still wait.
    virtual void Cancel() = 0;
};

// A file of the spool's own that no other program sees and that goes when it
// is closed. Its bytes are written once and read from any thread.
class ISpillFile {
public:
    virtual ~ISpillFile() = default;
    virtual HRESULT WriteAt(LONGLONG llPosition, const BYTE* pBytes, std::size_t cb) = 0;
    // Reads up to cb bytes; *pcbRead is less only at the end of what was written.
    virtual HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) = 0;
    // The bytes will not be read again: the system may take their space back.
    virtual void Discard(LONGLONG llPosition, std::size_t cb) = 0;
};

// Makes a spill file in folder; empty: the system's folder for temporary files.
HRESULT CreateSpillFile(const std::string& folder, std::unique_ptr<ISpillFile>* ppFile);
