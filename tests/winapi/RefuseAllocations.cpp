#include "RefuseAllocations.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool t_bRefusing = false;

}  // namespace

RefuseAllocations::RefuseAllocations() : m_bWasRefusing(t_bRefusing) { t_bRefusing = true; }

RefuseAllocations::~RefuseAllocations() { t_bRefusing = m_bWasRefusing; }

// Every plain form is replaced, not only the throwing one: a sanitizer's
// runtime provides the array and nothrow forms itself, and its blocks must not
// reach the free below. Aligned forms are left to the library, which pairs
// them with its own delete.
void* operator new(std::size_t cb)
{
    if (!t_bRefusing)
        if (void* p = std::malloc(cb ? cb : 1))
            return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t cb, const std::nothrow_t&) noexcept
{
    return t_bRefusing ? nullptr : std::malloc(cb ? cb : 1);
}

void* operator new[](std::size_t cb) { return operator new(cb); }

void* operator new[](std::size_t cb, const std::nothrow_t& tag) noexcept { return operator new(cb, tag); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
