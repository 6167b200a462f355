// An ordered, thread-safe record of what happened in a test world ("Input
// Active", "read blocked", "event 0x204"), which tests read and wait on, and
// through which a test makes a logged call fail. CLoggingGraph is a graph whose
// only work is to log the events the filters send it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/EventOnlyGraph.h"

namespace testkit {

class CEventLog {
public:
    void Add(const std::string& s);
    std::vector<std::string> Entries();
    int Count(const std::string& s);
    // Waits until s has been logged n times; false after the generous limit that
    // turns a lost entry into a failure, not a hang.
    bool WaitFor(const std::string& s, int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void Clear();
    // Makes a logged call (such as "Audio Active") fail with hr from now on;
    // S_OK lets it succeed again.
    void FailWith(const std::string& call, HRESULT hr);
    HRESULT Failure(const std::string& call);
    // Entries equal to one of names, in order.
    std::vector<std::string> Only(const std::vector<std::string>& names);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_entries;
    std::map<std::string, HRESULT> m_failures;
};

// "0x" and upper-case hex digits.
std::string Hex(LONG v);

// Errors as one line for a failure message.
std::string JoinErrors(const std::vector<std::string>& errors);

struct GraphEvent {
    LONG code;
    LONG_PTR p1, p2;
    bool operator==(const GraphEvent&) const = default;
};

// The graph: only its IMediaEventSink does anything. It keeps every event, and
// logs it, given a log, as "event 0x204" (and "abort 0x8004020D" for
// EC_ERRORABORT with its result).
class CLoggingGraph final : public CEventOnlyGraph {
public:
    explicit CLoggingGraph(CEventLog* pLog = nullptr) : m_pLog(pLog) {}

    std::vector<GraphEvent> Events();

protected:
    void OnEvent(LONG code, LONG_PTR p1, LONG_PTR p2) override;

private:
    CEventLog* m_pLog;
    std::mutex m_mutex;  // guards m_events
    std::vector<GraphEvent> m_events;
};

}  // namespace testkit
