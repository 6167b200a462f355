// The parser interface and the three small interfaces across which a parser meets
// the filter (ISplitterCallback), an output pin (IStreamSink) and the source it
// probes (IByteSource). Plain abstract classes: no reference counting.
#pragma once

#include "baseclasses/MediaType.h"
#include "winapi/WinTypes.h"

class CBaseFilter;
class IPositionedReader;

class IStreamSink {
public:
    // data points into the current input block; time is meaningful only when
    // bTimeValid is nonzero (it is 0 otherwise).
    virtual HRESULT Deliver(const BYTE* pData, LONG lLength, REFERENCE_TIME rtTime, BOOL bTimeValid) = 0;
    // Appends a copy of the type to the types the pin offers, in call order.
    virtual void AddMediaType(const AM_MEDIA_TYPE* pmt) = 0;
    // The connection type (null majortype when unconnected); the caller frees the format.
    virtual void GetConnectedType(AM_MEDIA_TYPE* pmt) = 0;

protected:
    ~IStreamSink() = default;
};

class ISplitterCallback {
public:
    // Creates and adds an output pin; on success writes its sink.
    virtual HRESULT CreateOutputPin(LPCWSTR pName, IStreamSink** ppSink) = 0;
    virtual CBaseFilter* GetFilter() = 0;

protected:
    ~ISplitterCallback() = default;
};

class IByteSource {
public:
    virtual HRESULT GetLength(LONGLONG* pTotal) = 0;
    virtual HRESULT Rewind(LONGLONG llPosition) = 0;
    // S_OK advances the position by lSize; any other result leaves it (a short
    // read at the end of the source is S_FALSE).
    virtual HRESULT Read(BYTE* pBuffer, LONG lSize) = 0;
    // TRUE when the source holds all it ever will (a file that is not being
    // followed): a short read then is the end, and waiting for more is pointless.
    // FALSE, the default, when more may still arrive.
    virtual BOOL IsComplete() { return FALSE; }
    // Reads at positions, for the probe's look past its chunks; they leave the
    // read position alone and never wait: only bytes the source holds when the
    // first of them is made are read (a short read is the end of those). Null,
    // the default, when the source cannot read at positions; owned by the source.
    virtual IPositionedReader* PositionedReader() { return nullptr; }

protected:
    ~IByteSource() = default;
};

// What the packet header readers report about one packet.
struct PesPacketInfo {
    DWORD dwPayloadOffset;  // from the first byte of the start code
    DWORD dwPacketLength;   // 6-byte packet header included
    BOOL bHasPts;
    ULONGLONG llPts;        // 90 kHz, 33 significant bits; all ones for a bad PTS field
};

class CStreamParser {
public:
    explicit CStreamParser(ISplitterCallback* pCallback) : m_pCallback(pCallback) {}
    virtual ~CStreamParser() = default;
    CStreamParser(const CStreamParser&) = delete;
    CStreamParser& operator=(const CStreamParser&) = delete;

    virtual HRESULT Probe(IByteSource* pSource) = 0;
    virtual void GetBufferRequirements(LONG* plBufferSize, LONG* plBufferCount);
    virtual void UpdateDeliveryModes() = 0;
    // Delivers every complete packet in the span; *plConsumed is what the caller
    // may release, the rest comes back at the start of the next call.
    virtual HRESULT Parse(const BYTE* pData, LONG lLength, LONG* plConsumed) = 0;
    virtual void Restart(LONGLONG llStartPosition) = 0;
    // The input has ended: like Parse, but a packet that ends exactly at the end of
    // the span is complete too (no bytes after it are needed). Incomplete packets
    // are still not delivered.
    virtual HRESULT ParseAtEnd(const BYTE* pData, LONG lLength, LONG* plConsumed) = 0;

protected:
    ISplitterCallback* m_pCallback;
};

// The buffer shape both parsers ask for.
constexpr LONG PARSER_BUFFER_SIZE = 16384;
constexpr LONG PARSER_BUFFER_COUNT = 32;

// Program-stream parser unless the input subtype is MEDIASUBTYPE_MPEG1System;
// null when out of memory.
CStreamParser* CreateParser(ISplitterCallback* pCallback, const AM_MEDIA_TYPE* pmt);

// HKEY_LOCAL_MACHINE "Software\Morvane\mrvMPEGSplitter": reads up to 4 bytes of the
// named value into *pValue; true only when key and value were read. The value is
// left untouched otherwise.
bool ReadSplitterSetting(const char* pszName, DWORD* pValue);
