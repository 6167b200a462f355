// CFileSource: a source filter that reads a file through IAsyncReader, the pull
// interface the splitter's input pin needs; the pin, the reader, its queued
// reads, flushing and IKsPropertySet are CAsyncSourceFilter's. One output pin,
// "Output", typed MEDIATYPE_Stream with the subtype its first bytes show (IdentifyInput):
// MEDIASUBTYPE_MPEG1System for an ISO/IEC 11172-1 pack header,
// MEDIASUBTYPE_MPEG2_TRANSPORT for transport packets, MEDIASUBTYPE_MPEG2_PROGRAM
// otherwise (a program stream, or data left to the splitter's probe).
//
// The file may still be growing while it is read. Length answers from the size
// last seen and asks the file system again only when a read since then reached
// that size or came back short (the reader is at the end it knows: the file may
// have grown), or when a subclass says the file is growing (IsGrowing). Reads use
// pread, so they need no alignment. In a Video CD track (RIFF CDXA) the sectors
// that carry no real-time data are blanked in every read the splitter makes
// (CdxaSectors.h), for this source and every subclass alike.
//
// Its parts, each with its own lock:
//   reading    a file's reads go through a read-ahead window (CReadAheadWindow);
//              ReadFile reads without it, for a subclass that must see the
//              file's bytes as they are at the moment of the read
//   changes    the file may grow but never shrink or be replaced while it is
//              read (CFileChangeCheck): such a read fails with
//              HRESULT_FROM_WIN32(ERROR_FILE_INVALID), and Problem says why
//   loading    the file opened and the output type from its first bytes
//              (FileSourceLoading.h)
//   timing     the byte rate measured and kept until the size changes
//              (CMeasuredTiming)
//   requests   IAsyncReader's queued reads and nested flushes (CAsyncSourceFilter's
//              CAsyncRequestQueue)
//
// The filter answers IKsPropertySet, property set GUID_NULL, with the values a
// downstream splitter asks for, written into the instance-data buffer (the form
// the splitter uses) and, when one of 8 bytes is given, into the property-data
// buffer as well:
//   6  byte rate, double: the file's measured average rate (MeasureStreamTiming:
//      its clock references, else its PTSs, else program_mux_rate × 50 of the
//      first pack header); measured again when the file's size has changed
//      since the last measurement, so a growing file is measured as it is now.
//      Not answered when the file holds nothing to measure with.
//   7  byte limit for seeking, LONGLONG: 0, no limit
//   8  rate of the source's clock, double: 1.0
//
// Flushing (IAsyncReader::BeginFlush, EndFlush) nests (see CAsyncRequestQueue).
// While flushing, reads and requests fail with VFW_E_WRONG_STATE, requests
// queued before it come back from WaitForNext with VFW_E_WRONG_STATE, and a read
// that waits (a subclass's ReadAt) must return.
//
// Locks: the filter lock (the CBaseFilter lock, also the pin's) guards loading
// and connection; it is not held while the file is read, and never taken while
// one of the parts' locks is held. Each part's lock is taken alone (the timing's
// is held while the measurement reads the file, the window's while it is filled).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "baseclasses/MediaType.h"
#include "host/CAsyncSourceFilter.h"
#include "host/CFileChangeCheck.h"
#include "host/CFileRangeReader.h"
#include "host/CMeasuredTiming.h"
#include "host/CReadAheadWindow.h"
#include "host/CdxaSectors.h"
#include "host/InputIdentification.h"
#include "host/PosixFileReads.h"
#include "parser/StreamTiming.h"
#include "winapi/Interfaces.h"

// KS results: a property set or id the source does not answer.
constexpr HRESULT E_PROP_ID_UNSUPPORTED = MakeHResult(0x80070490u);
constexpr HRESULT E_PROP_SET_UNSUPPORTED = MakeHResult(0x80070492u);

// What the first pack header of a multiplex says.
struct PackHeaderInfo {
    BOOL bMpeg1;      // ISO/IEC 11172-1 layout ('0010' after the start code)
    DWORD dwMuxRate;  // program_mux_rate, units of 50 bytes per second
    DWORD dwOffset;   // where its start code begins
};

// Scans cb bytes for the first 00 00 01 BA followed by a complete MPEG-1 or
// MPEG-2 pack header. False when there is none in the span.
bool FindFirstPackHeader(const BYTE* p, std::size_t cb, PackHeaderInfo* pInfo);

class CFileSource : public CAsyncSourceFilter {
public:
    // The filter starts with one reference, its creator's. No file yet.
    explicit CFileSource(LPCWSTR pName = L"CFileSource", HRESULT* phr = nullptr);
    ~CFileSource() override;

    DECLARE_IUNKNOWN

