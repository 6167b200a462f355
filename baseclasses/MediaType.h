// CMediaType: a media description with an owned format block, and the helpers
// that copy and free AM_MEDIA_TYPE records.
#pragma once

#include "winapi/AmMediaType.h"

// Frees the format block and the pUnk reference; the record itself stays.
void FreeMediaType(AM_MEDIA_TYPE& mt);
// Deep copy into an uninitialised target; E_OUTOFMEMORY leaves it with no format.
HRESULT CopyMediaType(AM_MEDIA_TYPE* pDest, const AM_MEDIA_TYPE* pSource);
// Heap copies (CoTaskMemAlloc'd record), as enumerators hand out.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc);
void DeleteMediaType(AM_MEDIA_TYPE* pmt);

class CMediaType : public AM_MEDIA_TYPE {
public:
    // A freshly initialised type: null GUIDs, fixed-size samples, sample size 1,
    // no temporal compression, no format.
    CMediaType();
    explicit CMediaType(const GUID* majortype);
    CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr = nullptr);
    CMediaType(const CMediaType& rt);
    CMediaType& operator=(const CMediaType& rt);
    CMediaType& operator=(const AM_MEDIA_TYPE& rt);
    ~CMediaType();

    // Same major type, subtype and format type, and format blocks of the same bytes.
    bool operator==(const CMediaType& rt) const;
    bool operator!=(const CMediaType& rt) const { return !(*this == rt); }

    HRESULT Set(const CMediaType& rt);
    HRESULT Set(const AM_MEDIA_TYPE& rt);
    bool IsValid() const;

    const GUID* Type() const { return &majortype; }
    void SetType(const GUID* ptype) { majortype = *ptype; }
    const GUID* Subtype() const { return &subtype; }
    void SetSubtype(const GUID* ptype) { subtype = *ptype; }
    const GUID* FormatType() const { return &formattype; }
    void SetFormatType(const GUID* pformattype) { formattype = *pformattype; }
    bool IsFixedSize() const { return bFixedSizeSamples != FALSE; }
    bool IsTemporalCompressed() const { return bTemporalCompression != FALSE; }
    ULONG GetSampleSize() const;
    void SetSampleSize(ULONG sz);
    void SetVariableSize();
    void SetTemporalCompression(BOOL bCompressed);

    BYTE* Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }
    // Copies length bytes into a new owned block; false when out of memory.
    bool SetFormat(const BYTE* pFormat, ULONG length);
    // A zeroed owned block of the given length, or null when out of memory.
    BYTE* AllocFormatBuffer(ULONG length);
    BYTE* ReallocFormatBuffer(ULONG length);
    void ResetFormatBuffer();
    void InitMediaType();
    // Major type and subtype equal, or a null GUID on this side (a partial type).
    bool MatchesPartial(const CMediaType* ppartial) const;
    bool IsPartiallySpecified() const;
};
