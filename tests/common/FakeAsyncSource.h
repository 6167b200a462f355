// An upstream source for the splitter: a filter with one output pin that offers
// IAsyncReader over bytes in memory (the checkable pattern of BytePattern.h, or
// bytes a test gives), and the property set through which the splitter asks for
// the byte rate (6), the byte limit (7) and the clock rate (8). The source can
// grow after each read, fail a read, or block one until a flush begins; its
// reported length may exceed its bytes (zeros follow). Every property query is
// counted; the property set is counted on its own, so that a test sees when the
// last reference to it goes ("property set released" in the log).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CBasePin.h"
#include "baseclasses/MediaType.h"
#include "common/EventLog.h"
#include "host/ComPtr.h"
#include "winapi/Interfaces.h"

namespace testkit {

// What the source does; set before streaming unless said otherwise.
struct SourceConfig {
    LONGLONG llSize = 0;            // initial length
    LONG lAlign = 1;                // alignment the reader asks for
    bool bAsyncReader = true;       // the pin answers IAsyncReader
    bool bProperties = false;       // the filter answers IKsPropertySet
    bool bPropertiesAnswer = true;  // its Get writes the values (else fails untouched)
    double dByteRate = 0;           // property 6
    LONGLONG llByteLimit = 0;       // property 7
    double dRate = 1;               // property 8
    LONGLONG llGrowBy = 0;          // after each aligned read, the source grows by this ...
    LONGLONG llGrowUntil = 0;       // ... up to this length
    bool bOwnAllocator = false;     // RequestAllocator answers with an allocator of its own
    int iFailRead = -1;             // this aligned read (counted from 0) fails
    int iBlockRead = -1;            // this aligned read waits until a flush begins
    double dFailChance = 0;         // any aligned read fails with this chance
    const std::vector<BYTE>* pContent = nullptr;  // the bytes, in place of the pattern (llSize ignored)
    std::function<void()> propertyGetHook{};      // runs first in every property Get
};

class CFakeAsyncSource;

class CFakeAsyncSourcePin final : public CBasePin, public IAsyncReader {
public:
    CFakeAsyncSourcePin(CFakeAsyncSource* pSource, CCritSec* pLock, HRESULT* phr);

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // The type the pin offers and takes: a byte stream, MPEG-2 program.
    static CMediaType StreamType();

    // IAsyncReader (IPin's flush shares the names; an output pin never gets it)
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                             IMemAllocator** ppActual) override;
    HRESULT Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
    HRESULT WaitForNext(DWORD, IMediaSample** ppSample, DWORD_PTR* pdwUser) override;
    // Reads the span the sample's times name (bytes × UNITS).
    HRESULT SyncReadAligned(IMediaSample* pSample) override;
    HRESULT SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override;
    HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;

private:
    CFakeAsyncSource* m_pSource;
};

// The source's property set as an object counted on its own; "property Get
// returned" is logged after every Get.
class CFakePropertySet final : public IKsPropertySet {
public:
    CFakePropertySet(IKsPropertySet* pInner, const std::function<void()>* pHook, CEventLog* pLog)
        : m_pInner(pInner), m_pHook(pHook), m_pLog(pLog)
    {
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return static_cast<ULONG>(++m_cRef); }
    ULONG Release() override;
    HRESULT Set(REFGUID set, DWORD id, LPVOID pInstance, DWORD cbInstance, LPVOID pData, DWORD cbData) override
    {
        return m_pInner->Set(set, id, pInstance, cbInstance, pData, cbData);
    }
    HRESULT Get(REFGUID set, DWORD id, LPVOID pInstance, DWORD cbInstance, LPVOID pData, DWORD cbData,
                DWORD* pcbReturned) override;
    HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* pSupport) override
    {
        return m_pInner->QuerySupported(set, id, pSupport);
    }

private:
    IKsPropertySet* m_pInner;
    const std::function<void()>* m_pHook;
    CEventLog* m_pLog;
    std::atomic<LONG> m_cRef{0};
};

class CFakeAsyncSource final : public CBaseFilter, public IKsPropertySet {
public:
    // The test holds the one reference the source starts with (Release at the
    // end). Without a log the source keeps one of its own.
    explicit CFakeAsyncSource(const SourceConfig& config, CEventLog* pLog = nullptr);
    // A source over these bytes that answers the property queries.
    explicit CFakeAsyncSource(std::vector<BYTE> data, CEventLog* pLog = nullptr);

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pPin.get() : nullptr; }
    CFakeAsyncSourcePin* Pin() const { return m_pPin.get(); }
    const SourceConfig& Config() const { return m_config; }

    // IKsPropertySet: the values go to the instance data, as the splitter asks.
    HRESULT Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_NOTIMPL; }
    HRESULT Get(REFGUID set, DWORD id, LPVOID pInstance, DWORD cbInstance, LPVOID, DWORD,
                DWORD* pcbReturned) override;
    HRESULT QuerySupported(REFGUID, DWORD, DWORD* pTypeSupport) override;
    // Property queries for this id so far.
    LONG Gets(DWORD dwPropID) const { return dwPropID < kMaxProperty ? m_cGets[dwPropID].load() : 0; }

    // Reader side, called by the pin.
    LONG Alignment() const { return m_lAlign; }
    LONGLONG Size() const { return m_llLength.load(); }
    // Copies what the reported length holds of [pos, pos + cb) (zeros past the
    // bytes); the count copied.
    LONG CopyOut(LONGLONG pos, LONG cb, BYTE* p);
    // Before an aligned read: the injected failure or wait. S_OK to go on.
    HRESULT BeforeAlignedRead();
    void AfterAlignedRead();
    void ReaderFlush(bool bBegin);
    void SetFailChance(double d);
    int Reads();

    // The bytes; they change only as a growing source grows (under its lock).
    std::vector<BYTE> m_Data;
    // What the source reports; changed by a test while the graph stands.
    std::atomic<LONGLONG> m_llLength{0};
    std::atomic<double> m_dByteRate{0.0};
    std::atomic<LONGLONG> m_llByteLimit{0};
    std::atomic<double> m_dClockRate{1.0};

private:
    static constexpr DWORD kMaxProperty = 16;

    CCritSec m_Lock;
    SourceConfig m_config;  // dFailChance under m_mutex once streaming
    const LONG m_lAlign = m_config.lAlign;
    CEventLog m_ownLog;
    CEventLog* m_pLog;
    mpegsplit::ComPtr<CFakeAsyncSourcePin> m_pPin;
    std::atomic<LONG> m_cGets[kMaxProperty] = {};
    std::mutex m_mutex;  // guards what follows, and m_Data's growth
    std::condition_variable m_cvFlush;
    int m_cReads = 0;
    bool m_bFlushing = false;
    std::mt19937 m_rng;
    CFakePropertySet m_props;
};

}  // namespace testkit
