#include "winapi/WinTypes.h"

#include "winapi/HResultText.h"

#include <iterator>
#include <string>
#include <vector>

namespace {

// A row of the result table. Both texts are string literals, so a row owns nothing, the table can
// be constexpr, and a name handed out from it never expires.
struct ResultText {
    // The search key, compared for exact equality: success codes other than S_OK need rows of
    // their own to be named.
    HRESULT hr;
    // Returned as it stands by HResultName and placed at the front of the line in MeaningLines.
    // Rows for plain Win32 errors carry the whole HRESULT_FROM_WIN32(...) expression as their
    // name.
    const char* name;
    // Follows the colon in the finished line, so the texts start in lower case and have no full
    // stop. Callers get it only as part of that line.
    const char* meaning;
};

// Codes with a symbolic name; the first entry for a value wins.
constexpr ResultText kResults[] = {
    {S_OK, "S_OK", "success"},
    {S_FALSE, "S_FALSE", "success, with a negative or partial answer"},
    {E_UNEXPECTED, "E_UNEXPECTED", "unexpected failure"},
    {E_NOTIMPL, "E_NOTIMPL", "not implemented"},
    {E_NOINTERFACE, "E_NOINTERFACE", "no such interface supported"},
    {E_POINTER, "E_POINTER", "invalid pointer"},
    {E_ABORT, "E_ABORT", "operation aborted"},
    {E_FAIL, "E_FAIL", "unspecified failure"},
    {E_ACCESSDENIED, "E_ACCESSDENIED", "access denied"},
    {E_HANDLE, "E_HANDLE", "invalid handle"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY", "out of memory"},
    {E_INVALIDARG, "E_INVALIDARG", "one or more arguments are invalid"},
    {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION", "the class does not support aggregation"},
    {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE", "the module does not offer this class"},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG", "class not registered"},
    {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND", "the module of the class was not found"},
    {CO_E_ERRORINDLL, "CO_E_ERRORINDLL", "the module of the class is damaged"},
    {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)", "file or key not found"},
    {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)", "path not found"},
    {HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES), "HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES)",
     "too many open files"},
    {HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), "HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)",
     "not enough memory"},
    {HRESULT_FROM_WIN32(ERROR_READ_FAULT), "HRESULT_FROM_WIN32(ERROR_READ_FAULT)", "the device cannot be read"},
    {HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), "HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)",
     "the file is in use by another process"},
    {HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL), "HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL)", "the disk is full"},
    {HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK), "HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK)",
     "the file position is out of range"},
    {HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), "HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)",
     "the file name is too long"},
    {HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), "HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)",
     "the file size exceeds the limit allowed"},
    {HRESULT_FROM_WIN32(ERROR_INVALID_DATA), "HRESULT_FROM_WIN32(ERROR_INVALID_DATA)", "the data is invalid"},
    {HRESULT_FROM_WIN32(ERROR_MORE_DATA), "HRESULT_FROM_WIN32(ERROR_MORE_DATA)", "more data is available"},
    {HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS), "HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS)", "no more items"},
    {HRESULT_FROM_WIN32(ERROR_BADDB), "HRESULT_FROM_WIN32(ERROR_BADDB)", "the registry database is corrupt"},
    {HRESULT_FROM_WIN32(ERROR_BADKEY), "HRESULT_FROM_WIN32(ERROR_BADKEY)", "the registry key is invalid"},
    {HRESULT_FROM_WIN32(ERROR_CANTOPEN), "HRESULT_FROM_WIN32(ERROR_CANTOPEN)", "the registry key could not be opened"},
    {HRESULT_FROM_WIN32(ERROR_CANTREAD), "HRESULT_FROM_WIN32(ERROR_CANTREAD)", "the registry key could not be read"},
    {HRESULT_FROM_WIN32(ERROR_CANTWRITE), "HRESULT_FROM_WIN32(ERROR_CANTWRITE)",
     "the registry key could not be written"},
    {HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT), "HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT)",
     "the registry is corrupt"},
    {HRESULT_FROM_WIN32(ERROR_FILE_INVALID), "HRESULT_FROM_WIN32(ERROR_FILE_INVALID)",
     "the file was changed from outside and is no longer valid"},
    {HRESULT_FROM_WIN32(ERROR_KEY_DELETED), "HRESULT_FROM_WIN32(ERROR_KEY_DELETED)",
     "the registry key has been marked for deletion"},
    {VFW_S_NO_MORE_ITEMS, "VFW_S_NO_MORE_ITEMS", "the end of the list has been reached"},
    {VFW_S_DUPLICATE_NAME, "VFW_S_DUPLICATE_NAME", "a filter of the same name was added under a changed name"},
    {VFW_S_STATE_INTERMEDIATE, "VFW_S_STATE_INTERMEDIATE", "the state change has not yet completed"},
    {VFW_S_NO_STOP_TIME, "VFW_S_NO_STOP_TIME", "the sample has a start time but no stop time"},
    {VFW_E_INVALIDMEDIATYPE, "VFW_E_INVALIDMEDIATYPE", "the media type is invalid"},
    {VFW_E_INVALIDSUBTYPE, "VFW_E_INVALIDSUBTYPE", "the media subtype is invalid"},
    {VFW_E_NEED_OWNER, "VFW_E_NEED_OWNER", "the object can only be created as an aggregated object"},
    {VFW_E_ENUM_OUT_OF_SYNC, "VFW_E_ENUM_OUT_OF_SYNC", "the enumerator is out of date since the list changed"},
    {VFW_E_ALREADY_CONNECTED, "VFW_E_ALREADY_CONNECTED", "a pin is already connected"},
    {VFW_E_FILTER_ACTIVE, "VFW_E_FILTER_ACTIVE", "the filter is active and cannot do this now"},
    {VFW_E_NO_TYPES, "VFW_E_NO_TYPES", "a pin offers no media types"},
    {VFW_E_NO_ACCEPTABLE_TYPES, "VFW_E_NO_ACCEPTABLE_TYPES", "the pins have no media type in common"},
    {VFW_E_INVALID_DIRECTION, "VFW_E_INVALID_DIRECTION", "two pins of the same direction cannot connect"},
    {VFW_E_NOT_CONNECTED, "VFW_E_NOT_CONNECTED", "the pin is not connected"},
    {VFW_E_NO_ALLOCATOR, "VFW_E_NO_ALLOCATOR", "no sample buffer allocator is available"},
    {VFW_E_RUNTIME_ERROR, "VFW_E_RUNTIME_ERROR", "a run-time error occurred"},
    {VFW_E_BUFFER_NOTSET, "VFW_E_BUFFER_NOTSET", "no buffer space has been set"},
    {VFW_E_BUFFER_OVERFLOW, "VFW_E_BUFFER_OVERFLOW", "the buffer is not big enough"},
    {VFW_E_BADALIGN, "VFW_E_BADALIGN", "an invalid alignment was given"},
    {VFW_E_ALREADY_COMMITTED, "VFW_E_ALREADY_COMMITTED", "the allocator is committed and cannot change now"},
    {VFW_E_BUFFERS_OUTSTANDING, "VFW_E_BUFFERS_OUTSTANDING", "one or more buffers are still in use"},
    {VFW_E_NOT_COMMITTED, "VFW_E_NOT_COMMITTED", "the allocator is not committed"},
    {VFW_E_SIZENOTSET, "VFW_E_SIZENOTSET", "the allocator has no buffer size set"},
    {VFW_E_NO_CLOCK, "VFW_E_NO_CLOCK", "no reference clock is set"},
    {VFW_E_NO_SINK, "VFW_E_NO_SINK", "no quality sink is set"},
    {VFW_E_NO_INTERFACE, "VFW_E_NO_INTERFACE", "a required interface has not been implemented"},
    {VFW_E_NOT_FOUND, "VFW_E_NOT_FOUND", "the object or name was not found"},
    {VFW_E_CANNOT_CONNECT, "VFW_E_CANNOT_CONNECT", "no combination of filters could make the connection"},
    {VFW_E_CANNOT_RENDER, "VFW_E_CANNOT_RENDER", "no combination of filters could render the stream"},
    {VFW_E_CHANGING_FORMAT, "VFW_E_CHANGING_FORMAT", "the media type could not be changed dynamically"},
    {VFW_E_STATE_CHANGED, "VFW_E_STATE_CHANGED", "the state changed while the operation was in progress"},
    {VFW_E_NOT_STOPPED, "VFW_E_NOT_STOPPED", "the filter must be stopped for this"},
    {VFW_E_NOT_PAUSED, "VFW_E_NOT_PAUSED", "the filter must be paused for this"},
    {VFW_E_NOT_RUNNING, "VFW_E_NOT_RUNNING", "the filter must be running for this"},
    {VFW_E_WRONG_STATE, "VFW_E_WRONG_STATE", "the filter is in the wrong state for this"},
    {VFW_E_START_TIME_AFTER_END, "VFW_E_START_TIME_AFTER_END", "the start time is after the end time"},
    {VFW_E_INVALID_RECT, "VFW_E_INVALID_RECT", "the rectangle is invalid"},
    {VFW_E_TYPE_NOT_ACCEPTED, "VFW_E_TYPE_NOT_ACCEPTED", "the pin does not accept this media type"},
    {VFW_E_SAMPLE_REJECTED, "VFW_E_SAMPLE_REJECTED", "the sample cannot be delivered now"},
    {VFW_E_SAMPLE_REJECTED_EOS, "VFW_E_SAMPLE_REJECTED_EOS", "the sample arrived after the end of the stream"},
    {VFW_E_DUPLICATE_NAME, "VFW_E_DUPLICATE_NAME", "a filter of this name is already in the graph"},
    {VFW_E_TIMEOUT, "VFW_E_TIMEOUT", "the wait timed out"},
    {VFW_E_INVALID_FILE_FORMAT, "VFW_E_INVALID_FILE_FORMAT", "the file format is invalid"},
    {VFW_E_ENUM_OUT_OF_RANGE, "VFW_E_ENUM_OUT_OF_RANGE", "the list is exhausted"},
    {VFW_E_CIRCULAR_GRAPH, "VFW_E_CIRCULAR_GRAPH", "the filter graph is circular"},
    {VFW_E_NOT_ALLOWED_TO_SAVE, "VFW_E_NOT_ALLOWED_TO_SAVE", "updates are not allowed in this state"},
    {VFW_E_TIME_ALREADY_PASSED, "VFW_E_TIME_ALREADY_PASSED", "the time has already passed"},
    {VFW_E_ALREADY_CANCELLED, "VFW_E_ALREADY_CANCELLED", "the streaming has already been cancelled"},
    {VFW_E_CORRUPT_GRAPH_FILE, "VFW_E_CORRUPT_GRAPH_FILE", "the graph file is corrupt"},
    {VFW_E_ADVISE_ALREADY_SET, "VFW_E_ADVISE_ALREADY_SET", "an advise link is already in place"},
    {VFW_E_NO_MODEX_AVAILABLE, "VFW_E_NO_MODEX_AVAILABLE", "no full-screen mode is available"},
    {VFW_E_NO_ADVISE_SET, "VFW_E_NO_ADVISE_SET", "no advise link has been set"},
    {VFW_E_NO_FULLSCREEN, "VFW_E_NO_FULLSCREEN", "full-screen mode is not available"},
    {VFW_E_UNKNOWN_FILE_TYPE, "VFW_E_UNKNOWN_FILE_TYPE", "the media type of the file is not recognised"},
    {VFW_E_CANNOT_LOAD_SOURCE_FILTER, "VFW_E_CANNOT_LOAD_SOURCE_FILTER", "the source filter could not be loaded"},
    {VFW_E_FILE_TOO_SHORT, "VFW_E_FILE_TOO_SHORT", "the file is shorter than its format says"},
    {VFW_E_INVALID_FILE_VERSION, "VFW_E_INVALID_FILE_VERSION", "the file version is invalid"},
    {VFW_E_INVALID_CLSID, "VFW_E_INVALID_CLSID", "the file holds an invalid class identifier"},
    {VFW_E_INVALID_MEDIA_TYPE, "VFW_E_INVALID_MEDIA_TYPE", "the file holds an invalid media type"},
    {VFW_E_SAMPLE_TIME_NOT_SET, "VFW_E_SAMPLE_TIME_NOT_SET", "the sample has no time stamp"},
    {VFW_E_MEDIA_TIME_NOT_SET, "VFW_E_MEDIA_TIME_NOT_SET", "the sample has no media time"},
    {VFW_E_NO_TIME_FORMAT_SET, "VFW_E_NO_TIME_FORMAT_SET", "no time format is selected"},
    {VFW_E_NOT_IN_GRAPH, "VFW_E_NOT_IN_GRAPH", "the filter is not in a filter graph"},
    {VFW_E_NO_TIME_FORMAT, "VFW_E_NO_TIME_FORMAT", "the object does not support this time format"},
    {VFW_E_TIME_EXPIRED, "VFW_E_TIME_EXPIRED", "the time has expired"},
};

