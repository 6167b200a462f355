// The DirectShow and COM interfaces the system offers and calls, in the platform's
// operation order, with the records and constants that travel through them.
#pragma once

#include "winapi/AmMediaType.h"
#include "winapi/Guid.h"
#include "winapi/Unknown.h"
#include "winapi/WinTypes.h"

#if defined(_WIN32)
#include <dshow.h>
#include <ks.h>
#else
using HANDLE = void*;
// Handles as IReferenceClock passes them: integers wide enough for a HANDLE.
using HEVENT = DWORD_PTR;
using HSEMAPHORE = DWORD_PTR;

// Declared ahead because the records and interfaces refer to each other: PIN_INFO points to
// IBaseFilter, whose EnumPins hands out IEnumPins. The moniker and registered-filter enumerator
// types stay incomplete, which is enough for the mappers' pointer parameters.
struct IPin;
struct IBaseFilter;
struct IFilterGraph;
struct IReferenceClock;
struct IEnumPins;
struct IEnumMediaTypes;
struct IEnumFilters;
struct IMemAllocator;
struct IMediaSample;
struct IMoniker;
struct IEnumMoniker;
struct IEnumRegFilters;

enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };
enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

constexpr int MAX_PIN_NAME = 128;
constexpr int MAX_FILTER_NAME = 128;

// The name is stored inside the record, at most 127 characters plus the zero, so pFilter is the
// only thing to release.
struct PIN_INFO {
    IBaseFilter* pFilter;  // counted reference: the caller releases it
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
    WCHAR achName[MAX_FILTER_NAME];
    IFilterGraph* pGraph;  // counted reference when not null
};

// cbPrefix bytes are reserved ahead of each buffer and are not counted in cbBuffer.
struct ALLOCATOR_PROPERTIES {
    LONG cBuffers;
    LONG cbBuffer;
    LONG cbAlign;
    LONG cbPrefix;
};

enum QualityMessageType { Famine = 0, Flood = 1 };
struct Quality {
    QualityMessageType Type;
    // In thousandths of the current data rate: 1000 means no change, 800 asks for 80 percent.
    LONG Proportion;
    REFERENCE_TIME Late;
    REFERENCE_TIME TimeStamp;
};

// IMemAllocator::GetBuffer flags
constexpr DWORD AM_GBF_PREVFRAMESKIPPED = 1;
constexpr DWORD AM_GBF_NOTASYNCPOINT = 2;
// Without this flag GetBuffer may block until a sample returns to the allocator; with it the
// caller must handle failure.
constexpr DWORD AM_GBF_NOWAIT = 4;

// IMediaSeeking
constexpr DWORD AM_SEEKING_CanSeekAbsolute = 0x1;
// Capabilities are single bits joined by OR: absolute, forwards and backwards together are 0x1 |
// 0x2 | 0x4 = 0x7.
constexpr DWORD AM_SEEKING_CanSeekForwards = 0x2;
constexpr DWORD AM_SEEKING_CanSeekBackwards = 0x4;
constexpr DWORD AM_SEEKING_CanGetCurrentPos = 0x8;
constexpr DWORD AM_SEEKING_CanGetStopPos = 0x10;
constexpr DWORD AM_SEEKING_CanGetDuration = 0x20;
constexpr DWORD AM_SEEKING_CanPlayBackwards = 0x40;
constexpr DWORD AM_SEEKING_CanDoSegments = 0x80;
constexpr DWORD AM_SEEKING_Source = 0x100;
// The four positioning modes are values of a two-bit field, not separate flags. Mask before
// comparing: absolute with AM_SEEKING_ReturnTime is 9, and 9 & 3 = 1.
constexpr DWORD AM_SEEKING_NoPositioning = 0;
constexpr DWORD AM_SEEKING_AbsolutePositioning = 1;
constexpr DWORD AM_SEEKING_RelativePositioning = 2;
// For a stop position given as a distance from the current position. Being 3, it would also pass a
// single-bit test for absolute or relative.
constexpr DWORD AM_SEEKING_IncrementalPositioning = 3;
constexpr DWORD AM_SEEKING_PositioningBitsMask = 3;
// The modifiers start above the two mode bits, so they can be added to any mode.
constexpr DWORD AM_SEEKING_SeekToKeyFrame = 4;
constexpr DWORD AM_SEEKING_ReturnTime = 8;
constexpr DWORD AM_SEEKING_Segment = 0x10;
constexpr DWORD AM_SEEKING_NoFlush = 0x20;

