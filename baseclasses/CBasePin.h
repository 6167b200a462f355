// CBasePin: the pin base class with the connection protocol. The output side
// (the pin whose Connect is called) agrees a media type with the receiving pin:
//   Connect → AgreeMediaType → TryMediaTypes (the receiver's types, then its own)
//           → AttemptConnection → CheckConnect, CheckMediaType, SetMediaType,
//             peer's ReceiveConnection, CompleteConnect
// and any failure undoes the attempt with BreakConnect and a cleared m_Connected.
//
// Reference counting. A pin counts its own references (CUnknown's count), unlike
// the platform, where a pin's AddRef and Release go to its filter. The pin object
// is deleted when its count falls to 0. Consequently:
//   - the filter that creates a pin holds one counted reference on it for as long
//     as it keeps the pin, and drops it with Release, never with delete: peers,
//     enumerators and the graph take and drop references of their own (a peer
//     holds one while connected, CEnumMediaTypes one while it lives), and the last
//     Release deletes the pin;
//   - QueryPinInfo, EnumPins, FindPin and ConnectedTo hand out counted references
//     to the pin itself;
//   - a pin does not keep its filter alive: m_pFilter is not counted, and the
//     filter's reference (held by the filter's owner) must outlive every call into
//     the pin.
#pragma once

#include <atomic>

#include "baseclasses/CBaseFilter.h"
#include "baseclasses/ComBase.h"
#include "winapi/Interfaces.h"
#include "baseclasses/MediaType.h"
#include "baseclasses/Sync.h"
#include "winapi/WinTypes.h"

class CBasePin : public CUnknown, public IPin, public IQualityControl {
public:
    // pObjectName names the object, pName the pin (copied; Name() and QueryId give
    // it). pLock is the filter's lock. Fails only when the name cannot be copied
    // (*phr = E_OUTOFMEMORY).
    CBasePin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
             PIN_DIRECTION dir);
    // Drops the peer's reference if the pin is still connected.
    ~CBasePin() override;

    DECLARE_IUNKNOWN

    // IPin, IQualityControl, then CUnknown's.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPin
    // pmt null, partial (a null major type or format type; null GUIDs in it match
    // anything) or full. VFW_E_ALREADY_CONNECTED, VFW_E_NOT_STOPPED, or the protocol's result;
    // a full type is tried alone; otherwise VFW_E_NO_ACCEPTABLE_TYPES when no
    // type of either pin fits, or the most telling failure met on the way.
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    // The receiving side: CheckConnect, CheckMediaType (anything but S_OK refuses,
    // E_FAIL, E_INVALIDARG and S_FALSE as VFW_E_TYPE_NOT_ACCEPTED), SetMediaType,
    // CompleteConnect. Failures undo with BreakConnect.
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    // VFW_E_NOT_STOPPED while the filter runs; S_FALSE when not connected.
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    // A deep copy (the caller frees the format block); not connected: an
    // initialised empty type and VFW_E_NOT_CONNECTED.
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    // The filter with one reference, the direction and the name (truncated to
    // MAX_PIN_NAME - 1 characters).
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    // A CoTaskMemAlloc copy of the name.
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    // S_OK when CheckMediaType answers S_OK, else S_FALSE.
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    // A CEnumMediaTypes over GetMediaType.
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    // E_NOTIMPL: every pin is connected to every pin of the other direction.
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    // S_OK.
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override = 0;
    STDMETHODIMP EndFlush() override = 0;
    // Records the segment (m_tStart, m_tStop, m_dRate); no lock, since it arrives
    // on the streaming thread.
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IQualityControl
    // E_NOTIMPL.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
    // Keeps the sink, not counted.
    STDMETHODIMP SetSink(IQualityControl* piqc) override;

    // Connection steps a derived pin overrides
    // S_OK only for a type the pin accepts; any other result refuses it.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    // Stores a copy in m_mt.
    virtual HRESULT SetMediaType(const CMediaType* pmt);
    // The peer must be of the other direction: VFW_E_INVALID_DIRECTION.
    virtual HRESULT CheckConnect(IPin* pPin);
    // Undoes CheckConnect and CompleteConnect; called on every failed attempt and
    // on Disconnect. S_OK here.
    virtual HRESULT BreakConnect();
    // The last step, with m_Connected and m_mt set. S_OK here.
    virtual HRESULT CompleteConnect(IPin* pReceivePin);

    // State changes the filter passes to its connected pins; S_OK here.
    virtual HRESULT Active();
    virtual HRESULT Inactive();
    virtual HRESULT Run(REFERENCE_TIME tStart);

    // The pin's own types by position from 0: S_OK, or VFW_S_NO_MORE_ITEMS past
    // the end. Here: no types (VFW_S_NO_MORE_ITEMS; E_INVALIDARG below 0).
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);
    // Version of the type list: CEnumMediaTypes is out of sync once it changes.
    virtual LONG GetMediaTypeVersion();
    void IncrementTypeVersion();

    // The connection protocol's inner steps.
    virtual HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
    virtual HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
    virtual HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
    // BreakConnect, then the peer's reference dropped: S_OK, or S_FALSE when not
    // connected. The caller holds the pin lock.
    HRESULT DisconnectInternal();

    BOOL IsConnected() const { return m_Connected != nullptr; }
    // The peer, no reference added; null when not connected.
    IPin* GetConnected() const { return m_Connected; }
    BOOL IsStopped() const { return m_pFilter->IsStopped(); }
    LPWSTR Name() const { return m_pName; }
    CMediaType& CurrentMediaType() { return m_mt; }
    PIN_DIRECTION Direction() const { return m_dir; }
    REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
    REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
    double CurrentRate() const { return m_dRate; }

protected:
    WCHAR* m_pName;            // owned copy of the pin name
    IPin* m_Connected;         // the peer, counted; null when not connected
    PIN_DIRECTION m_dir;
    CCritSec* m_pLock;         // the filter's lock
    // Set by a derived pin after a streaming error; CheckStreaming then refuses
    // samples until a flush or Inactive clears it.
    std::atomic<BOOL> m_bRunTimeError;
    BOOL m_bTryMyTypesFirst;   // FALSE: the receiver's types are tried first
    CBaseFilter* m_pFilter;    // not counted
    IQualityControl* m_pQSink; // not counted
    std::atomic<LONG> m_TypeVersion;
    CMediaType m_mt;           // the connection type; empty when not connected
    REFERENCE_TIME m_tStart;   // the last NewSegment
    REFERENCE_TIME m_tStop;
    double m_dRate;
};
