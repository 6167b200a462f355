// AM_MEDIA_TYPE, the media description record of the DirectShow interfaces, and
// the COM task allocator its format blocks come from. On Windows both are the
// system's (strmif.h, objbase.h); this stand-in is for Linux only.
#pragma once

#include "winapi/Guid.h"
#include "winapi/Unknown.h"
#include "winapi/WinTypes.h"

#if defined(_WIN32)
#include <objbase.h>
#include <strmif.h>
#else
#include <cstddef>

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;
};

// Format blocks are allocated with CoTaskMemAlloc and freed with CoTaskMemFree.
void* CoTaskMemAlloc(std::size_t cb);
void* CoTaskMemRealloc(void* pv, std::size_t cb);
void CoTaskMemFree(void* pv);
#endif  // _WIN32
