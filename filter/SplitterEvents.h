// The splitter's own filter-graph events, posted by its reader (input/CPullReader)
// beside the system's EC_COMPLETE and EC_ERRORABORT. Hosts judge a run by them:
//   EC_MPEGSPLIT_READ_FAILED      a read failed; no end of stream follows
//   EC_MPEGSPLIT_DELIVERY_FAILED  delivering a block failed; OnError follows
//   EC_MPEGSPLIT_END_OF_SOURCE    the current end of the source was reached; end of stream follows
#pragma once

#include "winapi/WinTypes.h"

constexpr LONG EC_MPEGSPLIT_READ_FAILED = 0x204;
constexpr LONG EC_MPEGSPLIT_DELIVERY_FAILED = 0x205;
constexpr LONG EC_MPEGSPLIT_END_OF_SOURCE = 0x206;

// What one of the splitter's events says ("read failed"), or null for any other code.
constexpr const char* SplitterEventName(LONG code)
{
    switch (code) {
    case EC_MPEGSPLIT_READ_FAILED:
        return "read failed";
    case EC_MPEGSPLIT_DELIVERY_FAILED:
        return "delivery failed";
    case EC_MPEGSPLIT_END_OF_SOURCE:
        return "end of source reached";
    default:
        return nullptr;
    }
}
