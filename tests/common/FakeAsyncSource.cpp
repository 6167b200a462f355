/*
 * Serves bytes from memory to a reader: the pin checks and translates each request, and the source
 * copies the bytes under its mutex. An aligned read passes BeforeAlignedRead, which may fail or
 * block it, then CopyOut, then AfterAlignedRead, which may grow the data; a plain SyncRead uses
 * CopyOut alone. Flushes reach the source through the pin and release a blocked read. Property
 * queries go through CFakePropertySet, which counts its own references and runs the hook before
 * the source's Get fills in the value.
 */
#include "common/FakeAsyncSource.h"

#include <algorithm>
#include <cstring>

#include "baseclasses/CMemAllocator.h"
#include "common/BytePattern.h"

namespace testkit {

namespace {

constexpr HRESULT E_PROP_ID_UNSUPPORTED = static_cast<HRESULT>(0x80070490u);

SourceConfig AnsweringProperties()
{
    SourceConfig config;
    config.bProperties = true;
    return config;
}

}  // namespace

CFakeAsyncSourcePin::CFakeAsyncSourcePin(CFakeAsyncSource* pSource, CCritSec* pLock, HRESULT* phr)
    : CBasePin(L"CFakeAsyncSourcePin", pSource, pLock, phr, L"Output", PINDIR_OUTPUT), m_pSource(pSource)
{
}

HRESULT CFakeAsyncSourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IAsyncReader) {
        if (!m_pSource->Config().bAsyncReader) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return GetInterface(static_cast<IAsyncReader*>(this), ppv);
    }
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CFakeAsyncSourcePin::CheckMediaType(const CMediaType* pmt)
{
    // Only the major type is compared, so a stream of any subtype is accepted.
    return *pmt->Type() == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

HRESULT CFakeAsyncSourcePin::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    if (iPosition != 0)
        return VFW_S_NO_MORE_ITEMS;
    *pMediaType = StreamType();
    return S_OK;
}

CMediaType CFakeAsyncSourcePin::StreamType()
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Stream);
    mt.SetSubtype(&MEDIASUBTYPE_MPEG2_PROGRAM);
    mt.SetFormatType(&FORMAT_None);
    return mt;
}

HRESULT CFakeAsyncSourcePin::BeginFlush()
{
    m_pSource->ReaderFlush(true);
    return S_OK;
}

HRESULT CFakeAsyncSourcePin::EndFlush()
{
    m_pSource->ReaderFlush(false);
    return S_OK;
}

HRESULT CFakeAsyncSourcePin::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                              IMemAllocator** ppActual)
{
    if (!pPreferred || !pProps || !ppActual)
        return E_POINTER;
    ALLOCATOR_PROPERTIES props = *pProps;
    // The larger alignment wins: a reader asking for 1 from a source with 512 gets 512. Only the
    // copy changes, so the caller's properties stay as they were.
    props.cbAlign = std::max(props.cbAlign, m_pSource->Alignment());
    ALLOCATOR_PROPERTIES actual{};
    if (m_pSource->Config().bOwnAllocator) {
        HRESULT hr = S_OK;
        // On failure the ComPtr releases the allocator; on success detach hands its reference to
        // the caller, who must release it.
        mpegsplit::ComPtr<IMemAllocator> pOwn(new CMemAllocator(L"CFakeAsyncSourcePin", nullptr, &hr));
        if (SUCCEEDED(hr))
            hr = pOwn->SetProperties(&props, &actual);
        if (FAILED(hr))
            return hr;
        *ppActual = pOwn.detach();
        return S_OK;
    }
    const HRESULT hr = pPreferred->SetProperties(&props, &actual);
    if (FAILED(hr))
        return hr;
    pPreferred->AddRef();
    *ppActual = pPreferred;
    return S_OK;
}

HRESULT CFakeAsyncSourcePin::WaitForNext(DWORD, IMediaSample** ppSample, DWORD_PTR* pdwUser)
{
    if (ppSample)
        *ppSample = nullptr;
    if (pdwUser)
        *pdwUser = 0;
    // Request queues nothing, so no sample can be ready, and this answers at once whatever the
    // timeout.
    return VFW_E_TIMEOUT;
}

