// CAMEvent over the event handle of the Win32 stand-ins.
#include "baseclasses/Sync.h"

// Owns one event handle, created unsignalled in the constructor and closed in the destructor.
CAMEvent::CAMEvent(BOOL fManualReset, HRESULT* phr)
    : m_hEvent(CreateEventW(nullptr, fManualReset, FALSE, nullptr))
{
    if (!m_hEvent && phr)
        *phr = E_OUTOFMEMORY;
}

CAMEvent::~CAMEvent()
{
    if (m_hEvent)
        CloseHandle(m_hEvent);
}

void CAMEvent::Set() { SetEvent(m_hEvent); }

// A failed wait gives FALSE, just as a time-out does.
BOOL CAMEvent::Wait(DWORD dwTimeout) { return WaitForSingleObject(m_hEvent, dwTimeout) == WAIT_OBJECT_0 ? TRUE : FALSE; }

void CAMEvent::Reset() { ResetEvent(m_hEvent); }