// IAMPushSource flags
constexpr ULONG AM_PUSHSOURCECAPS_INTERNAL_RM = 0x1;
constexpr ULONG AM_PUSHSOURCECAPS_NOT_LIVE = 0x2;
constexpr ULONG AM_PUSHSOURCECAPS_PRIVATE_CLOCK = 0x4;
// Starts at bit 16, so it shares one ULONG with the capability bits above without overlap.
constexpr ULONG AM_PUSHSOURCEREQS_USE_STREAM_CLOCK = 0x10000;

// IKsPropertySet::QuerySupported
constexpr DWORD KSPROPERTY_SUPPORT_GET = 1;
constexpr DWORD KSPROPERTY_SUPPORT_SET = 2;

// Filter merits
constexpr DWORD MERIT_PREFERRED = 0x800000;
// Higher merit is tried first, and the gaps leave room between levels: MERIT_NORMAL + 1 = 0x600001
// ranks just above normal filters.
constexpr DWORD MERIT_NORMAL = 0x600000;
constexpr DWORD MERIT_UNLIKELY = 0x400000;
// DirectShow's automatic connection passes over filters at or below this value. The compressor
// merits are lower still, so compressors must be added explicitly.
constexpr DWORD MERIT_DO_NOT_USE = 0x200000;
constexpr DWORD MERIT_SW_COMPRESSOR = 0x100000;
constexpr DWORD MERIT_HW_COMPRESSOR = 0x100050;
#endif  // _WIN32

#if !defined(_WIN32)
// Registration records (AMOVIESETUP_* are the same records as REG*).
struct REGPINTYPES {
    // Both members are pointers, so the GUIDs must outlive every use of the record.
    const CLSID* clsMajorType;
    const CLSID* clsMinorType;
};
struct REGFILTERPINS {
    LPWSTR strName;
    BOOL bRendered;
    BOOL bOutput;
    // bZero allows the filter to have no instance of this pin, bMany more than one; with both
    // false there is exactly one.
    BOOL bZero;
    BOOL bMany;
    const CLSID* clsConnectsToFilter;
    const WCHAR* strConnectsToPin;
    // Must equal the number of records at lpMediaType, since the array has no end mark.
    UINT nMediaTypes;
    const REGPINTYPES* lpMediaType;
};
// A pin's medium, as filters are matched by (no medium is ever registered here).
struct REGPINMEDIUM {
    CLSID clsMedium;
    DWORD dw1;
    DWORD dw2;
};
// Version-1 form only: the pins are REGFILTERPINS records.
struct REGFILTER2 {
    // Must be 1, to match the pin record type that rgPins points to.
    DWORD dwVersion;
    DWORD dwMerit;
    ULONG cPins;
    const REGFILTERPINS* rgPins;
};

struct IPersist : IUnknown {
    virtual HRESULT GetClassID(CLSID* pClassID) = 0;
};

struct IEnumPins : IUnknown {
    // Each returned pin carries a reference the caller releases. S_FALSE means fewer than cPins
    // were left, so a plain SUCCEEDED test would run past the end; pcFetched may be null only when
    // cPins is 1.
    virtual HRESULT Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cPins) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumPins** ppEnum) = 0;
};

struct IEnumMediaTypes : IUnknown {
    // The caller owns each returned record and frees its pbFormat first, then the record, both
    // with CoTaskMemFree; pUnk is released if set.
    virtual HRESULT Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cMediaTypes) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumMediaTypes** ppEnum) = 0;
};

struct IEnumFilters : IUnknown {
    virtual HRESULT Next(ULONG cFilters, IBaseFilter** ppFilter, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cFilters) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumFilters** ppEnum) = 0;
};

