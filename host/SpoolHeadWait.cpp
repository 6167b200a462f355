/*
 * Runs two waits in turn on one spool, the second held to a deadline by wrapping the caller's
 * check.
 */
#include "host/SpoolHeadWait.h"

HRESULT WaitForSpoolHead(CSpool& spool, LONGLONG cbHead, LONGLONG cbProbe, std::chrono::milliseconds probeWait,
                         const CSpool::WaitCheck& check, LONGLONG* pllArrived)
{
    *pllArrived = 0;
    HRESULT hr = spool.WaitForBytes(cbHead, check, pllArrived);
    if (FAILED(hr) || cbProbe <= *pllArrived || spool.Ended())
        return hr;
    const auto deadline = std::chrono::steady_clock::now() + probeWait;
    return spool.WaitForBytes(
        cbProbe,
        [&]() -> HRESULT {
            const HRESULT hrCheck = check ? check() : S_OK;
            // A failure from check wins even after the deadline; otherwise S_FALSE, itself a
            // success code, stops the wait.
            return FAILED(hrCheck) || std::chrono::steady_clock::now() < deadline ? hrCheck : S_FALSE;
        },
        pllArrived);
}
