// A seek through a pin's IMediaSeeking, as an application makes one.
#pragma once

#include "baseclasses/CBasePin.h"
#include "host/ComPtr.h"
#include "winapi/Interfaces.h"

namespace testkit {

// Seeks through the pin's IMediaSeeking to a start time; the stop stays.
inline HRESULT SeekPin(CBasePin* pPin, REFERENCE_TIME rtStart)
{
    mpegsplit::ComPtr<IMediaSeeking> seeking;
    const HRESULT hr = pPin->QueryInterface(IID_IMediaSeeking, seeking.put_void());
    if (FAILED(hr))
        return hr;
    return seeking->SetPositions(&rtStart, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

}  // namespace testkit
