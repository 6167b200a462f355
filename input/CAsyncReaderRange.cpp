/*
 * Serves positioned reads against a cached length, which the first read fetches if needed and only
 * another Available call refreshes.
 */
#include "input/CAsyncReaderRange.h"

#include <algorithm>

HRESULT CAsyncReaderRange::Available(LONGLONG* pllAvailable)
{
    LONGLONG llTotal = 0;
    LONGLONG llAvailable = 0;
    const HRESULT hr = m_pReader ? m_pReader->Length(&llTotal, &llAvailable) : E_POINTER;
    if (FAILED(hr))
        return hr;
    // Clamping at 0 keeps a negative length from looking like the unset mark, -1.
    m_llAvailable = std::max<LONGLONG>(0, std::min(llTotal, llAvailable));
    *pllAvailable = m_llAvailable;
    return S_OK;
}

HRESULT CAsyncReaderRange::ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    if (m_llAvailable < 0) {
        LONGLONG llAvailable = 0;
        const HRESULT hr = Available(&llAvailable);
        if (FAILED(hr))
            return hr;
    }
    if (llPosition < 0 || cb < 0)
        return E_INVALIDARG;
    if (llPosition >= m_llAvailable || cb == 0)
        return S_OK;
    // With 1000 bytes available, 300 asked at 900 become 100; the result never exceeds cb, so it
    // fits LONG.
    const LONG cbRead = static_cast<LONG>(std::min<LONGLONG>(cb, m_llAvailable - llPosition));
    const HRESULT hr = m_pReader->SyncRead(llPosition, cbRead, pBuffer);
    // S_FALSE also counts as a failure here, and *pcbRead stays 0.
    if (hr != S_OK)
        return FAILED(hr) ? hr : E_UNEXPECTED;
    *pcbRead = cbRead;
    return S_OK;
}
