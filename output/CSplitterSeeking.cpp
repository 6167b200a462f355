#include "output/CSplitterSeeking.h"

#include "filter/CBaseSplitterFilter.h"
#include "input/CPullReader.h"
#include "input/CSplitterInputPin.h"
#include "output/CSplitterOutputPin.h"
#include "output/UpstreamRate.h"
#include "baseclasses/CBasePin.h"
#include "baseclasses/Int128.h"

namespace {

// ASCII case folding is enough: pin names are ASCII.
bool EqualsNoCase(LPCWSTR a, LPCWSTR b)
{
    if (!a || !b)
        return false;
    auto fold = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    for (; *a && *b; ++a, ++b) {
        if (fold(*a) != fold(*b))
            return false;
    }
    return *a == *b;
}

}  // namespace

CSplitterSeeking::CSplitterSeeking(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CCritSec* pLock,
                                   CSplitterOutputPin* pPin)
    : CSourceSeeking(pName, pUnk, phr, pLock), m_pPin(pPin)
{
}

LONGLONG CSplitterSeeking::SeekTarget(double dByteRate, REFERENCE_TIME rtStart, LONGLONG llByteLimit,
                                      LONGLONG rtSourceLength)
{
    const LONGLONG llRate = ByteRateToInteger(dByteRate);
    if (rtStart <= 0 || llRate == 0)
        return 0;
    // Bytes per second × 100 ns units = bytes × UNITS. Both factors are below
    // 2^63, so the product fits in 128 bits.
    Int128 target = static_cast<Int128>(llRate) * rtStart;
    if (llByteLimit > 0) {
        const Int128 limit = static_cast<Int128>(llByteLimit) * UNITS;
        if (target > limit)
            target = limit;
    }
    // Nothing lies beyond the end of the source.
    if (target > rtSourceLength)
        target = rtSourceLength > 0 ? rtSourceLength : 0;
    return static_cast<LONGLONG>(target);
}

// IMediaSeeking

STDMETHODIMP CSplitterSeeking::GetDuration(LONGLONG* pDuration)
{
    if (!pDuration)
        return E_POINTER;
    CBaseSplitterFilter* pFilter = m_pPin->SplitterFilter();
    CAutoLock lock(m_pLock);
    CSplitterInputPin* pInput = pFilter->InputPin();
    if (!pInput)
        return S_OK;
    LONGLONG rtLength = 0;
    pInput->Reader()->QueryLength(&rtLength);
    const LONGLONG llRate = ByteRateToInteger(pFilter->GetUpstreamByteRate());
    if (llRate != 0)
        *pDuration = rtLength / llRate;
    return S_OK;
}

STDMETHODIMP CSplitterSeeking::GetCurrentPosition(LONGLONG* pCurrent)
{
    if (!pCurrent)
        return E_POINTER;
    CBaseSplitterFilter* pFilter = m_pPin->SplitterFilter();
    CAutoLock lock(m_pLock);
    CSplitterInputPin* pInput = pFilter->InputPin();
    if (!pInput)
        return E_FAIL;
    // Asked for its effect: the reader's stop moves to the current end.
    LONGLONG rtLength = 0;
    pInput->Reader()->QueryLength(&rtLength);
    if (UsableByteRate(pFilter->GetUpstreamByteRate()) == 0.0)
        return E_FAIL;
    REFERENCE_TIME rtStream = 0;
    if (FAILED(pFilter->StreamTime(&rtStream)))
        rtStream = 0;
    *pCurrent = rtStream;
    return S_OK;
}

// CSourceSeeking

bool CSplitterSeeking::MovesReader() const
{
    CBaseSplitterFilter* pFilter = m_pPin->SplitterFilter();
    const int cPins = pFilter->GetPinCount();
    if (cPins <= 2)
        return true;
    int cConnected = 0;
    for (int i = 0; i < cPins; ++i) {
        CBasePin* pPin = pFilter->GetPin(i);
        if (pPin && pPin->IsConnected())
            ++cConnected;
    }
    return cConnected <= 2 || EqualsNoCase(m_pPin->Name(), L"Video");
}

HRESULT CSplitterSeeking::ChangeStart()
{
    if (!MovesReader())
        return S_OK;
    CBaseSplitterFilter* pFilter = m_pPin->SplitterFilter();
    CSplitterInputPin* pInput = pFilter->InputPin();
    if (!pInput)
        return S_OK;
    CPullReader* pReader = pInput->Reader();

    // Held across the reposition, so that a seek and a state change (Stop holds
    // this lock while it waits for the reader's access lock) take the two
    // locks in one order: filter lock, then the reader's access lock, then the
    // receive lock of the end of flush.
    CAutoLock lock(m_pLock);
    const REFERENCE_TIME rtStart = m_rtStart;
    const LONGLONG llRate = ByteRateToInteger(pFilter->GetUpstreamByteRate());

    // The reader thread delivers nothing while the position changes.
    pReader->m_bPullEnabled = FALSE;
    LONGLONG rtLength = 0;
    pReader->QueryLength(&rtLength);
    LONGLONG rtTarget = 0;
    if (rtStart > 0)
        rtTarget = SeekTarget(pFilter->GetUpstreamByteRate(), rtStart, pFilter->GetUpstreamByteLimit(), rtLength);
    // Set before the reader restarts: the first sample after the seek opens its
    // new segment at the time of this position (the start asked for, or
    // earlier where the byte limit or the source length held the target back).
    pReader->m_rtSeekStart = rtTarget;
    pReader->m_rtSeekTime = llRate != 0 ? rtTarget / llRate : 0;
    pReader->Reposition(rtTarget, rtLength);
    pReader->m_bPullEnabled = TRUE;
    return S_OK;
}

HRESULT CSplitterSeeking::ChangeStop()
{
    return S_OK;
}

HRESULT CSplitterSeeking::ChangeRate()
{
    return S_OK;
}
