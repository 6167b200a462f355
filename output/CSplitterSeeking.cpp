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
    CBasePin* pVideo = nullptr;
    CBasePin* pAudio = nullptr;
    CBasePin* pFirst = nullptr;
    int cConnected = 0;
    const int cPins = pFilter->GetPinCount();
    // Index 0 is the input pin; the output pins follow in creation order.
    for (int i = 1; i < cPins; ++i) {
        CBasePin* pPin = pFilter->GetPin(i);
        if (!pPin || !pPin->IsConnected())
            continue;
        ++cConnected;
        if (!pFirst)
            pFirst = pPin;
        if (!pVideo && EqualsNoCase(pPin->Name(), L"Video"))
            pVideo = pPin;
        if (!pAudio && pPin->CurrentMediaType().majortype == MEDIATYPE_Audio)
            pAudio = pPin;
    }
    if (cConnected <= 1)
        return true;
    // The pin named "Video" moves the reader also while it is not connected,
    // for a caller that seeks the video pin by its name whatever it connected.
    const CBasePin* pLeader = pVideo ? pVideo : (pAudio ? pAudio : pFirst);
    return pLeader == static_cast<const CBasePin*>(m_pPin) || EqualsNoCase(m_pPin->Name(), L"Video");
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