    // Opens the file and reads its first pack header for the output type and the
    // byte rate. Only while the pin is not connected (VFW_E_ALREADY_CONNECTED).
    // Failures: HRESULT_FROM_WIN32 of the open error (ERROR_FILE_NOT_FOUND,
    // ERROR_ACCESS_DENIED, ...), ERROR_ACCESS_DENIED for a directory,
    // E_INVALIDARG for a file that cannot be read at positions (a pipe).
    HRESULT Load(const char* pszPath);
    // Takes its bytes from pReader instead of a file: llSize bytes, read at
    // positions (a DVD title's sectors, files joined end to end). pszName names
    // it. The reader is not owned and must outlive the source's use; it must
    // answer reads from any thread. Only while the pin is not connected.
    HRESULT LoadReader(IPositionedReader* pReader, LONGLONG llSize, const char* pszName);
    // Closes the file (disconnect first); S_FALSE when none is open.
    HRESULT Unload();

    // CAsyncSourceFilter
    const CMediaType& OutputType() const override { return m_mtOutput; }
    BOOL IsLoaded() const override { return m_fd >= 0 || m_pReader; }
    // What the first bytes of the loaded file show.
    const InputIdentity& Identity() const { return m_identity; }
    // The measured average byte rate (property 6); 0.0 when unknown. Measures
    // again first when the file's size has changed.
    double ByteRate() override;
    // The whole measurement behind ByteRate, as fresh as ByteRate's.
    StreamTiming Timing();
    // Why the file can no longer be trusted ("the file shrank while it was
    // read ..."); empty while it can. Any thread.
    virtual std::string Problem();
    // Both the file's current size (a subclass that follows a growing file
    // reports less available than its total).
    HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;

protected:
    // Reads up to cb bytes at llPosition into pBuffer, through the read-ahead
    // window (see above); *pcbRead is what was read (fewer at the end of the
    // file). S_OK, or the failure. A subclass may fail or wait here; a wait must
    // end when a flush begins (WaitForFlush).
    virtual HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead);
    // ReadAt straight from the file, without the window.
    HRESULT ReadFile(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead);
    // The source's bytes as they are, without waiting: what a read looks up
    // outside its own bytes (a CDXA sector's subheader). The file here; a
    // subclass with a source of its own (a spool) answers from what has arrived.
    virtual HRESULT ReadRawBytes(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
    {
        return ReadFile(llPosition, cb, pBuffer, pcbRead);
    }
    // Current size of the file in bytes.
    virtual HRESULT FileSize(LONGLONG* pllSize);
    // Whether the file is known to be growing, so that Length must look at it
    // on every call. FALSE here.
    virtual BOOL IsGrowing() { return FALSE; }
    // The open file's descriptor (-1 before Load), for a subclass that watches it.
    int FileDescriptor() const { return m_fd; }
    // Load for a subclass that reads its stream by itself (a spool): fd is
    // kept as the loaded file's descriptor (closed by Unload, and here on a
    // failure), the type and identity come from the cbHead bytes at pHead.
    HRESULT LoadStream(const char* pszName, int fd, const BYTE* pHead, std::size_t cbHead);
    // What the byte rate is measured over and its size now (null when it
    // cannot be read): the file itself here. Called with the timing lock held.
    virtual IPositionedReader* MeasuredBytes(LONGLONG* pllSize);

private:
    // ReadAt, with a Video CD track's sectors that carry no real-time data
    // blanked (CdxaSectors.h), so that the splitter never parses what is not
    // the stream.
    HRESULT ReadStream(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override;
    // The subheaders of sectors that begin before a read.
    class CRawSubmodes final : public ISubmodeSource {
    public:
        explicit CRawSubmodes(CFileSource* pSource) : m_pSource(pSource) {}
        HRESULT ReadByteAt(LONGLONG llPosition, BYTE* pb) override;

    private:
        CFileSource* m_pSource;
    };
    CRawSubmodes m_submodes{this};
    // After a read of cbWanted bytes at llStart that got cbRead: a read that
    // reached the known size or fell short has Length look at the file again.
    void NoteRead(LONGLONG llStart, LONG cbWanted, LONG cbRead) override;
    // After a read of cbWanted bytes at llStart that got cbRead: fails, noting
    // the problem, when the file ended before its size at Load or the read met
    // the end of a file whose path names another file now.
    HRESULT CheckUnchanged(LONGLONG llStart, LONG cbWanted, LONG cbRead) override;

    int m_fd = -1;
    IPositionedReader* m_pReader = nullptr;  // LoadReader's, instead of m_fd
    LONGLONG m_llReaderSize = 0;
    std::string m_path;
    CFileChangeCheck m_changeCheck;
    CMediaType m_mtOutput;
    InputIdentity m_identity;

    // Measures the file if its size changed since the last time (or never measured).
    void RefreshTiming();
    CMeasuredTiming m_timing;
    CFileRangeReader m_fileBytes{-1};  // MeasuredBytes' reader, used under the timing's lock
    // The size Length last saw (-1: none yet), and whether it must look again.
    // Written by reads and Length on any thread, without a lock.
    std::atomic<LONGLONG> m_llKnownSize{-1};
    std::atomic<bool> m_bLookAgain{true};

    // The loaded stream's type (from its first cbHead bytes) and identity, its
    // problem and timing cleared; the caller holds the filter lock.
    void AdoptStream(const InputIdentity& identity, const BYTE* pHead, std::size_t cbHead);
    CReadAheadWindow m_readAhead;
};
