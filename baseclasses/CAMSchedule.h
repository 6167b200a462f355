// CAMSchedule: the time-ordered advise requests of a reference clock. One-shot
// requests set an event once their time has come; periodic ones release a
// semaphore once per period that has come. Whoever drives the schedule (the
// clock's advise thread) calls Advise with the current time and waits on the
// schedule's event until the next due time, or until the event is set because a
// request was added that is due earlier than all others.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "baseclasses/ComBase.h"
#include "baseclasses/Sync.h"

class CAMSchedule : private CBaseObject {
public:
    // ev: the event set when a new earliest request arrives. The schedule does
    // not own it.
    explicit CAMSchedule(HANDLE ev);
    ~CAMSchedule() override;

    DWORD GetAdviseCount();
    // The due time of the earliest request, MAX_TIME when there is none.
    REFERENCE_TIME GetNextAdviseTime();

    // A one-shot request (bPeriodic FALSE: h is an event set at time1) or a
    // periodic one (h is a semaphore released at time1, time1 + time2, ...).
    // Returns the request's cookie, never 0; 0 when it could not be stored.
    DWORD_PTR AddAdvisePacket(const REFERENCE_TIME& time1, const REFERENCE_TIME& time2, HANDLE h, BOOL bPeriodic);
    // S_OK when the request existed and is gone, S_FALSE for an unknown cookie.
    HRESULT Unadvise(DWORD_PTR dwAdviseCookie);

    // Fires every request due at or before rtTime (a one-shot is then removed, a
    // periodic one moves to its first due time after rtTime) and returns the
    // next due time, MAX_TIME when none is left.
    REFERENCE_TIME Advise(const REFERENCE_TIME& rtTime);

    HANDLE GetEvent() const { return m_ev; }

private:
    struct Packet {
        DWORD_PTR cookie;
        REFERENCE_TIME period;  // 0 for a one-shot request
        HANDLE hNotify;
    };
    using Queue = std::multimap<REFERENCE_TIME, Packet>;

    // Under m_Serialize.
    void InsertLocked(REFERENCE_TIME time, const Packet& packet);

    const HANDLE m_ev;
    CCritSec m_Serialize;  // guards the members below; a leaf lock
    Queue m_queue;         // by due time; equal times in order of arrival
    std::unordered_map<DWORD_PTR, Queue::iterator> m_byCookie;
    DWORD_PTR m_nextCookie = 1;
};
