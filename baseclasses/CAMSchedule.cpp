#include "baseclasses/CAMSchedule.h"
#include "baseclasses/Int128.h"

#include <limits>
#include <new>
#include <utility>

CAMSchedule::CAMSchedule(HANDLE ev) : CBaseObject(L"CAMSchedule"), m_ev(ev) {}

CAMSchedule::~CAMSchedule() = default;

DWORD CAMSchedule::GetAdviseCount()
{
    CAutoLock lock(&m_Serialize);
    return static_cast<DWORD>(m_queue.size());
}

REFERENCE_TIME CAMSchedule::GetNextAdviseTime()
{
    CAutoLock lock(&m_Serialize);
    return m_queue.empty() ? MAX_TIME : m_queue.begin()->first;
}

void CAMSchedule::InsertLocked(REFERENCE_TIME time, const Packet& packet)
{
    // Reserve the index slot first so that a failure leaves both containers
    // as they were.
    auto slot = m_byCookie.try_emplace(packet.cookie).first;
    try {
        slot->second = m_queue.emplace(time, packet);
    } catch (...) {
        m_byCookie.erase(slot);
        throw;
    }
}

DWORD_PTR CAMSchedule::AddAdvisePacket(const REFERENCE_TIME& time1, const REFERENCE_TIME& time2, HANDLE h,
                                       BOOL bPeriodic)
{
    if (bPeriodic && time2 <= 0)
        return 0;
    bool bNewHead = false;
    DWORD_PTR cookie = 0;
    {
        CAutoLock lock(&m_Serialize);
        const Packet packet{m_nextCookie, bPeriodic ? time2 : 0, h};
        try {
            InsertLocked(time1, packet);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        cookie = m_nextCookie++;
        bNewHead = m_queue.begin()->second.cookie == cookie;
    }
    // The thread waits for the old head's time: wake it to wait for this one.
    if (bNewHead && m_ev)
        SetEvent(m_ev);
    return cookie;
}

HRESULT CAMSchedule::Unadvise(DWORD_PTR dwAdviseCookie)
{
    CAutoLock lock(&m_Serialize);
    const auto found = m_byCookie.find(dwAdviseCookie);
    if (found == m_byCookie.end())
        return S_FALSE;
    m_queue.erase(found->second);
    m_byCookie.erase(found);
    return S_OK;
}

REFERENCE_TIME CAMSchedule::Advise(const REFERENCE_TIME& rtTime)
{
    CAutoLock lock(&m_Serialize);
    while (!m_queue.empty() && m_queue.begin()->first <= rtTime) {
        const auto head = m_queue.begin();
        const REFERENCE_TIME due = head->first;
        const Packet packet = head->second;
        if (packet.period == 0) {
            m_byCookie.erase(packet.cookie);
            m_queue.erase(head);
            SetEvent(packet.hNotify);
            continue;
        }
        // One release per period that has come, all at once: a clock far ahead of
        // a short period must not loop once per missed period.
        const auto missed = static_cast<UInt128>(static_cast<Int128>(rtTime) - due) /
                                static_cast<UInt128>(packet.period) +
                            1;
        const LONG count = missed > static_cast<UInt128>(std::numeric_limits<LONG>::max())
                               ? std::numeric_limits<LONG>::max()
                               : static_cast<LONG>(missed);
        // A semaphore that cannot take them all (its maximum) gets what it can take of one.
        if (!ReleaseSemaphore(packet.hNotify, count, nullptr) && count > 1)
            ReleaseSemaphore(packet.hNotify, 1, nullptr);
        const Int128 next = static_cast<Int128>(due) + static_cast<Int128>(missed) * packet.period;
        if (next >= MAX_TIME) {
            // No period of it can come any more.
            m_byCookie.erase(packet.cookie);
            m_queue.erase(head);
            continue;
        }
        // Move the node to its next due time; no allocation.
        auto node = m_queue.extract(head);
        node.key() = static_cast<REFERENCE_TIME>(next);
        m_byCookie.find(packet.cookie)->second = m_queue.insert(std::move(node));
    }
    return m_queue.empty() ? MAX_TIME : m_queue.begin()->first;
}
