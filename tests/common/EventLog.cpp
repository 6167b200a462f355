/*
 * Records entries under one mutex and wakes the waiters on each Add, so a test can block in
 * WaitFor until another thread has logged something. Injected failures sit in a separate map under
 * the same mutex: FailWith just stores a result, and the code that makes the call has to ask
 * Failure for it. CLoggingGraph keeps its events under a mutex of its own and passes a text form
 * to the log, if it has one.
 */
#include "common/EventLog.h"

#include <cstdio>

namespace testkit {

void CEventLog::Add(const std::string& s)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(s);
    }
    m_cv.notify_all();
}

std::vector<std::string> CEventLog::Entries()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

int CEventLog::Count(const std::string& s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const std::string& e : m_entries)
        n += e == s ? 1 : 0;
    return n;
}

bool CEventLog::WaitFor(const std::string& s, int n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts from the start of the log, so entries added before the call satisfy it too, unless
    // Clear has removed them.
    return m_cv.wait_for(lock, timeout, [&] {
        int c = 0;
        for (const std::string& e : m_entries)
            c += e == s ? 1 : 0;
        return c >= n;
    });
}

void CEventLog::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

void CEventLog::FailWith(const std::string& call, HRESULT hr)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failures[call] = hr;
}

HRESULT CEventLog::Failure(const std::string& call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_failures.find(call);
    return it == m_failures.end() ? S_OK : it->second;
}

std::vector<std::string> CEventLog::Only(const std::vector<std::string>& names)
{
    std::vector<std::string> out;
    for (const std::string& e : Entries()) {
        for (const std::string& n : names) {
            if (e == n) {
                out.push_back(e);
                break;
            }
        }
    }
    return out;
}

std::string Hex(LONG v)
{
    char buf[16];
    // The cast prints a negative HRESULT as its bit pattern: -2147467259 gives 0x80004005.
    std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(v));
    return buf;
}

std::string JoinErrors(const std::vector<std::string>& errors)
{
    std::string s;
    for (const std::string& e : errors)
        s += e + "; ";
    return s;
}

std::vector<GraphEvent> CLoggingGraph::Events()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

void CLoggingGraph::OnEvent(LONG code, LONG_PTR p1, LONG_PTR p2)
{
    {
        // Stored before logging, so a test woken by the log entry already finds the event in
        // Events().
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({code, p1, p2});
    }
    if (!m_pLog)
        return;
    if (code == EC_ERRORABORT)
        m_pLog->Add("abort " + Hex(static_cast<LONG>(p1)));
    else
        m_pLog->Add("event " + Hex(code));
}

}  // namespace testkit