HRESULT CFakeAsyncSourcePin::SyncReadAligned(IMediaSample* pSample)
{
    REFERENCE_TIME t1 = 0;
    REFERENCE_TIME t2 = 0;
    HRESULT hr = pSample->GetTime(&t1, &t2);
    if (FAILED(hr))
        return hr;
    // Sample times carry byte offsets: with UNITS at 10,000,000, the times 20,480,000,000 and
    // 40,960,000,000 mean 2048 bytes from position 2048.
    const LONGLONG pos = t1 / UNITS;
    const LONGLONG cb = (t2 - t1) / UNITS;
    const LONG align = m_pSource->Alignment();
    // A span refused here never reaches BeforeAlignedRead, so it is not counted and cannot use up
    // the read chosen to fail or block.
    if (pos % align != 0 || cb % align != 0 || cb > pSample->GetSize() || cb < 0)
        return VFW_E_BADALIGN;
    hr = m_pSource->BeforeAlignedRead();
    if (FAILED(hr))
        return hr;
    BYTE* p = nullptr;
    pSample->GetPointer(&p);
    const LONG n = m_pSource->CopyOut(pos, static_cast<LONG>(cb), p);
    pSample->SetActualDataLength(n);
    // Growth comes after the copy, so a read that ran short still returns S_FALSE even if the new
    // bytes would have filled it.
    m_pSource->AfterAlignedRead();
    return n == cb ? S_OK : S_FALSE;
}

HRESULT CFakeAsyncSourcePin::SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
{
    const LONG n = m_pSource->CopyOut(llPosition, lLength, pBuffer);
    return n == lLength ? S_OK : S_FALSE;
}

HRESULT CFakeAsyncSourcePin::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    const LONGLONG size = m_pSource->Size();
    if (pTotal)
        *pTotal = size;
    if (pAvailable)
        *pAvailable = size;
    return S_OK;
}

HRESULT CFakePropertySet::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid != IID_IKsPropertySet && riid != IID_IUnknown) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    *ppv = static_cast<IKsPropertySet*>(this);
    return S_OK;
}

ULONG CFakePropertySet::Release()
{
    // The result of the decrement is kept in a local, so just the thread that drops the last
    // reference sees zero. Nothing is deleted, because the object is a member of the source.
    const LONG cRef = --m_cRef;
    if (cRef == 0)
        m_pLog->Add("property set released");
    return static_cast<ULONG>(cRef);
}

HRESULT CFakePropertySet::Get(REFGUID set, DWORD id, LPVOID pInstance, DWORD cbInstance, LPVOID pData, DWORD cbData,
                              DWORD* pcbReturned)
{
    if (m_cRef <= 0)
        m_pLog->Add("Get on a released property set");
    // Runs before the value is read, so a hook can change it or hold the query while the test
    // acts.
    if (*m_pHook)
        (*m_pHook)();
    const HRESULT hr = m_pInner->Get(set, id, pInstance, cbInstance, pData, cbData, pcbReturned);
    m_pLog->Add("property Get returned");
    return hr;
}

// Members are initialised in declaration order: m_lAlign reads m_config and m_props copies m_pLog,
// so m_config and m_pLog must stay declared ahead of them.
CFakeAsyncSource::CFakeAsyncSource(const SourceConfig& config, CEventLog* pLog)
    : CBaseFilter(L"CFakeAsyncSource", nullptr, &m_Lock, GUID_NULL),
      m_dByteRate(config.dByteRate),
      m_llByteLimit(config.llByteLimit),
      m_dClockRate(config.dRate),
      m_config(config),
      m_pLog(pLog ? pLog : &m_ownLog),
      m_rng(99),
      m_props(this, &m_config.propertyGetHook, m_pLog)
{
    AddRef();  // the test's reference
    HRESULT hr = S_OK;
    m_pPin = mpegsplit::ComPtr<CFakeAsyncSourcePin>(new CFakeAsyncSourcePin(this, &m_Lock, &hr));
    if (config.pContent) {
        m_Data = *config.pContent;
    } else {
        m_Data.resize(static_cast<std::size_t>(config.llSize));
        FillPattern(m_Data.data(), 0, static_cast<LONG>(m_Data.size()));
    }
    m_llLength = static_cast<LONGLONG>(m_Data.size());
}

CFakeAsyncSource::CFakeAsyncSource(std::vector<BYTE> data, CEventLog* pLog)
    : CFakeAsyncSource(AnsweringProperties(), pLog)
{
    // The delegated constructor leaves an empty source (llSize is 0), so the bytes and the
    // reported length are both set here.
    m_Data = std::move(data);
    m_llLength = static_cast<LONGLONG>(m_Data.size());
}

