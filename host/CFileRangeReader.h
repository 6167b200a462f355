// CFileRangeReader: positioned reads straight from an open file descriptor, for
// measurements that must see the file as it is on disk (not as a subclass that
// waits for growth presents it). Does not own the descriptor.
#pragma once

#include "parser/StreamTiming.h"

class CFileRangeReader final : public IPositionedReader {
public:
    explicit CFileRangeReader(int fd) : m_fd(fd) {}

    // IPositionedReader
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override;

    // The file's size now, or a failure.
    HRESULT Size(LONGLONG* pllSize) const;

private:
    int m_fd;
};