struct IPin : IUnknown {
    // Called on the output pin, which in turn calls ReceiveConnection on the input pin. pmt may be
    // null or partial, leaving the pins to agree on a type.
    virtual HRESULT Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) = 0;
    // Breaks only this pin's side, so both pins of a connection must be disconnected.
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT ConnectedTo(IPin** pPin) = 0;
    // Fills the caller's record, but the format block is a fresh allocation that the caller must
    // free.
    virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT QueryPinInfo(PIN_INFO* pInfo) = 0;
    virtual HRESULT QueryDirection(PIN_DIRECTION* pPinDir) = 0;
    // The string comes from the COM task allocator and the caller frees it. IBaseFilter::FindPin
    // takes the same string back to the pin.
    virtual HRESULT QueryId(LPWSTR* Id) = 0;
    // Refusal is S_FALSE, which SUCCEEDED accepts; compare with S_OK. The same holds for the other
    // yes-or-no calls, such as IsSyncPoint and IsFormatSupported.
    virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) = 0;
    // nPin is the array's capacity on entry and the number of pins on return.
    virtual HRESULT QueryInternalConnections(IPin** apPin, ULONG* nPin) = 0;
    virtual HRESULT EndOfStream() = 0;
    // Until EndFlush the pin rejects samples, which lets a blocked streaming thread return. The
    // two calls must be paired, or the stream stays stopped.
    virtual HRESULT BeginFlush() = 0;
    virtual HRESULT EndFlush() = 0;
    // Sample times count from tStart: with tStart at 100000000 (10 s), a sample stamped 0 belongs
    // to the ten-second point.
    virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) = 0;
};

struct IReferenceClock : IUnknown {
    virtual HRESULT GetTime(REFERENCE_TIME* pTime) = 0;
    // Signals once, at the sum of both times: base 50000000 plus stream 20000000 fires when the
    // clock reads 70000000.
    virtual HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                               DWORD_PTR* pdwAdviseCookie) = 0;
    // Keeps releasing the semaphore until the cookie is given to Unadvise.
    virtual HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                   HSEMAPHORE hSemaphore, DWORD_PTR* pdwAdviseCookie) = 0;
    virtual HRESULT Unadvise(DWORD_PTR dwAdviseCookie) = 0;
};

struct IMediaFilter : IPersist {
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause() = 0;
    // tStart is the clock time at which stream time is zero, so a sample stamped t is due at
    // tStart + t.
    virtual HRESULT Run(REFERENCE_TIME tStart) = 0;
    // State changes can finish later than the call that started them; this waits up to the timeout
    // for completion.
    virtual HRESULT GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) = 0;
    virtual HRESULT SetSyncSource(IReferenceClock* pClock) = 0;
    virtual HRESULT GetSyncSource(IReferenceClock** pClock) = 0;
};

struct IBaseFilter : IMediaFilter {
    virtual HRESULT EnumPins(IEnumPins** ppEnum) = 0;
    virtual HRESULT FindPin(LPCWSTR Id, IPin** ppPin) = 0;
    virtual HRESULT QueryFilterInfo(FILTER_INFO* pInfo) = 0;
    // A filter keeps pGraph without a counted reference, because the graph already holds one on
    // the filter and a cycle would keep both alive. A null pGraph means the filter is leaving.
    virtual HRESULT JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) = 0;
    virtual HRESULT QueryVendorInfo(LPWSTR* pVendorInfo) = 0;
};

struct IFilterGraph : IUnknown {
    virtual HRESULT AddFilter(IBaseFilter* pFilter, LPCWSTR pName) = 0;
    virtual HRESULT RemoveFilter(IBaseFilter* pFilter) = 0;
    virtual HRESULT EnumFilters(IEnumFilters** ppEnum) = 0;
    virtual HRESULT FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) = 0;
    // Connects just these two pins, without adding filters between them.
    virtual HRESULT ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) = 0;
    virtual HRESULT Reconnect(IPin* ppin) = 0;
    virtual HRESULT Disconnect(IPin* ppin) = 0;
    virtual HRESULT SetDefaultSyncSource() = 0;
};

struct IMediaSample : IUnknown {
    virtual HRESULT GetPointer(BYTE** ppBuffer) = 0;
    // The buffer's capacity; GetActualDataLength gives the valid bytes in it. Both return the
    // number itself, not an HRESULT.
    virtual LONG GetSize() = 0;
    virtual HRESULT GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    // The times are passed by pointer so that null can clear them.
    virtual HRESULT SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) = 0;
    virtual HRESULT IsSyncPoint() = 0;
    virtual HRESULT SetSyncPoint(BOOL bIsSyncPoint) = 0;
    virtual HRESULT IsPreroll() = 0;
    virtual HRESULT SetPreroll(BOOL bIsPreroll) = 0;
    virtual LONG GetActualDataLength() = 0;
    virtual HRESULT SetActualDataLength(LONG length) = 0;
    // Returns S_FALSE and a null pointer when the type has not changed since the previous sample;
    // otherwise the caller frees the record.
    virtual HRESULT GetMediaType(AM_MEDIA_TYPE** ppMediaType) = 0;
    virtual HRESULT SetMediaType(AM_MEDIA_TYPE* pMediaType) = 0;
    virtual HRESULT IsDiscontinuity() = 0;
    virtual HRESULT SetDiscontinuity(BOOL bDiscontinuity) = 0;
    virtual HRESULT GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
    virtual HRESULT SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) = 0;
};

