// CSplitterSeeking: the IMediaSeeking of an output pin. Seeking repositions the
// pull reader to a byte position computed from the requested start time and the
// byte rate the upstream filter reports; the duration is the source length over
// that rate. Stop positions and rates are stored (by CSourceSeeking) and
// reported back, but change nothing in reading or delivery.
//
// With more than one output pin connected only the pin that leads moves the
// reader: the connected one named "Video", else the first connected audio pin,
// else the first connected pin; so a graph that seeks every output pin
// repositions the source once, and there is always one pin that does. The pin
// named "Video" moves it also while it is not connected.
//
// Locks: GetDuration and GetCurrentPosition hold m_pLock (the filter's lock)
// while they ask the reader and the upstream filter. ChangeStart holds it across
// the reader's Reposition, so that a seek and Stop take the filter lock before
// the reader's access lock (Stop holds the filter lock while it waits for the
// access lock; a reposition holds the access lock while the input pin's
// begin-flush takes the filter lock). The reader thread never takes the filter
// lock, so waiting for it to pause under this lock is as safe as Stop.
#pragma once

#include "baseclasses/CSourceSeeking.h"

class CSplitterOutputPin;

class CSplitterSeeking : public CSourceSeeking {
public:
    // pUnk: the owning pin's IUnknown (interface calls go to the pin); pLock: the
    // filter's lock.
    CSplitterSeeking(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CCritSec* pLock, CSplitterOutputPin* pPin);

    // IMediaSeeking
    // Source length (bytes × UNITS) divided by the byte rate truncated to an
    // integer; with no usable byte rate nothing is written. S_OK either way.
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
    // The filter's stream time (0 without a clock); E_FAIL without a byte rate.
    // The source length is asked first, for its effect on the reader's stop.
    STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;

    // The reader position (bytes × UNITS) for a start time: byte rate truncated
    // to an integer × start, held at the byte limit (bytes; 0 or negative means
    // none) and at the source length, computed without overflow. A start at or
    // below 0, or no usable byte rate, gives 0.
    static LONGLONG SeekTarget(double dByteRate, REFERENCE_TIME rtStart, LONGLONG llByteLimit,
                               LONGLONG rtSourceLength);

protected:
    // CSourceSeeking
    // Repositions the reader (see SeekTarget) unless another pin leads, under
    // the filter's lock; always S_OK. The last seek position and its start time
    // (the segment start) are set before the reader restarts.
    HRESULT ChangeStart() override;
    HRESULT ChangeStop() override;  // S_OK, nothing else
    HRESULT ChangeRate() override;  // S_OK, nothing else

private:
    // False when two or more output pins are connected and this one neither
    // leads nor is named "Video".
    bool MovesReader() const;

    CSplitterOutputPin* const m_pPin;  // the owner, not counted
};
