#include "host/CFileSource.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/CFileRangeReader.h"
#include "baseclasses/CMemAllocator.h"

namespace {

// "The volume for a file has been externally altered so that the opened file
// is no longer valid": a file that shrank or was replaced while it was read.
constexpr HRESULT kFileChanged = HRESULT_FROM_WIN32(ERROR_FILE_INVALID);

// Bytes read from the start of the file to find its first pack header.
constexpr std::size_t PACK_SCAN_BYTES = 65536;

// A 64-bit value for the property buffers; false when neither can take it.
bool WriteProperty(const void* pValue, LPVOID pInstanceData, DWORD cbInstanceData, LPVOID pPropData,
                   DWORD cbPropData)
{
    constexpr DWORD cbValue = 8;
    bool bWritten = false;
    if (pInstanceData && cbInstanceData >= cbValue) {
        std::memcpy(pInstanceData, pValue, cbValue);
        bWritten = true;
    }
    if (pPropData && cbPropData >= cbValue) {
        std::memcpy(pPropData, pValue, cbValue);
        bWritten = true;
    }
    return bWritten;
}

}  // namespace

HRESULT HResultFromErrno(int err)
{
    switch (err) {
    case 0:
        return S_OK;
    case ENOENT:
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ENOTDIR:
    case ELOOP:
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOMEM:
        return E_OUTOFMEMORY;
    case EMFILE:
    case ENFILE:
        return HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);
    case ENAMETOOLONG:
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    case EBADF:
        return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    case EINVAL:
    case ESPIPE:
        return E_INVALIDARG;
    case EOVERFLOW:
        return HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK);
    case EIO:
        return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    case ENOSPC:
    case EDQUOT:
        return HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL);
    case EFBIG:
        return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    case ETXTBSY:
    case EBUSY:
        return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
    default:
        return E_FAIL;
    }
}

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
        const std::size_t cbLeft = cb - i;
        const BYTE* h = p + i;
        if (cbLeft >= 12 && (h[4] & 0xF0) == 0x20) {
            pInfo->bMpeg1 = TRUE;
            pInfo->dwMuxRate = (static_cast<DWORD>(h[9] & 0x7F) << 15) | (static_cast<DWORD>(h[10]) << 7) |
                               (static_cast<DWORD>(h[11]) >> 1);
            pInfo->dwOffset = static_cast<DWORD>(i);
            return true;
        }
        if (cbLeft >= 14 && (h[4] & 0xC0) == 0x40) {
            pInfo->bMpeg1 = FALSE;
            pInfo->dwMuxRate = (static_cast<DWORD>(h[10]) << 14) | (static_cast<DWORD>(h[11]) << 6) |
                               (static_cast<DWORD>(h[12]) >> 2);
            pInfo->dwOffset = static_cast<DWORD>(i);
            return true;
        }
    }
    return false;
}

// CFileSourcePin

CFileSourcePin::CFileSourcePin(CFileSource* pSource, CCritSec* pLock, HRESULT* phr)
    : CBasePin(L"CFileSourcePin", pSource, pLock, phr, L"Output", PINDIR_OUTPUT),
      m_Reader(this, pSource),
      m_pSource(pSource)
{
}

HRESULT CFileSourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IAsyncReader)
        return GetInterface(static_cast<IAsyncReader*>(&m_Reader), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CFileSourcePin::CheckMediaType(const CMediaType* pmt)
{
    if (!pmt)
        return E_POINTER;
    if (!m_pSource->IsLoaded())
        return VFW_E_TYPE_NOT_ACCEPTED;
    const CMediaType& mt = m_pSource->OutputType();
    const bool bMajor = pmt->majortype == GUID_NULL || pmt->majortype == mt.majortype;
    const bool bSub = pmt->subtype == GUID_NULL || pmt->subtype == mt.subtype;
    return bMajor && bSub ? S_OK : S_FALSE;
}

HRESULT CFileSourcePin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 0 || !m_pSource->IsLoaded())
        return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_pSource->OutputType());
}

HRESULT CFileSourcePin::CheckConnect(IPin* pPin)
{
    const HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr))
        return hr;
    return m_pSource->IsLoaded() ? S_OK : VFW_E_NOT_CONNECTED;
}

HRESULT CFileSourcePin::CReader::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                                  IMemAllocator** ppActual)
{
    return m_pSource->RequestAllocator(pPreferred, pProps, ppActual);
}

