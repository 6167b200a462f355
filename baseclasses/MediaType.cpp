/*
 * Manages the two things an AM_MEDIA_TYPE record owns: a format block from the COM task allocator
 * and a counted pUnk. The free functions copy and release them, for records on the heap too, and
 * CMediaType wraps the same record so that its destructor releases them. The methods that replace
 * the format buffer allocate the new block before freeing the old one, so a failed allocation
 * leaves the type unchanged.
 */
#include "baseclasses/MediaType.h"

#include <cstdlib>
#include <cstring>

namespace {

// The record of a fresh type, owning nothing; overwrites without freeing.
void ResetFields(AM_MEDIA_TYPE& mt)
{
    mt.majortype = GUID_NULL;
    mt.subtype = GUID_NULL;
    mt.bFixedSizeSamples = TRUE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = 1;
    mt.formattype = GUID_NULL;
    mt.pUnk = nullptr;
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
}

}  // namespace

void FreeMediaType(AM_MEDIA_TYPE& mt)
{
    // CoTaskMemFree accepts null, and both pointers are cleared afterwards, so a second call does
    // nothing. The record itself is not freed.
    CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
    if (mt.pUnk) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

// Overwrites the target without freeing it, so the target must own nothing on entry.
HRESULT CopyMediaType(AM_MEDIA_TYPE* pDest, const AM_MEDIA_TYPE* pSource)
{
    if (!pDest || !pSource)
        return E_POINTER;
    *pDest = *pSource;
    // The target holds its own reference whatever happens to the format block, so
    // that FreeMediaType on it is always right.
    if (pDest->pUnk)
        pDest->pUnk->AddRef();
    // After the plain copy the target points at the source's block. Clearing it before any return
    // keeps two records from owning one block.
    pDest->cbFormat = 0;
    pDest->pbFormat = nullptr;
    if (pSource->cbFormat == 0 || !pSource->pbFormat)
        return S_OK;
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(pSource->cbFormat));
    if (!block)
        return E_OUTOFMEMORY;
    std::memcpy(block, pSource->pbFormat, pSource->cbFormat);
    pDest->cbFormat = pSource->cbFormat;
    pDest->pbFormat = block;
    return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc)
{
    if (!pSrc)
        return nullptr;
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!pmt)
        return nullptr;
    // A failed copy may still hold a reference on pUnk, so the contents are released before the
    // record.
    if (FAILED(CopyMediaType(pmt, pSrc))) {
        FreeMediaType(*pmt);
        CoTaskMemFree(pmt);
        return nullptr;
    }
    return pmt;
}

void DeleteMediaType(AM_MEDIA_TYPE* pmt)
{
    if (!pmt)
        return;
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

CMediaType::CMediaType() : AM_MEDIA_TYPE()
{
    ResetFields(*this);
}

CMediaType::CMediaType(const GUID* type) : CMediaType()
{
    if (type)
        majortype = *type;
}

// *phr is written only on failure, so an earlier error stored there survives. After a failure the
// other fields are copied and the format is empty.
CMediaType::CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr) : CMediaType()
{
    const HRESULT hr = CopyMediaType(this, &rt);
    if (FAILED(hr) && phr)
        *phr = hr;
}

CMediaType::CMediaType(const CMediaType& rt) : CMediaType()
{
    CopyMediaType(this, &rt);
}

CMediaType& CMediaType::operator=(const CMediaType& rt)
{
    Set(rt);
    return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& rt)
{
    Set(rt);
    return *this;
}

CMediaType::~CMediaType()
{
    FreeMediaType(*this);
}

// Compares the three GUIDs and the format bytes; sample size, compression flag and pUnk take no
// part.
bool CMediaType::operator==(const CMediaType& rt) const
{
    if (majortype != rt.majortype || subtype != rt.subtype || formattype != rt.formattype)
        return false;
    if (cbFormat != rt.cbFormat)
        return false;
    if (cbFormat == 0 || pbFormat == rt.pbFormat)
        return true;
    return pbFormat && rt.pbFormat && std::memcmp(pbFormat, rt.pbFormat, cbFormat) == 0;
}

