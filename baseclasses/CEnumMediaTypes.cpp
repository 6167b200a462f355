/*
 * Walks a pin's media types by index, asking the pin for one type at a time and handing out heap
 * copies. The enumerator stores a position and the type version it started from; Next, Skip and
 * Clone compare that version with the pin's and refuse to go on when it differs. Reset takes the
 * current version and returns to the first type. The list has no stored length, so its end shows
 * up when the pin does not return S_OK for an index.
 */
#include "baseclasses/CEnumMediaTypes.h"

#include <new>

#include "baseclasses/CBasePin.h"

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, const CEnumMediaTypes* pEnumMediaTypes)
    : m_pPin(pPin), m_Position(0), m_Version(0), m_cRef(0)
{
    if (pEnumMediaTypes) {
        m_Position = pEnumMediaTypes->m_Position;
        // A clone takes the original's version, not the pin's current one, so a change made
        // meanwhile still shows up as out of sync instead of pairing an old position with a new
        // list.
        m_Version = pEnumMediaTypes->m_Version;
    } else {
        m_Version = pPin->GetMediaTypeVersion();
    }
    m_pPin->AddRef();
}

CEnumMediaTypes::~CEnumMediaTypes()
{
    m_pPin->Release();
}

STDMETHODIMP CEnumMediaTypes::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IEnumMediaTypes || riid == IID_IUnknown)
        return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::AddRef()
{
    return static_cast<ULONG>(m_cRef.fetch_add(1) + 1);
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::Release()
{
    // The count is kept in a local because the object may be gone by the return.
    const LONG cRef = m_cRef.fetch_sub(1) - 1;
    if (cRef == 0)
        delete this;
    return static_cast<ULONG>(cRef);
}

bool CEnumMediaTypes::AreWeOutOfSync() const
{
    return m_pPin->GetMediaTypeVersion() != m_Version;
}

STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched)
{
    if (!ppMediaTypes)
        return E_POINTER;
    // Without pcFetched a caller could not tell how many of several entries were filled, so that
    // is allowed for at most one type.
    if (pcFetched)
        *pcFetched = 0;
    else if (cMediaTypes > 1)
        return E_INVALIDARG;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;

    ULONG cFetched = 0;
    while (cFetched < cMediaTypes) {
        CMediaType mt;
        if (m_pPin->GetMediaType(m_Position, &mt) != S_OK)
            break;
        // mt is a local that dies with this pass, so the caller needs a copy of its own.
        AM_MEDIA_TYPE* pCopy = CreateMediaType(&mt);
        if (!pCopy) {
            // Nothing of this call is handed out: the position goes back too.
            while (cFetched > 0) {
                // If the third copy fails after starting at position 2, the position has reached
                // 4; undoing two entries brings it back to 2, and *pcFetched is still 0.
                DeleteMediaType(ppMediaTypes[--cFetched]);
                ppMediaTypes[cFetched] = nullptr;
                m_Position--;
            }
            return E_OUTOFMEMORY;
        }
        m_Position++;
        ppMediaTypes[cFetched++] = pCopy;
    }
    if (pcFetched)
        *pcFetched = cFetched;
    return cFetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes)
{
    // Without this early return, a zero skip at position 0 would ask the pin for index -1 below.
    if (cMediaTypes == 0)
        return S_OK;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    // The pin's list has no known length: the skip stands when the last type
    // skipped exists.
    const long long target = static_cast<long long>(m_Position) + cMediaTypes;
    // The sum is formed in 64 bits because position 3 plus 0x7FFFFFFF does not fit an int; the
    // position is then left unchanged.
    if (target > 0x7FFFFFFF)
        return S_FALSE;
    m_Position = static_cast<int>(target);
    CMediaType mt;
    // With 4 types and position 1, skipping 3 moves to 4 and checks index 3, giving S_OK. Skipping
    // 5 gives S_FALSE, but the position stays at 6.
    return m_pPin->GetMediaType(m_Position - 1, &mt) == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Reset()
{
    m_Position = 0;
    m_Version = m_pPin->GetMediaTypeVersion();
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    if (AreWeOutOfSync()) {
        *ppEnum = nullptr;
        return VFW_E_ENUM_OUT_OF_SYNC;
    }
    CEnumMediaTypes* pClone = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
    *ppEnum = pClone;
    if (!pClone)
        return E_OUTOFMEMORY;
    pClone->AddRef();
    return S_OK;
}
