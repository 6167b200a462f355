// The length of a source read through a spool while its input may still grow.
#pragma once

#include "host/CSpool.h"

// Reported beyond what has arrived while the input is open: more than one read
// block of the splitter, so that its reader asks for the next one.
constexpr LONGLONG kSpoolHeadroom = 1 << 20;

// *pAvailable: what has arrived; *pTotal: that, and one headroom beyond it
// until the writer closes the input. S_OK.
HRESULT SpoolLength(const CSpool& spool, LONGLONG* pTotal, LONGLONG* pAvailable);
