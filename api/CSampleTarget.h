// CSampleTarget: where a CQueueSink hands its stream's samples, ends and
// flushes: the sample queue that next() takes from, or a CSampleCallback that
// calls the caller's function at once. Called on the splitter's delivery
// threads (Push, PushEnd) and on the control thread (the rest).
#pragma once

#include "winapi/Interfaces.h"

class CSampleTarget {
public:
    // S_OK: taken (a reference is added if it is kept); S_FALSE: refused, the
    // stream should deliver no more now; VFW_E_WRONG_STATE: stopped.
    virtual HRESULT Push(int stream, IMediaSample* pSample) = 0;
    virtual void PushEnd(int stream) = 0;
    virtual void BeginFlush(int stream) = 0;
    virtual void EndFlush(int stream) = 0;
    virtual void SetRunning(int stream, bool bRunning) = 0;

protected:
    ~CSampleTarget() = default;
};
