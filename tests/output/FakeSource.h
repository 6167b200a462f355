// An upstream source for the splitter: a filter with one output pin that offers
// IAsyncReader over bytes in memory, and the property set through which the
// splitter asks for the byte rate (6), the byte limit (7) and the clock rate (8).
// Every property query is counted.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "baseclasses/CBaseFilter.h"
#include "baseclasses/CBasePin.h"
#include "winapi/Interfaces.h"
#include "baseclasses/MediaType.h"

namespace outtest {

// Serves a byte vector to a downstream pin that pulls its data. The filter owns the bytes, the
// reported length and the property values; its single pin exposes IAsyncReader through a nested
// reader that goes back through the pin to the filter for each read. A client connects, settles an
// allocator with RequestAllocator, then pulls with SyncReadAligned or SyncRead, which both end in
// Fill. The length and the property values are atomics, so a test may change them while another
// thread reads; the vector itself has no lock and must stay as it is while reads can run.
class CFakeSourcePin;

class CFakeSource : public CBaseFilter, public IKsPropertySet {
public:
    // The test holds the one reference the source starts with (Release at the end).
    explicit CFakeSource(std::vector<BYTE> data);
    ~CFakeSource() override;

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // With m_bOfferProperties off, the query falls through to the base class, which lets a
        // test present a source without the property set.
        if (riid == IID_IKsPropertySet && m_bOfferProperties)
            return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;
    CFakeSourcePin* Pin() const { return m_pPin; }

    // IKsPropertySet: the values go to the instance data, as the splitter asks.
    HRESULT Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_NOTIMPL; }
    HRESULT Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData, LPVOID, DWORD,
                DWORD* pcbReturned) override
    {
        // Counted before the arguments are checked, so refused queries show up in Gets too; ids of
        // 16 and above are not counted.
        if (dwPropID < kMaxProperty)
            m_cGets[dwPropID]++;
        // Each supported value is eight bytes wide, a double or a LONGLONG, so a smaller instance
        // buffer is refused before anything is written.
        if (guidPropSet != GUID_NULL || !pInstanceData || cbInstanceData < 8)
            return E_INVALIDARG;
        switch (dwPropID) {
        case 6: {
            const double d = m_dByteRate.load();
            std::memcpy(pInstanceData, &d, 8);
            break;
        }
        case 7: {
            const LONGLONG ll = m_llByteLimit.load();
            std::memcpy(pInstanceData, &ll, 8);
            break;
        }
        case 8: {
            const double d = m_dClockRate.load();
            std::memcpy(pInstanceData, &d, 8);
            break;
        }
        default:
            return E_PROP_ID_UNSUPPORTED;
        }
        if (pcbReturned)
            *pcbReturned = 8;
        return S_OK;
    }
    HRESULT QuerySupported(REFGUID, DWORD, DWORD* pTypeSupport) override
    {
        if (pTypeSupport)
            *pTypeSupport = KSPROPERTY_SUPPORT_GET;
        return S_OK;
    }

    // dwPropID must be below kMaxProperty, as the array is indexed without a check.
    LONG Gets(DWORD dwPropID) const { return m_cGets[dwPropID].load(); }

    // What the source reports; its length may exceed its bytes (zeros follow).
    std::vector<BYTE> m_Data;
    // Has to be declared after m_Data: members are initialised in declaration order, and the
    // constructor takes this value from m_Data.size() once the bytes have been moved in.
    std::atomic<LONGLONG> m_llLength;
    std::atomic<double> m_dByteRate{0.0};
    std::atomic<LONGLONG> m_llByteLimit{0};
    std::atomic<double> m_dClockRate{1.0};
    BOOL m_bOfferProperties = TRUE;

private:
    static constexpr DWORD kMaxProperty = 16;
    static constexpr HRESULT E_PROP_ID_UNSUPPORTED = static_cast<HRESULT>(0x80070490u);

    CCritSec m_Lock;
    CFakeSourcePin* m_pPin = nullptr;
    std::atomic<LONG> m_cGets[kMaxProperty] = {};
};

// The source's output pin; IAsyncReader is a part object whose reference
// counting and interface queries go to the pin.
class CFakeSourcePin : public CBasePin {
public:
    explicit CFakeSourcePin(CFakeSource* pSource)
        : CBasePin(L"CFakeSourcePin", pSource, &m_Lock, nullptr, L"Output", PINDIR_OUTPUT),
          m_pSource(pSource),
          m_Reader(this)
    {
    }

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // The pointer handed out is the embedded reader, but its AddRef and Release reach the pin,
        // so holding the interface holds a reference on the pin.
        if (riid == IID_IAsyncReader)
            return GetInterface(static_cast<IAsyncReader*>(&m_Reader), ppv);
        return CBasePin::NonDelegatingQueryInterface(riid, ppv);
    }

    // An output pin takes no flush.
    HRESULT BeginFlush() override { return E_UNEXPECTED; }
    HRESULT EndFlush() override { return E_UNEXPECTED; }
    HRESULT CheckMediaType(const CMediaType* pmt) override
    {
        // Only the major type is compared, so a stream type with another subtype passes as well.
        return *pmt->Type() == MEDIATYPE_Stream ? S_OK : S_FALSE;
    }

    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override
    {
        if (iPosition != 0)
            return VFW_S_NO_MORE_ITEMS;
        *pMediaType = StreamType();
        return S_OK;
    }

    static CMediaType StreamType()
    {
        CMediaType mt;
        mt.SetType(&MEDIATYPE_Stream);
        mt.SetSubtype(&MEDIASUBTYPE_MPEG2_PROGRAM);
        return mt;
    }

