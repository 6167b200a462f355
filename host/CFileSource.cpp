/*
 * Feeds the source filter from an open file descriptor or from a positioned reader, after
 * identifying the stream by its first bytes. Load and LoadStream end with a descriptor, LoadReader
 * with a reader; each then calls AdoptStream to set type, identity and timing. Reads go through
 * ReadStream, which blanks sectors for one kind of input. NoteRead and Length share a cached size
 * and a flag that says when to look at the file again. Loading and unloading are refused while the
 * pin is connected.
 */
#include "host/CFileSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "host/CFileRangeReader.h"
#include "host/FileSourceLoading.h"

// ISO/IEC 11172-1 pack header (12 bytes): '0010' SCR, marker, mux_rate between
// markers in bytes 9 to 11. ISO/IEC 13818-1 pack header (14 bytes before
// stuffing): '01' SCR with extension, program_mux_rate in bytes 10 to 12
// followed by two marker bits.
bool FindFirstPackHeader(const BYTE* p, std::size_t cb, PackHeaderInfo* pInfo)
{
    if (!p || !pInfo)
        return false;
    for (std::size_t i = 0; i + 4 <= cb; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1 || p[i + 3] != 0xBA)
            continue;
        // A start code with too few bytes behind it, or with neither bit pattern after it, is
        // passed over and the scan goes on.
        const std::size_t cbLeft = cb - i;
        const BYTE* h = p + i;
        if (cbLeft >= 12 && (h[4] & 0xF0) == 0x20) {
            pInfo->bMpeg1 = TRUE;
            // 7 + 8 + 7 bits, with the marker bits masked or shifted out. Bytes 80 1B 91 give 27 *
            // 128 + 72 = 3528, in units of 50 bytes per second: 176,400 bytes per second.
            pInfo->dwMuxRate = (static_cast<DWORD>(h[9] & 0x7F) << 15) | (static_cast<DWORD>(h[10]) << 7) |
                               (static_cast<DWORD>(h[11]) >> 1);
            pInfo->dwOffset = static_cast<DWORD>(i);
            return true;
        }
        if (cbLeft >= 14 && (h[4] & 0xC0) == 0x40) {
            pInfo->bMpeg1 = FALSE;
            // 8 + 8 + 6 bits, the two markers shifted out. Bytes 01 89 C3 give 16384 + 8768 + 48 =
            // 25200, or 1,260,000 bytes per second.
            pInfo->dwMuxRate = (static_cast<DWORD>(h[10]) << 14) | (static_cast<DWORD>(h[11]) << 6) |
                               (static_cast<DWORD>(h[12]) >> 2);
            pInfo->dwOffset = static_cast<DWORD>(i);
            return true;
        }
    }
    return false;
}

// CFileSource

CFileSource::CFileSource(LPCWSTR pName, HRESULT* phr) : CAsyncSourceFilter(pName, nullptr, GUID_NULL, phr)
{
    // Balanced AddRef and Release pairs made later leave this reference standing.
    AddRef();
}

CFileSource::~CFileSource()
{
    // Must happen here and before the close: once this destructor is done, the base class can no
    // longer reach this class's ReadStream, and a connected pin could still ask for bytes.
    DisconnectOutput();
    if (m_fd >= 0)
        ::close(m_fd);
}

HRESULT CFileSource::Load(const char* pszPath)
{
    if (!pszPath)
        return E_POINTER;
    // Held until LoadStream returns, so no connection can slip in after the check. LoadStream
    // takes the same lock again, which therefore has to be re-entrant.
    CAutoLock lock(&m_csFilter);
    if (OutputPin() && OutputPin()->IsConnected())
        return VFW_E_ALREADY_CONNECTED;

    int fd = -1;
    std::vector<BYTE> head;
    const HRESULT hr = OpenSourceFile(pszPath, &fd, &head);
    if (FAILED(hr))
        return hr;
    return LoadStream(pszPath, fd, head.data(), head.size());
}

