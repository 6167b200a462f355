// The wait before a source that reads through a spool types its output: the
// bytes the type comes from, then what the probe's look for streams that start
// late reads, for a bounded time, so that the probe sees as much of a fast
// input as a file would show and a live one is not held back longer.
#pragma once

#include <chrono>

#include "host/CSpool.h"

// Waits until cbHead bytes have arrived in a started spool (or its input has
// ended), then, while the input is open, for up to cbProbe bytes for at most
// probeWait more. *pllArrived: the bytes there then. check (it may be empty)
// ends either wait with its failure (E_ABORT: cancelled); the input's end or
// the time-out ends it with S_OK.
HRESULT WaitForSpoolHead(CSpool& spool, LONGLONG cbHead, LONGLONG cbProbe, std::chrono::milliseconds probeWait,
                         const CSpool::WaitCheck& check, LONGLONG* pllArrived);
