#include "host/SpoolLength.h"

HRESULT SpoolLength(const CSpool& spool, LONGLONG* pTotal, LONGLONG* pAvailable)
{
    // The end first: bytes that arrive after the look are not counted twice.
    const bool bEnded = spool.Ended();
    const LONGLONG llArrived = spool.Arrived();
    *pAvailable = llArrived;
    *pTotal = llArrived + (bEnded ? 0 : kSpoolHeadroom);
    return S_OK;
}
