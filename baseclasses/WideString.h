// Heap copies of the wide-string names that filters and pins keep.
#pragma once

#include <cwchar>
#include <new>

#include "winapi/WinTypes.h"

// A copy of pName (not null) to be freed with delete[], or null when out of memory.
inline WCHAR* NewWideStringCopy(LPCWSTR pName)
{
    const std::size_t cch = std::wcslen(pName) + 1;
    WCHAR* pCopy = new (std::nothrow) WCHAR[cch];
    if (pCopy)
        std::wmemcpy(pCopy, pName, cch);
    return pCopy;
}