HRESULT CFileSourcePin::CReader::Request(IMediaSample* pSample, DWORD_PTR dwUser)
{
    return m_pSource->Request(pSample, dwUser);
}

HRESULT CFileSourcePin::CReader::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser)
{
    return m_pSource->WaitForNext(dwTimeout, ppSample, pdwUser);
}

HRESULT CFileSourcePin::CReader::SyncReadAligned(IMediaSample* pSample)
{
    return m_pSource->SyncReadAligned(pSample);
}

HRESULT CFileSourcePin::CReader::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    return m_pSource->SyncRead(llPosition, lLength, pBuffer);
}

HRESULT CFileSourcePin::CReader::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    return m_pSource->Length(pTotal, pAvailable);
}

HRESULT CFileSourcePin::CReader::BeginFlush()
{
    return m_pSource->BeginFlush();
}

HRESULT CFileSourcePin::CReader::EndFlush()
{
    return m_pSource->EndFlush();
}

// CFileSource

CFileSource::CFileSource(LPCWSTR pName, HRESULT* phr) : CBaseFilter(pName, nullptr, &m_csFilter, GUID_NULL, phr)
{
    AddRef();
    HRESULT hr = S_OK;
    m_pPin = mpegsplit::ComPtr<CFileSourcePin>(new (std::nothrow) CFileSourcePin(this, &m_csFilter, &hr));
    if (!m_pPin)
        hr = E_OUTOFMEMORY;
    if (FAILED(hr) && phr)
        *phr = hr;
}

CFileSource::~CFileSource()
{
    if (m_pPin) {
        m_pPin->Disconnect();
        m_pPin.reset();
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

HRESULT CFileSource::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IKsPropertySet)
        return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CFileSource::GetPin(int n)
{
    return n == 0 ? m_pPin.get() : nullptr;
}

HRESULT CFileSource::Load(const char* pszPath)
{
    if (!pszPath)
        return E_POINTER;
    CAutoLock lock(&m_csFilter);
    if (m_pPin && m_pPin->IsConnected())
        return VFW_E_ALREADY_CONNECTED;

    const int fd = ::open(pszPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return HResultFromErrno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return HResultFromErrno(err);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return E_INVALIDARG;
    }

    std::vector<BYTE> head(PACK_SCAN_BYTES);
    std::size_t cbHead = 0;
    while (cbHead < head.size()) {
        const ssize_t n = ::pread(fd, head.data() + cbHead, head.size() - cbHead, static_cast<off_t>(cbHead));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return HResultFromErrno(err);
        }
        if (n == 0)
            break;
        cbHead += static_cast<std::size_t>(n);
    }

    return LoadStream(pszPath, fd, head.data(), cbHead);
}

HRESULT CFileSource::LoadStream(const char* pszName, int fd, const BYTE* pHead, std::size_t cbHead)
{
    CAutoLock lock(&m_csFilter);
    if (m_pPin && m_pPin->IsConnected()) {
        ::close(fd);
        return VFW_E_ALREADY_CONNECTED;
    }
    const InputIdentity identity = IdentifyInput(pHead, cbHead);

    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    m_pReader = nullptr;
    DropReadAhead();
    m_path = pszName;
    // A regular file may not shrink or be replaced under a run: its size at
    // Load and its name, made absolute (links are not resolved: a link moved
    // to another file is a replaced file), so that a caller that changes its
    // current folder does not change the file the name means. A stream read
    // once (a spool) has neither.
    struct stat st {};
    const bool bRegular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    m_llOpenSize = bRegular ? static_cast<LONGLONG>(st.st_size) : 0;
    m_absolutePath.clear();
    if (bRegular) {
        m_absolutePath = pszName;
        if (pszName[0] != '/') {
            char cwd[4096];
            if (::getcwd(cwd, sizeof(cwd)))
                m_absolutePath = std::string(cwd) + "/" + pszName;
        }
    }
    AdoptStream(identity, pHead, cbHead);
    return S_OK;
}

