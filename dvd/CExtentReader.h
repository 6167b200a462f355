// CExtentReader: positioned reads over a list of extents of open files, read
// end to end as one stream: files joined in the order given, or a DVD title's
// sectors gathered from its title set's VOB files or from a disc image. Reads
// use pread, so the reader answers any thread at once. It owns the descriptors.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "parser/StreamTiming.h"

// A run of bytes of one of the reader's files.
struct FileExtent {
    int file = 0;          // index into the reader's descriptors
    LONGLONG llOffset = 0; // in that file
    LONGLONG llLength = 0;
};

class CExtentReader final : public IPositionedReader {
public:
    // fds: open descriptors, owned from here on; extents over them in stream order.
    CExtentReader(std::vector<int> fds, std::vector<FileExtent> extents);
    ~CExtentReader();
    CExtentReader(const CExtentReader&) = delete;
    CExtentReader& operator=(const CExtentReader&) = delete;

    // Opens each file for reading and joins them whole. Null with *pProblem
    // ("FILE: reason") when one cannot be opened or is not a regular file.
    static CExtentReader* OpenJoined(const std::vector<std::string>& files, std::string* pProblem);

    // The sum of the extents' lengths.
    LONGLONG Size() const { return m_llSize; }
    // Where the extent holding llPosition starts in the stream (for tests and
    // for naming a position); the extents' starts in order.
    const std::vector<LONGLONG>& Starts() const { return m_starts; }

    // IPositionedReader: a read may span extents; *pcbRead falls short only at
    // the end of the stream (or when a file is shorter than its extent).
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override;

private:
    std::vector<int> m_fds;
    std::vector<FileExtent> m_extents;
    std::vector<LONGLONG> m_starts;  // stream position of each extent
    LONGLONG m_llSize = 0;
};
