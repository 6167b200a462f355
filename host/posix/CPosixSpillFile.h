// CPosixSpillFile: a spill file made with mkostemp and unlinked at once, so
// that it lives only as long as its descriptor; released bytes become holes.
#pragma once

#include "host/ISpoolInput.h"

class CPosixSpillFile final : public ISpillFile {
public:
    // Takes fd; the destructor closes it.
    explicit CPosixSpillFile(int fd) : m_fd(fd) {}
    ~CPosixSpillFile() override;
    CPosixSpillFile(const CPosixSpillFile&) = delete;
    CPosixSpillFile& operator=(const CPosixSpillFile&) = delete;

    HRESULT WriteAt(LONGLONG llPosition, const BYTE* pBytes, std::size_t cb) override;
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override;
    void Discard(LONGLONG llPosition, std::size_t cb) override;

private:
    int m_fd;
};