HRESULT CFileSource::LoadReader(IPositionedReader* pReader, LONGLONG llSize, const char* pszName)
{
    if (!pReader || !pszName)
        return E_POINTER;
    CAutoLock lock(&m_csFilter);
    if (m_pPin && m_pPin->IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    std::vector<BYTE> head(static_cast<std::size_t>(std::min<LONGLONG>(PACK_SCAN_BYTES, llSize)));
    LONG cbHead = 0;
    if (!head.empty()) {
        const HRESULT hr = pReader->ReadAt(0, static_cast<LONG>(head.size()), head.data(), &cbHead);
        if (FAILED(hr))
            return hr;
    }
    const InputIdentity identity = IdentifyInput(head.data(), static_cast<std::size_t>(cbHead));
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_pReader = pReader;
    m_llReaderSize = llSize;
    DropReadAhead();
    m_path = pszName;
    m_llOpenSize = 0;
    m_absolutePath.clear();
    AdoptStream(identity, head.data(), static_cast<std::size_t>(cbHead));
    return S_OK;
}

void CFileSource::AdoptStream(const InputIdentity& identity, const BYTE* pHead, std::size_t cbHead)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Stream);
    // A Video CD track's type is that of the packs in its sectors.
    const InputKind kind = identity.kind == InputKind::Cdxa && identity.dwOffset < cbHead
                               ? IdentifyInput(pHead + identity.dwOffset, cbHead - identity.dwOffset).kind
                               : identity.kind;
    switch (kind) {
    case InputKind::SystemStream:
        mt.SetSubtype(&MEDIASUBTYPE_MPEG1System);
        break;
    case InputKind::TransportStream:
    case InputKind::TransportStream192:
    case InputKind::TransportStream204:
        mt.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
        break;
    default:
        mt.SetSubtype(&MEDIASUBTYPE_MPEG2_PROGRAM);
        break;
    }
    mt.SetFormatType(&FORMAT_None);
    {
        std::lock_guard<std::mutex> problemLock(m_mutexProblem);
        m_problem.clear();
    }
    m_mtOutput = mt;
    m_identity = identity;
    {
        std::lock_guard<std::mutex> lock(m_mutexTiming);
        m_timing = StreamTiming{};
        m_llTimedSize = -1;
    }
    RefreshTiming();
    m_llKnownSize = -1;
    m_bLookAgain = true;
    m_pPin->IncrementTypeVersion();
}

HRESULT CFileSource::Unload()
{
    CAutoLock lock(&m_csFilter);
    if (m_pPin && m_pPin->IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    if (m_fd < 0 && !m_pReader)
        return S_FALSE;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_pReader = nullptr;
    DropReadAhead();
    m_path.clear();
    m_llOpenSize = 0;
    m_mtOutput.InitMediaType();
    m_identity = InputIdentity{};
    {
        std::lock_guard<std::mutex> lock(m_mutexTiming);
        m_timing = StreamTiming{};
        m_llTimedSize = -1;
    }
    m_pPin->IncrementTypeVersion();
    return S_OK;
}

// IKsPropertySet

HRESULT CFileSource::Set(REFGUID /*guidPropSet*/, DWORD /*dwPropID*/, LPVOID /*pInstanceData*/,
                         DWORD /*cbInstanceData*/, LPVOID /*pPropData*/, DWORD /*cbPropData*/)
{
    return E_NOTIMPL;
}

HRESULT CFileSource::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                         LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned)
{
    if (guidPropSet != GUID_NULL)
        return E_PROP_SET_UNSUPPORTED;
    if (pcbReturned)
        *pcbReturned = 0;
    bool bWritten = false;
    switch (dwPropID) {
    case 6: {
        const double dRate = ByteRate();
        if (dRate <= 0.0)
            return E_PROP_ID_UNSUPPORTED;
        bWritten = WriteProperty(&dRate, pInstanceData, cbInstanceData, pPropData, cbPropData);
        break;
    }
    case 7: {
        const LONGLONG llLimit = 0;
        bWritten = WriteProperty(&llLimit, pInstanceData, cbInstanceData, pPropData, cbPropData);
        break;
    }
    case 8: {
        const double dRate = 1.0;
        bWritten = WriteProperty(&dRate, pInstanceData, cbInstanceData, pPropData, cbPropData);
        break;
    }
    default:
        return E_PROP_ID_UNSUPPORTED;
    }
    if (!bWritten)
        return E_INVALIDARG;
    if (pcbReturned)
        *pcbReturned = 8;
    return S_OK;
}

HRESULT CFileSource::QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport)
{
    if (pTypeSupport)
        *pTypeSupport = 0;
    if (guidPropSet != GUID_NULL)
        return E_PROP_SET_UNSUPPORTED;
    if (dwPropID != 6 && dwPropID != 7 && dwPropID != 8)
        return E_PROP_ID_UNSUPPORTED;
    if (dwPropID == 6 && ByteRate() <= 0.0)
        return E_PROP_ID_UNSUPPORTED;
    if (pTypeSupport)
        *pTypeSupport = KSPROPERTY_SUPPORT_GET;
    return S_OK;
}