HRESULT CFakeAsyncSource::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IKsPropertySet) {
        if (!m_config.bProperties) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // Hands out m_props and not this, though both implement the interface, so that these
        // references are counted apart from the filter's.
        return m_props.QueryInterface(riid, ppv);
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CFakeAsyncSource::Get(REFGUID set, DWORD id, LPVOID pInstance, DWORD cbInstance, LPVOID, DWORD,
                              DWORD* pcbReturned)
{
    // Counted before the checks below, so a refused query counts too. The bound keeps larger ids
    // out of the array.
    if (id < kMaxProperty)
        m_cGets[id]++;
    if (!m_config.bPropertiesAnswer)
        return E_NOTIMPL;
    if (set != GUID_NULL || !pInstance || cbInstance != 8)
        return E_INVALIDARG;
    switch (id) {
    case 6: {
        const double d = m_dByteRate.load();
        std::memcpy(pInstance, &d, 8);
        break;
    }
    case 7: {
        const LONGLONG ll = m_llByteLimit.load();
        std::memcpy(pInstance, &ll, 8);
        break;
    }
    case 8: {
        const double d = m_dClockRate.load();
        std::memcpy(pInstance, &d, 8);
        break;
    }
    default:
        return E_PROP_ID_UNSUPPORTED;
    }
    if (pcbReturned)
        *pcbReturned = 8;
    return S_OK;
}

HRESULT CFakeAsyncSource::QuerySupported(REFGUID, DWORD, DWORD* pTypeSupport)
{
    if (pTypeSupport)
        *pTypeSupport = KSPROPERTY_SUPPORT_GET;
    return S_OK;
}

LONG CFakeAsyncSource::CopyOut(LONGLONG pos, LONG cb, BYTE* p)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With 100 bytes held and a reported length of 105, a read of 20 at 90 ends at 105: n is 15,
    // of which 10 are copied and 5 are zeros.
    const LONGLONG llEnd = std::min<LONGLONG>(pos + cb, m_llLength.load());
    if (pos < 0 || cb <= 0 || llEnd <= pos)
        return 0;
    const LONG n = static_cast<LONG>(llEnd - pos);
    const LONGLONG llHeld = std::min<LONGLONG>(llEnd, static_cast<LONGLONG>(m_Data.size()));
    if (llHeld > pos)
        std::memcpy(p, m_Data.data() + pos, static_cast<std::size_t>(llHeld - pos));
    const LONG cbCopied = llHeld > pos ? static_cast<LONG>(llHeld - pos) : 0;
    std::memset(p + cbCopied, 0, static_cast<std::size_t>(n - cbCopied));
    return n;
}

HRESULT CFakeAsyncSource::BeforeAlignedRead()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Failed and blocked reads take a number too, so a retry after the chosen read gets the next
    // number and goes through.
    const int i = m_cReads++;
    if (i == m_config.iFailRead)
        return E_FAIL;
    // The generator has a fixed seed and is drawn from only while the chance is above 0, so the
    // same sequence of reads fails alike on each run.
    if (m_config.dFailChance > 0 && std::uniform_real_distribution<double>(0, 1)(m_rng) < m_config.dFailChance)
        return E_FAIL;
    if (i == m_config.iBlockRead) {
        // Unlocked while logging, so a test woken by the entry can begin the flush at once. If the
        // flag is already set when the lock is retaken, the wait returns immediately.
        lock.unlock();
        m_pLog->Add("read blocked");
        lock.lock();
        m_cvFlush.wait(lock, [&] { return m_bFlushing; });
        return VFW_E_WRONG_STATE;
    }
    return S_OK;
}

void CFakeAsyncSource::AfterAlignedRead()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const LONGLONG size = static_cast<LONGLONG>(m_Data.size());
    if (m_config.llGrowBy > 0 && size < m_config.llGrowUntil) {
        // The last step is cut to the limit: 1000 bytes growing by 300 up to 1100 gain 100.
        const LONGLONG grow = std::min(m_config.llGrowBy, m_config.llGrowUntil - size);
        m_Data.resize(static_cast<std::size_t>(size + grow));
        // The pattern continues from the old end, so the new bytes still tell their stream
        // position.
        FillPattern(m_Data.data() + size, size, static_cast<LONG>(grow));
        m_llLength = size + grow;
    }
}

void CFakeAsyncSource::ReaderFlush(bool bBegin)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so a blocked read cannot miss the change between testing the flag
        // and going to sleep.
        m_bFlushing = bBegin;
    }
    m_cvFlush.notify_all();
}

void CFakeAsyncSource::SetFailChance(double d)
{
    // BeforeAlignedRead reads the chance under this mutex, so a test may change it while reads are
    // running.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.dFailChance = d;
}

int CFakeAsyncSource::Reads()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cReads;
}

}  // namespace testkit