struct IMemAllocator : IUnknown {
    // Must come before Commit, and GetBuffer works only after it. pActual may differ from the
    // request, so callers size their data by pActual.
    virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) = 0;
    virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* pProps) = 0;
    virtual HRESULT Commit() = 0;
    virtual HRESULT Decommit() = 0;
    virtual HRESULT GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                              REFERENCE_TIME* pEndTime, DWORD dwFlags) = 0;
    // Called by a sample when its last reference goes; users of a sample just call Release.
    virtual HRESULT ReleaseBuffer(IMediaSample* pBuffer) = 0;
};

struct IMemAllocatorNotifyCallbackTemp : IUnknown {
    virtual HRESULT NotifyRelease() = 0;
};

struct IMemAllocatorCallbackTemp : IMemAllocator {
    virtual HRESULT SetNotify(IMemAllocatorNotifyCallbackTemp* pNotify) = 0;
    virtual HRESULT GetFreeCount(LONG* plBuffersFree) = 0;
};

struct IMemInputPin : IUnknown {
    virtual HRESULT GetAllocator(IMemAllocator** ppAllocator) = 0;
    // The output pin calls this once it has chosen the allocator. bReadOnly tells the receiver not
    // to change the samples in place.
    virtual HRESULT NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) = 0;
    virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) = 0;
    virtual HRESULT Receive(IMediaSample* pSample) = 0;
    virtual HRESULT ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) = 0;
    virtual HRESULT ReceiveCanBlock() = 0;
};

struct IAsyncReader : IUnknown {
    virtual HRESULT RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                     IMemAllocator** ppActual) = 0;
    // Queues a read and returns; WaitForNext later hands back the sample with the same dwUser,
    // which identifies the request.
    virtual HRESULT Request(IMediaSample* pSample, DWORD_PTR dwUser) = 0;
    virtual HRESULT WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser) = 0;
    // The byte range is carried in the sample's times, scaled by 10000000: offset 2048 is stored
    // as 20480000000.
    virtual HRESULT SyncReadAligned(IMediaSample* pSample) = 0;
    virtual HRESULT SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) = 0;
    virtual HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable) = 0;
    virtual HRESULT BeginFlush() = 0;
    virtual HRESULT EndFlush() = 0;
};

struct IMediaSeeking : IUnknown {
    virtual HRESULT GetCapabilities(DWORD* pCapabilities) = 0;
    // Reads the wanted bits and writes back those that are supported, so the caller's mask is
    // overwritten.
    virtual HRESULT CheckCapabilities(DWORD* pCapabilities) = 0;
    virtual HRESULT IsFormatSupported(const GUID* pFormat) = 0;
    virtual HRESULT QueryPreferredFormat(GUID* pFormat) = 0;
    virtual HRESULT GetTimeFormat(GUID* pFormat) = 0;
    virtual HRESULT IsUsingTimeFormat(const GUID* pFormat) = 0;
    // Changes the unit of the positions and durations in the other calls, so values read earlier
    // must not be mixed with later ones.
    virtual HRESULT SetTimeFormat(const GUID* pFormat) = 0;
    virtual HRESULT GetDuration(LONGLONG* pDuration) = 0;
    virtual HRESULT GetStopPosition(LONGLONG* pStop) = 0;
    virtual HRESULT GetCurrentPosition(LONGLONG* pCurrent) = 0;
    virtual HRESULT ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                      const GUID* pSourceFormat) = 0;
    // Both positions are in-out: with AM_SEEKING_ReturnTime they come back as media times,
    // whatever format they were given in.
    virtual HRESULT SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                 DWORD dwStopFlags) = 0;
    virtual HRESULT GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) = 0;
    virtual HRESULT GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) = 0;
    virtual HRESULT SetRate(double dRate) = 0;
    virtual HRESULT GetRate(double* pdRate) = 0;
    virtual HRESULT GetPreroll(LONGLONG* pllPreroll) = 0;
};

struct IKsPropertySet : IUnknown {
    virtual HRESULT Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                        LPVOID pPropData, DWORD cbPropData) = 0;
    virtual HRESULT Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                        LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) = 0;
    virtual HRESULT QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) = 0;
};

struct IAMLatency : IUnknown {
    virtual HRESULT GetLatency(REFERENCE_TIME* prtLatency) = 0;
};