// Reading

HRESULT CFileSource::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                      IMemAllocator** ppActual)
{
    if (!ppActual || !pProps)
        return E_POINTER;
    *ppActual = nullptr;

    ALLOCATOR_PROPERTIES request = *pProps;
    // pread needs no alignment; a larger power of two asked for is kept.
    if (request.cbAlign <= 1)
        request.cbAlign = 1;
    request.cbPrefix = 0;

    HRESULT hr = E_FAIL;
    if (pPreferred) {
        ALLOCATOR_PROPERTIES actual{};
        hr = pPreferred->SetProperties(&request, &actual);
        if (SUCCEEDED(hr)) {
            m_lAlign = actual.cbAlign > 0 ? actual.cbAlign : 1;
            *ppActual = mpegsplit::ComPtr<IMemAllocator>(pPreferred).detach();
            return S_OK;
        }
    }

    // The preferred allocator refused (or there was none): one of our own.
    HRESULT hrNew = S_OK;
    const mpegsplit::ComPtr<IMemAllocator> pAllocator(
        new (std::nothrow) CMemAllocator(L"CFileSource allocator", nullptr, &hrNew));
    if (!pAllocator)
        return E_OUTOFMEMORY;
    if (FAILED(hrNew))
        return hrNew;
    ALLOCATOR_PROPERTIES actual{};
    hrNew = pAllocator->SetProperties(&request, &actual);
    if (FAILED(hrNew))
        return pPreferred ? hr : hrNew;
    m_lAlign = actual.cbAlign > 0 ? actual.cbAlign : 1;
    *ppActual = mpegsplit::ComPtr<IMemAllocator>(pAllocator).detach();
    return S_OK;
}

HRESULT CFileSource::SampleRange(IMediaSample* pSample, LONGLONG* pllStart, LONG* pcb)
{
    REFERENCE_TIME rtStart = 0;
    REFERENCE_TIME rtStop = 0;
    const HRESULT hr = pSample->GetTime(&rtStart, &rtStop);
    if (FAILED(hr))
        return hr;
    if (rtStart < 0 || rtStop < rtStart)
        return E_INVALIDARG;
    const LONGLONG llStart = rtStart / UNITS;
    const LONGLONG llLength = rtStop / UNITS - llStart;
    if (llLength > pSample->GetSize())
        return VFW_E_BUFFER_OVERFLOW;
    const LONG lAlign = m_lAlign;
    if (lAlign > 1 && llStart % lAlign != 0)
        return VFW_E_BADALIGN;
    *pllStart = llStart;
    *pcb = static_cast<LONG>(llLength);
    return S_OK;
}

HRESULT CFileSource::SyncReadAligned(IMediaSample* pSample)
{
    if (!pSample)
        return E_POINTER;
    if (IsFlushing())
        return VFW_E_WRONG_STATE;
    LONGLONG llStart = 0;
    LONG cb = 0;
    HRESULT hr = SampleRange(pSample, &llStart, &cb);
    if (FAILED(hr))
        return hr;
    BYTE* pBuffer = nullptr;
    hr = pSample->GetPointer(&pBuffer);
    if (FAILED(hr))
        return hr;
    LONG cbRead = 0;
    hr = ReadAt(llStart, cb, pBuffer, &cbRead);
    // A read that a flush cut short says nothing about the file.
    if (SUCCEEDED(hr) && !IsFlushing())
        hr = CheckUnchanged(llStart, cb, cbRead);
    if (FAILED(hr))
        return hr;
    NoteRead(llStart, cb, cbRead);
    if (IsFlushing())
        return VFW_E_WRONG_STATE;
    pSample->SetActualDataLength(cbRead);
    return cbRead == cb ? S_OK : S_FALSE;
}

