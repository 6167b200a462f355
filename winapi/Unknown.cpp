/*
 * Hands out interface pointers that the caller must later release.
 */
#include "winapi/Unknown.h"

HRESULT GetInterface(IUnknown* pUnk, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = pUnk;
    // A null pUnk still succeeds, leaving *ppv null.
    if (pUnk)
        pUnk->AddRef();
    return NOERROR;
}
