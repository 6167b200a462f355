// CStreamFileFormat: what turns a stream's samples into the bytes of its file
// when the file is not the bare payload (a WAV for DVD LPCM, a VobSub pair for
// subpictures). CStreamFileSink calls it on the thread that owns the sink, for
// each kept sample, with a CByteWriter that appends to the stream file through
// the sink's buffer; a format keeps its own state and allocates nothing per
// sample.
#pragma once

#include <cstddef>
#include <string>

#include "winapi/WinTypes.h"

// The end of the stream file, as a format sees it.
class CByteWriter {
public:
    // Appends cb bytes; S_OK or the write's failure.
    virtual HRESULT Put(const BYTE* p, std::size_t cb) = 0;
    // Room at the end of the file for a format to write into in place: *pp and
    // *pcb (at least cbMin bytes, cbMin at most kMinClaim); then Commit says
    // how many of them were written. S_OK or the write's failure.
    virtual HRESULT Claim(std::size_t cbMin, BYTE** pp, std::size_t* pcb) = 0;
    virtual HRESULT Commit(std::size_t cb) = 0;
    static constexpr std::size_t kMinClaim = 4096;
    // Bytes appended since the file was opened.
    virtual ULONGLONG Position() const = 0;

protected:
    ~CByteWriter() = default;
};

// A failure a format met, named for the user.
struct FormatFailure {
    HRESULT hr = S_OK;
    std::string path;     // the file it concerns
    std::string reason;
};

class CStreamFileFormat {
public:
    virtual ~CStreamFileFormat() = default;

    // Before the first sample: opens the format's own files (S_OK or the
    // failure, in *pFailure).
    virtual HRESULT Open(FormatFailure* pFailure) = 0;
    // One kept sample's bytes, with its time in the stream's own seconds when
    // it has one.
    virtual HRESULT Write(const BYTE* p, std::size_t cb, bool bTime, double dSeconds, CByteWriter& out,
                          FormatFailure* pFailure) = 0;
    // After the last sample, before the stream file's last write.
    virtual HRESULT Finish(CByteWriter& out, FormatFailure* pFailure) = 0;
    // After every byte is in the stream file (fd, open for writing): fields
    // that depend on the whole run are rewritten in place where the file can
    // be, and the format's own files are closed.
    virtual HRESULT Close(int fd, FormatFailure* pFailure) = 0;
};