// A row of the event table. Events have a name only, so there is no prepared line for them as
// there is for results.
struct EventText {
    LONG code;
    // The constant's own name for the system's events, but a plain phrase for the EC_MPEGSPLIT
    // codes, so do not match this text against identifiers.
    const char* name;
};

constexpr EventText kEvents[] = {
    {EC_COMPLETE, "EC_COMPLETE"},
    {EC_USERABORT, "EC_USERABORT"},
    {EC_ERRORABORT, "EC_ERRORABORT"},
    {EC_TIME, "EC_TIME"},
    {EC_REPAINT, "EC_REPAINT"},
    {EC_STREAM_ERROR_STOPPED, "EC_STREAM_ERROR_STOPPED"},
    {EC_STREAM_ERROR_STILLPLAYING, "EC_STREAM_ERROR_STILLPLAYING"},
};

// Returns a pointer into kResults rather than a copy, because HResultMeaning works out the row's
// index from that address. Null means the code is not listed.
const ResultText* FindResult(HRESULT hr)
{
    // The loop variable must stay a reference: the address of a copy would dangle after the return
    // and give no index. Going from top to bottom is what lets the first row win.
    // HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), for instance, is 0x80070005 and is found as
    // E_ACCESSDENIED.
    for (const ResultText& entry : kResults)
        if (entry.hr == hr)
            return &entry;
    return nullptr;
}

