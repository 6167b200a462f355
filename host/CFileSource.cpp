#include "host/CFileSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "baseclasses/CMemAllocator.h"
#include "host/CFileRangeReader.h"
#include "host/FileSourceLoading.h"

namespace {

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

    int fd = -1;
    std::vector<BYTE> head;
    const HRESULT hr = OpenSourceFile(pszPath, &fd, &head);
    if (FAILED(hr))
        return hr;
    return LoadStream(pszPath, fd, head.data(), head.size());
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
    if (m_pPin && m_pPin->IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    std::vector<BYTE> head;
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
    m_readAhead.Drop();
    m_path.clear();
    m_changeCheck.Forget();
    m_mtOutput.InitMediaType();
    m_identity = InputIdentity{};
    m_timing.Reset();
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
    hr = ReadStream(llStart, cb, pBuffer, &cbRead);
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
    HRESULT hr = ReadStream(llPosition, lLength, pBuffer, &cbRead);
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
    return m_changeCheck.Check(m_fd, llStart, cbWanted, cbRead);
}

std::string CFileSource::Problem()
{
    return m_changeCheck.Problem();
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
    return m_requests.Add(pSample, dwUser);
}

HRESULT CFileSource::WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser)
{
    if (!ppSample || !pdwUser)
        return E_POINTER;
    *ppSample = nullptr;
    *pdwUser = 0;
    CAsyncRequestQueue::Request request{};
    const HRESULT hr = m_requests.Take(dwTimeout, &request);
    if (FAILED(hr))
        return hr;
    *ppSample = request.pSample;
    *pdwUser = request.dwUser;
    if (FAILED(request.hrCancelled))
        return request.hrCancelled;
    return SyncReadAligned(request.pSample);
}

HRESULT CFileSource::BeginFlush()
{
    return m_requests.BeginFlush();
}

HRESULT CFileSource::EndFlush()
{
    return m_requests.EndFlush();
}

BOOL CFileSource::IsFlushing()
{
    return m_requests.IsFlushing();
}

BOOL CFileSource::WaitForFlush(DWORD dwTimeout)
{
    return m_requests.WaitForFlush(dwTimeout);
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

HRESULT CFileSource::ReadStream(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    const HRESULT hr = ReadAt(llPosition, cb, pBuffer, pcbRead);
    if (FAILED(hr) || *pcbRead <= 0 || m_identity.kind != InputKind::Cdxa)
        return hr;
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