HRESULT CFileSource::LoadStream(const char* pszName, int fd, const BYTE* pHead, std::size_t cbHead)
{
    // The descriptor belongs to this object from the call on: it is closed even when the load is
    // refused, so the caller must not close it again.
    CAutoLock lock(&m_csFilter);
    if (OutputPin() && OutputPin()->IsConnected()) {
        ::close(fd);
        return VFW_E_ALREADY_CONNECTED;
    }
    const InputIdentity identity = IdentifyInput(pHead, cbHead);

    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    m_pReader = nullptr;
    // Bytes buffered from the former file would otherwise be served at the same positions of the
    // new one.
    m_readAhead.Drop();
    m_path = pszName;
    // A regular file may not shrink or be replaced under a run; a stream read
    // once (a spool) is not watched.
    m_changeCheck.Watch(fd, pszName);
    AdoptStream(identity, pHead, cbHead);
    return S_OK;
}

HRESULT CFileSource::LoadReader(IPositionedReader* pReader, LONGLONG llSize, const char* pszName)
{
    if (!pReader || !pszName)
        return E_POINTER;
    CAutoLock lock(&m_csFilter);
    if (OutputPin() && OutputPin()->IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    std::vector<BYTE> head;
    // Reading the head comes before any member changes, so a failure leaves the earlier source
    // loaded.
    const HRESULT hr = ReadSourceHead(pReader, llSize, &head);
    if (FAILED(hr))
        return hr;
    const InputIdentity identity = IdentifyInput(head.data(), head.size());
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_pReader = pReader;
    m_llReaderSize = llSize;
    m_readAhead.Drop();
    m_path = pszName;
    m_changeCheck.Forget();
    AdoptStream(identity, head.data(), head.size());
    return S_OK;
}

// Needs the filter lock held and the new descriptor or reader already in place, since
// RefreshTiming measures through them. A known size of -1 makes the next Length ask for the real
// one, and the new type version tells open media type enumerators that their list is out of date.
void CFileSource::AdoptStream(const InputIdentity& identity, const BYTE* pHead, std::size_t cbHead)
{
    const CMediaType mt = SourceStreamType(identity, pHead, cbHead);
    m_changeCheck.ClearProblem();
    m_mtOutput = mt;
    m_identity = identity;
    m_timing.Reset();
    RefreshTiming();
    m_llKnownSize = -1;
    m_bLookAgain = true;
    OutputPin()->IncrementTypeVersion();
}

HRESULT CFileSource::Unload()
{
    CAutoLock lock(&m_csFilter);
    if (OutputPin() && OutputPin()->IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    if (m_fd < 0 && !m_pReader)
        return S_FALSE;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_pReader = nullptr;
    m_readAhead.Drop();
    m_path.clear();
    m_changeCheck.Forget();
    m_mtOutput.InitMediaType();
    m_identity = InputIdentity{};
    m_timing.Reset();
    OutputPin()->IncrementTypeVersion();
    return S_OK;
}

// Reading

HRESULT CFileSource::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    if (!pTotal || !pAvailable)
        return E_POINTER;
    LONGLONG llSize = m_llKnownSize.load(std::memory_order_acquire);
    // The flag is cleared before the file is looked at, so a read that reaches
    // the end meanwhile has the next call look again.
    if (m_bLookAgain.exchange(false, std::memory_order_acq_rel) || llSize < 0 || IsGrowing()) {
        const HRESULT hr = FileSize(&llSize);
        if (FAILED(hr)) {
            // Puts the request for a fresh look back, so the next call tries again.
            m_bLookAgain = true;
            return hr;
        }
        m_llKnownSize.store(llSize, std::memory_order_release);
    }
    *pTotal = llSize;
    *pAvailable = llSize;
    return S_OK;
}

void CFileSource::NoteRead(LONGLONG llStart, LONG cbWanted, LONG cbRead)
{
    const LONGLONG llKnown = m_llKnownSize.load(std::memory_order_acquire);
    // With a known size of 1,000,000, a read of 4096 bytes at 995,904 ends right at it and asks
    // for a fresh look; the same read at 0 does not.
    if (cbRead < cbWanted || llKnown < 0 || llStart + cbWanted >= llKnown)
        m_bLookAgain.store(true, std::memory_order_release);
}

HRESULT CFileSource::CheckUnchanged(LONGLONG llStart, LONG cbWanted, LONG cbRead)
{
    return m_changeCheck.Check(m_fd, llStart, cbWanted, cbRead);
}

std::string CFileSource::Problem()
{
    return m_changeCheck.Problem();
}

HRESULT CFileSource::ReadFile(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    if (m_pReader)
        return m_pReader->ReadAt(llPosition, cb, pBuffer, pcbRead);
    if (m_fd < 0)
        return VFW_E_NOT_CONNECTED;
    // Goes past the read-ahead buffer that ReadAt uses and leaves its contents alone.
    return PreadFully(m_fd, llPosition, cb, pBuffer, pcbRead);
}

HRESULT CFileSource::ReadStream(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    const HRESULT hr = ReadAt(llPosition, cb, pBuffer, pcbRead);
    if (FAILED(hr) || *pcbRead <= 0 || m_identity.kind != InputKind::Cdxa)
        return hr;
    // Gets the count really read, not cb, so bytes the read did not fill stay out of it.
    const HRESULT hrBlank = BlankNonRealTimeSectors(m_identity.dwOffset, llPosition, pBuffer, *pcbRead, &m_submodes);
    return FAILED(hrBlank) ? hrBlank : hr;
}

HRESULT CFileSource::CRawSubmodes::ReadByteAt(LONGLONG llPosition, BYTE* pb)
{
    LONG cbRead = 0;
    const HRESULT hr = m_pSource->ReadRawBytes(llPosition, 1, pb, &cbRead);
    if (FAILED(hr))
        return hr;
    return cbRead == 1 ? S_OK : S_FALSE;
}

HRESULT CFileSource::ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    // A reader does its own buffering.
    if (m_pReader)
        return m_pReader->ReadAt(llPosition, cb, pBuffer, pcbRead);
    if (m_fd < 0)
        return VFW_E_NOT_CONNECTED;
    return m_readAhead.Read(m_fd, llPosition, cb, pBuffer, pcbRead);
}

