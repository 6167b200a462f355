// CWin32SpillFile: a spill file in the temporary folder, opened with
// FILE_FLAG_DELETE_ON_CLOSE and shared with no one, so that the system removes
// it when the spool closes it (or the process ends). Sparse where the file
// system allows, so that released bytes give their space back.
#pragma once

#include <windows.h>

#include "host/ISpoolInput.h"

class CWin32SpillFile final : public ISpillFile {
public:
    // Takes hFile; the destructor closes (and so removes) it.
    CWin32SpillFile(HANDLE hFile, bool bSparse) : m_hFile(hFile), m_bSparse(bSparse) {}
    ~CWin32SpillFile() override;
    CWin32SpillFile(const CWin32SpillFile&) = delete;
    CWin32SpillFile& operator=(const CWin32SpillFile&) = delete;

    HRESULT WriteAt(LONGLONG llPosition, const BYTE* pBytes, std::size_t cb) override;
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override;
    void Discard(LONGLONG llPosition, std::size_t cb) override;

private:
    const HANDLE m_hFile;
    const bool m_bSparse;
};