HRESULT CFileSource::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    if (!pBuffer && lLength > 0)
        return E_POINTER;
    if (llPosition < 0 || lLength < 0)
        return E_INVALIDARG;
    if (IsFlushing())
        return VFW_E_WRONG_STATE;
    LONG cbRead = 0;
    HRESULT hr = ReadAt(llPosition, lLength, pBuffer, &cbRead);
    if (SUCCEEDED(hr) && !IsFlushing())
        hr = CheckUnchanged(llPosition, lLength, cbRead);
    if (FAILED(hr))
        return hr;
    NoteRead(llPosition, lLength, cbRead);
    // A read that a flush cut short is no end of the file.
    if (IsFlushing())
        return VFW_E_WRONG_STATE;
    return cbRead == lLength ? S_OK : S_FALSE;
}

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
    if (cbRead < cbWanted || llKnown < 0 || llStart + cbWanted >= llKnown)
        m_bLookAgain.store(true, std::memory_order_release);
}

HRESULT CFileSource::CheckUnchanged(LONGLONG llStart, LONG cbWanted, LONG cbRead)
{
    std::lock_guard<std::mutex> lock(m_mutexProblem);
    if (!m_problem.empty())
        return kFileChanged;
    if (m_absolutePath.empty())
        return S_OK;  // no regular file: nothing to compare with
    const LONGLONG llEnd = llStart + cbRead;
    // Only a read that met the end of the file (or the size at Load) can tell.
    if (cbRead >= cbWanted && llEnd < m_llOpenSize)
        return S_OK;
    struct stat open {}, named {};
    if (::fstat(m_fd, &open) != 0)
        return S_OK;  // the read itself succeeded; nothing is known to be wrong
    if (cbRead < cbWanted && llEnd < m_llOpenSize) {
        m_problem = "the file shrank while it was read (to " + std::to_string(static_cast<LONGLONG>(open.st_size)) +
                    " bytes, from " + std::to_string(m_llOpenSize) + " when it was opened)";
    } else if (::stat(m_absolutePath.c_str(), &named) != 0 || named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
        m_problem = "the file was replaced or removed while it was read";
    }
    return m_problem.empty() ? S_OK : kFileChanged;
}

std::string CFileSource::Problem()
{
    std::lock_guard<std::mutex> lock(m_mutexProblem);
    return m_problem;
}

HRESULT CFileSource::Request(IMediaSample* pSample, DWORD_PTR dwUser)
{
    if (!pSample)
        return E_POINTER;
    LONGLONG llStart = 0;
    LONG cb = 0;
    const HRESULT hr = SampleRange(pSample, &llStart, &cb);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> lock(m_mutexRequests);
    if (m_lFlushDepth > 0)
        return VFW_E_WRONG_STATE;
    try {
        m_requests.push_back(PendingRequest{pSample, dwUser, S_OK});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;  // the reader thread asks: it reports the cause
    }
    m_cvRequests.notify_all();
    return S_OK;
}

HRESULT CFileSource::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser)
{
    if (!ppSample || !pdwUser)
        return E_POINTER;
    *ppSample = nullptr;
    *pdwUser = 0;
    PendingRequest request{};
    {
        std::unique_lock<std::mutex> lock(m_mutexRequests);
        auto ready = [this] { return !m_requests.empty() || m_lFlushDepth > 0; };
        if (dwTimeout == INFINITE) {
            m_cvRequests.wait(lock, ready);
        } else if (!m_cvRequests.wait_for(lock, std::chrono::milliseconds(dwTimeout), ready)) {
            return VFW_E_TIMEOUT;
        }
        if (m_requests.empty())
            return VFW_E_WRONG_STATE;  // flushing, nothing pending
        request = m_requests.front();
        m_requests.pop_front();
        if (m_lFlushDepth > 0 && SUCCEEDED(request.hrCancelled))
            request.hrCancelled = VFW_E_WRONG_STATE;
    }
    *ppSample = request.pSample;
    *pdwUser = request.dwUser;
    if (FAILED(request.hrCancelled))
        return request.hrCancelled;
    return SyncReadAligned(request.pSample);
}

HRESULT CFileSource::BeginFlush()
{
    std::lock_guard<std::mutex> lock(m_mutexRequests);
    ++m_lFlushDepth;
    for (PendingRequest& request : m_requests)
        request.hrCancelled = VFW_E_WRONG_STATE;
    m_cvRequests.notify_all();
    return S_OK;
}

HRESULT CFileSource::EndFlush()
{
    std::lock_guard<std::mutex> lock(m_mutexRequests);
    if (m_lFlushDepth == 0)
        return S_FALSE;
    --m_lFlushDepth;
    return S_OK;
}

BOOL CFileSource::IsFlushing()
{
    std::lock_guard<std::mutex> lock(m_mutexRequests);
    return m_lFlushDepth > 0 ? TRUE : FALSE;
}