private:
    // Lives inside the pin and has no count of its own; it must never be deleted separately.
    class CReader final : public IAsyncReader {
    public:
        explicit CReader(CFakeSourcePin* pPin) : m_pPin(pPin) {}

        HRESULT QueryInterface(REFIID riid, void** ppv) override { return m_pPin->QueryInterface(riid, ppv); }
        ULONG AddRef() override { return m_pPin->AddRef(); }
        ULONG Release() override { return m_pPin->Release(); }

        // The splitter's allocator is always taken, with alignment 1.
        HRESULT RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                 IMemAllocator** ppActual) override
        {
            if (!pPreferred || !pProps || !ppActual)
                return E_POINTER;
            // The request is changed in a copy, so the caller's properties stay as they were; what
            // the allocator actually granted is not passed back.
            ALLOCATOR_PROPERTIES request = *pProps;
            request.cbAlign = std::max<LONG>(request.cbAlign, 1);
            ALLOCATOR_PROPERTIES actual{};
            const HRESULT hr = pPreferred->SetProperties(&request, &actual);
            if (FAILED(hr))
                return hr;
            // This reference belongs to the caller, who releases it through ppActual.
            pPreferred->AddRef();
            *ppActual = pPreferred;
            return S_OK;
        }
        HRESULT Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
        HRESULT WaitForNext(DWORD, IMediaSample** ppSample, DWORD_PTR* pdwUser) override
        {
            if (ppSample)
                *ppSample = nullptr;
            if (pdwUser)
                *pdwUser = 0;
            // Request queues nothing, so there is never a sample to wait for and the time-out
            // comes back at once.
            return VFW_E_TIMEOUT;
        }
        // Reads the span the sample's times name (bytes × UNITS).
        HRESULT SyncReadAligned(IMediaSample* pSample) override
        {
            REFERENCE_TIME tStart = 0;
            REFERENCE_TIME tStop = 0;
            if (FAILED(pSample->GetTime(&tStart, &tStop)))
                return E_INVALIDARG;
            BYTE* pBuffer = nullptr;
            pSample->GetPointer(&pBuffer);
            const LONGLONG llPos = tStart / UNITS;
            // A sample timed from 32768 × UNITS to 49152 × UNITS asks for 16384 bytes at position
            // 32768. The minimum with the sample's size keeps Fill inside the buffer and is taken
            // in 64 bits, before the cast. If the reported length is 40000, Fill returns 7232 and
            // the call ends with S_FALSE and that shorter data length.
            const LONG lWanted = static_cast<LONG>(std::min<LONGLONG>((tStop - tStart) / UNITS, pSample->GetSize()));
            const LONG lRead = Fill(llPos, lWanted, pBuffer);
            pSample->SetActualDataLength(lRead);
            return lRead == lWanted ? S_OK : S_FALSE;
        }
        HRESULT SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override
        {
            // A short read shows only as S_FALSE, since the byte count has nowhere to go; a
            // zero-length read succeeds.
            return Fill(llPosition, lLength, pBuffer) == lLength ? S_OK : S_FALSE;
        }
        HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) override
        {
            // Total and available are the same value, so the source looks fully present rather
            // than still arriving.
            const LONGLONG ll = m_pPin->m_pSource->m_llLength.load();
            if (pTotal)
                *pTotal = ll;
            if (pAvailable)
                *pAvailable = ll;
            return S_OK;
        }
        HRESULT BeginFlush() override { return S_OK; }
        HRESULT EndFlush() override { return S_OK; }

    private:
        // Bytes from llPosition up to the reported length; zeros past the data.
        LONG Fill(LONGLONG llPosition, LONG lLength, BYTE* pBuffer)
        {
            const CFakeSource* pSource = m_pPin->m_pSource;
            // With 100 data bytes and a reported length of 150, reading 100 bytes at 80 ends at
            // 150: 70 bytes are returned, 20 from the data and 50 zeros.
            const LONGLONG llEnd = std::min<LONGLONG>(llPosition + lLength, pSource->m_llLength.load());
            // Negative arguments and positions at or past the reported end give 0 bytes and leave
            // the buffer untouched.
            if (llPosition < 0 || lLength < 0 || llEnd <= llPosition)
                return 0;
            const LONG lRead = static_cast<LONG>(llEnd - llPosition);
            const LONGLONG llSize = static_cast<LONGLONG>(pSource->m_Data.size());
            for (LONG i = 0; i < lRead; ++i) {
                const LONGLONG at = llPosition + i;
                pBuffer[i] = at < llSize ? pSource->m_Data[static_cast<std::size_t>(at)] : 0;
            }
            return lRead;
        }

        CFakeSourcePin* m_pPin;
    };

    CCritSec m_Lock;
    // A plain back pointer, for which the pin's constructor takes no reference.
    CFakeSource* m_pSource;
    CReader m_Reader;
};

inline CFakeSource::CFakeSource(std::vector<BYTE> data)
    : CBaseFilter(L"CFakeSource", nullptr, &m_Lock, GUID_NULL),
      m_Data(std::move(data)),
      m_llLength(static_cast<LONGLONG>(m_Data.size()))
{
    AddRef();
    m_pPin = new CFakeSourcePin(this);
    // The filter's own reference on the pin, given back in the destructor.
    m_pPin->AddRef();
}

inline CFakeSource::~CFakeSource()
{
    m_pPin->Release();
}

inline CBasePin* CFakeSource::GetPin(int n)
{
    return n == 0 ? m_pPin : nullptr;
}

}  // namespace outtest
