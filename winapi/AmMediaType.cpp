/*
 * Off Windows, backs the COM task allocator with malloc, realloc and free; never mix allocators.
 */
#include "winapi/AmMediaType.h"

#if !defined(_WIN32)
#include <cstdlib>

void* CoTaskMemAlloc(std::size_t cb)
{
    return std::malloc(cb);
}

void* CoTaskMemRealloc(void* pv, std::size_t cb)
{
    return std::realloc(pv, cb);
}

void CoTaskMemFree(void* pv)
{
    std::free(pv);
}
#endif  // !_WIN32