BOOL CFileSource::WaitForFlush(DWORD dwTimeout)
{
    std::unique_lock<std::mutex> lock(m_mutexRequests);
    auto flushing = [this] { return m_lFlushDepth > 0; };
    if (dwTimeout == INFINITE) {
        m_cvRequests.wait(lock, flushing);
        return TRUE;
    }
    return m_cvRequests.wait_for(lock, std::chrono::milliseconds(dwTimeout), flushing) ? TRUE : FALSE;
}

HRESULT PreadFully(int fd, LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    LONG cbDone = 0;
    while (cbDone < cb) {
        const ssize_t n = ::pread(fd, pBuffer + cbDone, static_cast<std::size_t>(cb - cbDone),
                                  static_cast<off_t>(llPosition + cbDone));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return HResultFromErrno(errno);
        if (n == 0)
            break;
        cbDone += static_cast<LONG>(n);
    }
    *pcbRead = cbDone;
    return S_OK;
}

HRESULT CFileSource::ReadFile(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    if (m_pReader)
        return m_pReader->ReadAt(llPosition, cb, pBuffer, pcbRead);
    if (m_fd < 0)
        return VFW_E_NOT_CONNECTED;
    return PreadFully(m_fd, llPosition, cb, pBuffer, pcbRead);
}

HRESULT CFileSource::ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    // A reader does its own buffering.
    if (m_pReader)
        return m_pReader->ReadAt(llPosition, cb, pBuffer, pcbRead);
    if (m_fd < 0)
        return VFW_E_NOT_CONNECTED;
    std::lock_guard<std::mutex> lock(m_mutexAhead);
    const bool bInWindow = llPosition >= m_llAheadAt && llPosition + cb <= m_llAheadAt + m_cbAhead;
    const bool bContinues = llPosition == m_llLastEnd;
    m_llLastEnd = llPosition + cb;
    if (cb <= 0 || cb >= kReadAhead || !(bInWindow || bContinues))
        return ReadFile(llPosition, cb, pBuffer, pcbRead);
    if (!bInWindow) {
        if (!m_pAhead)
            m_pAhead.reset(new (std::nothrow) BYTE[kReadAhead]);
        if (!m_pAhead)
            return ReadFile(llPosition, cb, pBuffer, pcbRead);
        m_cbAhead = 0;
        m_llAheadAt = llPosition;
        const HRESULT hr = PreadFully(m_fd, llPosition, kReadAhead, m_pAhead.get(), &m_cbAhead);
        if (FAILED(hr)) {
            m_cbAhead = 0;
            m_llLastEnd = -1;
            return hr;
        }
    }
    const LONGLONG llOffset = llPosition - m_llAheadAt;
    const LONG cbThere = static_cast<LONG>(std::min<LONGLONG>(cb, m_cbAhead - llOffset));
    std::memcpy(pBuffer, m_pAhead.get() + llOffset, static_cast<std::size_t>(cbThere));
    *pcbRead = cbThere;
    return S_OK;
}

void CFileSource::DropReadAhead()
{
    std::lock_guard<std::mutex> lock(m_mutexAhead);
    m_cbAhead = 0;
    m_llLastEnd = -1;
}

void CFileSource::RefreshTiming()
{
    std::lock_guard<std::mutex> lock(m_mutexTiming);
    if (m_pReader) {
        if (m_llTimedSize == m_llReaderSize)
            return;
        StreamTiming timing;
        if (SUCCEEDED(MeasureStreamTiming(m_pReader, m_llReaderSize, &timing))) {
            m_timing = timing;
            m_llTimedSize = m_llReaderSize;
        }
        return;
    }
    LONGLONG llSize = 0;
    IPositionedReader* pReader = m_fd >= 0 ? MeasuredBytes(&llSize) : nullptr;
    if (!pReader || llSize == m_llTimedSize)
        return;
    StreamTiming timing;
    if (FAILED(MeasureStreamTiming(pReader, llSize, &timing)))
        return;  // a failed read leaves the last measurement; the next call tries again
    m_timing = timing;
    m_llTimedSize = llSize;
}

double CFileSource::ByteRate()
{
    return Timing().dByteRate;
}

StreamTiming CFileSource::Timing()
{
    RefreshTiming();
    std::lock_guard<std::mutex> lock(m_mutexTiming);
    return m_timing;
}

IPositionedReader* CFileSource::MeasuredBytes(LONGLONG* pllSize)
{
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
