// An owning reference on a counted interface for the application's side of the
// graph (host, library, command and tests): it releases what it holds when it
// goes, so teardown order is the order of destruction, never a list of Release
// calls. The filter and the base classes keep the platform's own style.
#pragma once

#include <cstddef>
#include <utility>

#include "winapi/Unknown.h"

namespace mpegsplit {

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a reference of its own on p.
    explicit ComPtr(T* p) : ptr_(p) { retain(); }
    ComPtr(const ComPtr& other) : ptr_(other.ptr_) { retain(); }
    ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ~ComPtr() { release_held(); }

    ComPtr& operator=(const ComPtr& other)
    {
        ComPtr(other).swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        ComPtr(std::move(other)).swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t)
    {
        reset();
        return *this;
    }

    // Adopts a reference the caller already owns (an out parameter's, a new object's).
    static ComPtr Adopt(T* p)
    {
        ComPtr result;
        result.ptr_ = p;
        return result;
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    // Gives up the reference without releasing it.
    T* detach() { return std::exchange(ptr_, nullptr); }
    void reset() { ComPtr().swap(*this); }
    void swap(ComPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

    // For an out parameter (T**): releases what is held first.
    T** put()
    {
        reset();
        return &ptr_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    // QueryInterface for U; empty when the object does not offer it.
    template <typename U>
    ComPtr<U> as(REFIID iid) const
    {
        ComPtr<U> result;
        if (ptr_) {
            ptr_->QueryInterface(iid, result.put_void());
        }
        return result;
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.ptr_ == b.ptr_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.ptr_ == nullptr; }

private:
    void retain()
    {
        if (ptr_) {
            ptr_->AddRef();
        }
    }
    void release_held()
    {
        if (T* p = std::exchange(ptr_, nullptr)) {
            p->Release();
        }
    }

    T* ptr_ = nullptr;
};

}  // namespace mpegsplit