HRESULT CMediaType::Set(const CMediaType& rt)
{
    return Set(static_cast<const AM_MEDIA_TYPE&>(rt));
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& rt)
{
    if (&rt == this)
        return S_OK;
    // Copy first: rt may be owned by this type's own format block or pUnk.
    AM_MEDIA_TYPE copy;
    const HRESULT hr = CopyMediaType(&copy, &rt);
    // The plain assignment that follows moves ownership from the local record, which has no
    // destructor, so nothing is released twice.
    FreeMediaType(*this);
    *static_cast<AM_MEDIA_TYPE*>(this) = copy;
    return FAILED(hr) ? E_OUTOFMEMORY : S_OK;
}

bool CMediaType::IsValid() const
{
    return majortype != GUID_NULL;
}

ULONG CMediaType::GetSampleSize() const
{
    return IsFixedSize() ? lSampleSize : 0;
}

void CMediaType::SetSampleSize(ULONG sz)
{
    // Zero stands for variable size; lSampleSize then keeps its old value, as only the flag
    // changes.
    if (sz == 0) {
        SetVariableSize();
        return;
    }
    bFixedSizeSamples = TRUE;
    lSampleSize = sz;
}

void CMediaType::SetVariableSize()
{
    bFixedSizeSamples = FALSE;
}

void CMediaType::SetTemporalCompression(BOOL bCompressed)
{
    bTemporalCompression = bCompressed;
}

bool CMediaType::SetFormat(const BYTE* pFormat, ULONG length)
{
    // A length of 0 succeeds even with a null pFormat and drops the current format.
    if (length == 0) {
        ResetFormatBuffer();
        return true;
    }
    if (!pFormat)
        return false;
    // A new block before the old one goes: pFormat may point into the old one.
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!block)
        return false;
    std::memcpy(block, pFormat, length);
    CoTaskMemFree(pbFormat);
    pbFormat = block;
    cbFormat = length;
    return true;
}

// The old contents are not carried over. Null comes back both for length 0, with the format
// dropped, and for a failed allocation, with the old format kept; cbFormat tells the two apart.
BYTE* CMediaType::AllocFormatBuffer(ULONG length)
{
    if (length == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!block)
        return nullptr;
    std::memset(block, 0, length);
    CoTaskMemFree(pbFormat);
    pbFormat = block;
    cbFormat = length;
    return pbFormat;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length)
{
    if (length == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    // With the length unchanged, pointers into the block stay valid; any other successful call
    // moves it.
    if (length == cbFormat && pbFormat)
        return pbFormat;
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!block)
        return nullptr;
    // Growing from 40 to 100 bytes keeps 40 and zeroes the other 60; shrinking from 100 to 40
    // keeps 40 and zeroes none.
    const ULONG kept = pbFormat ? (length < cbFormat ? length : cbFormat) : 0;
    if (kept)
        std::memcpy(block, pbFormat, kept);
    std::memset(block + kept, 0, length - kept);
    CoTaskMemFree(pbFormat);
    pbFormat = block;
    cbFormat = length;
    return pbFormat;
}

void CMediaType::ResetFormatBuffer()
{
    CoTaskMemFree(pbFormat);
    pbFormat = nullptr;
    cbFormat = 0;
}

void CMediaType::InitMediaType()
{
    // Must come first, since ResetFields overwrites the pointers without freeing.
    FreeMediaType(*this);
    ResetFields(*this);
}

// GUID_NULL in ppartial is a wildcard, while in this type it is an ordinary value. The format
// block is compared only when ppartial names a format type.
bool CMediaType::MatchesPartial(const CMediaType* ppartial) const
{
    if (ppartial->majortype != GUID_NULL && majortype != ppartial->majortype)
        return false;
    if (ppartial->subtype != GUID_NULL && subtype != ppartial->subtype)
        return false;
    if (ppartial->formattype != GUID_NULL) {
        if (formattype != ppartial->formattype || cbFormat != ppartial->cbFormat)
            return false;
        if (cbFormat != 0 && pbFormat != ppartial->pbFormat &&
            (!pbFormat || !ppartial->pbFormat || std::memcmp(pbFormat, ppartial->pbFormat, cbFormat) != 0))
            return false;
    }
    return true;
}

bool CMediaType::IsPartiallySpecified() const
{
    // A missing subtype alone does not count as partial.
    return majortype == GUID_NULL || formattype == GUID_NULL;
}
