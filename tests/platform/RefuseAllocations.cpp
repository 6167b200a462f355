#include "platform/RefuseAllocations.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool t_bRefusing = false;

}  // namespace

RefuseAllocations::RefuseAllocations() : m_bWasRefusing(t_bRefusing) { t_bRefusing = true; }

RefuseAllocations::~RefuseAllocations() { t_bRefusing = m_bWasRefusing; }

// The library's other forms (arrays, nothrow) come through this one; aligned
// forms are left to the library, which pairs them with its own delete.
void* operator new(std::size_t cb)
{
    if (!t_bRefusing)
        if (void* p = std::malloc(cb ? cb : 1))
            return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }

void operator delete(void* p, std::size_t) noexcept { std::free(p); }