struct IAMPushSource : IAMLatency {
    virtual HRESULT GetPushSourceFlags(ULONG* pFlags) = 0;
    virtual HRESULT SetPushSourceFlags(ULONG Flags) = 0;
    virtual HRESULT SetStreamOffset(REFERENCE_TIME rtOffset) = 0;
    virtual HRESULT GetStreamOffset(REFERENCE_TIME* prtOffset) = 0;
    virtual HRESULT GetMaxStreamOffset(REFERENCE_TIME* prtMaxOffset) = 0;
    virtual HRESULT SetMaxStreamOffset(REFERENCE_TIME rtMaxOffset) = 0;
};

struct IMediaEventSink : IUnknown {
    // The event code decides what the two parameters mean; they are LONG_PTR so that either can
    // hold a pointer.
    virtual HRESULT Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) = 0;
};

struct IQualityControl : IUnknown {
    virtual HRESULT Notify(IBaseFilter* pSelf, Quality q) = 0;
    virtual HRESULT SetSink(IQualityControl* piqc) = 0;
};

struct IAMovieSetup : IUnknown {
    virtual HRESULT Register() = 0;
    virtual HRESULT Unregister() = 0;
};

struct IClassFactory : IUnknown {
    // A non-null pUnkOuter asks for aggregation, and then riid must be IID_IUnknown.
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;
};

struct IFilterMapper : IUnknown {
    // Registration goes filter, then pins, then pin types, because each later call refers to the
    // entry made before it.
    virtual HRESULT RegisterFilter(CLSID clsid, LPCWSTR Name, DWORD dwMerit) = 0;
    virtual HRESULT RegisterFilterInstance(CLSID clsid, LPCWSTR Name, CLSID* MRId) = 0;
    virtual HRESULT RegisterPin(CLSID Filter, LPCWSTR Name, BOOL bRendered, BOOL bOutput, BOOL bZero,
                                BOOL bMany, CLSID ConnectsToFilter, LPCWSTR ConnectsToPin) = 0;
    virtual HRESULT RegisterPinType(CLSID clsFilter, LPCWSTR strName, CLSID clsMajorType,
                                    CLSID clsSubType) = 0;
    virtual HRESULT UnregisterFilter(CLSID Filter) = 0;
    virtual HRESULT UnregisterFilterInstance(CLSID MRId) = 0;
    virtual HRESULT UnregisterPin(CLSID Filter, LPCWSTR Name) = 0;
    virtual HRESULT EnumMatchingFilters(IEnumRegFilters** ppEnum, DWORD dwMerit, BOOL bInputNeeded, CLSID clsInMaj,
                                        CLSID clsInSub, BOOL bRender, BOOL bOututNeeded, CLSID clsOutMaj,
                                        CLSID clsOutSub) = 0;
};

struct IFilterMapper2 : IUnknown {
    virtual HRESULT CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) = 0;
    virtual HRESULT UnregisterFilter(const CLSID* pclsidCategory, LPCWSTR szInstance, REFCLSID Filter) = 0;
    // Takes the filter with all its pins and types in one REGFILTER2, unlike the step-by-step
    // calls of IFilterMapper.
    virtual HRESULT RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker,
                                   const CLSID* pclsidCategory, LPCWSTR szInstance,
                                   const REGFILTER2* prf2) = 0;
    // The type arrays hold GUID pairs, major type then subtype, so cInputTypes = 2 needs four
    // GUIDs.
    virtual HRESULT EnumMatchingFilters(IEnumMoniker** ppEnum, DWORD dwFlags, BOOL bExactMatch, DWORD dwMerit,
                                        BOOL bInputNeeded, DWORD cInputTypes, const GUID* pInputTypes,
                                        const REGPINMEDIUM* pMedIn, const CLSID* pPinCategoryIn, BOOL bRender,
                                        BOOL bOutputNeeded, DWORD cOutputTypes, const GUID* pOutputTypes,
                                        const REGPINMEDIUM* pMedOut, const CLSID* pPinCategoryOut) = 0;
};
#endif  // !_WIN32

// The base classes' names for the registration records.
using AMOVIESETUP_MEDIATYPE = REGPINTYPES;
using AMOVIESETUP_PIN = REGFILTERPINS;
// One filter's complete registration entry. AMOVIESETUP_PIN is REGFILTERPINS itself, so nPins and
// lpPin fit cPins and rgPins of a REGFILTER2 without conversion.
struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};