void CFileSource::RefreshTiming()
{
    // The callback picks what to measure: the reader with its stored size, else the open file;
    // null when nothing is loaded or the file's size cannot be had.
    m_timing.Refresh([this](LONGLONG* pllSize) -> IPositionedReader* {
        if (m_pReader) {
            *pllSize = m_llReaderSize;
            return m_pReader;
        }
        return m_fd >= 0 ? MeasuredBytes(pllSize) : nullptr;
    });
}

double CFileSource::ByteRate()
{
    return Timing().dByteRate;
}

StreamTiming CFileSource::Timing()
{
    RefreshTiming();
    return m_timing.Last();
}

IPositionedReader* CFileSource::MeasuredBytes(LONGLONG* pllSize)
{
    // Kept in a member because the returned pointer has to outlive this call; it is rebuilt each
    // time to follow the current descriptor.
    m_fileBytes = CFileRangeReader(m_fd);
    return SUCCEEDED(m_fileBytes.Size(pllSize)) ? &m_fileBytes : nullptr;
}

HRESULT CFileSource::FileSize(LONGLONG* pllSize)
{
    if (m_pReader) {
        *pllSize = m_llReaderSize;
        return S_OK;
    }
    if (m_fd < 0)
        return VFW_E_NOT_CONNECTED;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        return HResultFromErrno(errno);
    *pllSize = static_cast<LONGLONG>(st.st_size);
    return S_OK;
}