// DescribeHResult's line for every named code, built once; entries follow
// kResults index for index and live as long as the program.
const std::vector<std::string>& MeaningLines()
{
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> v;
        v.reserve(std::size(kResults));
        for (const ResultText& entry : kResults)
            v.push_back(DescribeHResult(entry.hr).Line());
        return v;
    }();
    return lines;
}

}  // namespace

// Aliases come back under the name in the table: NOERROR has the value of S_OK and is reported as
// "S_OK". The text is a literal, so the caller must not free it.
const char* HResultName(HRESULT hr)
{
    const ResultText* entry = FindResult(hr);
    return entry ? entry->name : nullptr;
}

const char* HResultDescription(HRESULT hr)
{
    const ResultText* entry = FindResult(hr);
    return entry ? entry->meaning : nullptr;
}

const char* HResultMeaning(HRESULT hr)
{
    if (const ResultText* entry = FindResult(hr))
        return MeaningLines()[static_cast<std::size_t>(entry - kResults)].c_str();
    // Unknown codes: the hexadecimal form, valid until this thread's next call.
    thread_local std::string unknown;
    unknown = HResultCode(hr);
    return unknown.c_str();
}

// Null is a normal answer for codes outside the table, so callers must check before printing. A
// returned name is a literal and stays valid.
const char* EventCodeName(LONG code)
{
    for (const EventText& entry : kEvents)
        if (entry.code == code)
            return entry.name;
    return nullptr;
}
