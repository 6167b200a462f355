// CRingQueue: a first-in first-out list in one block that grows and never
// shrinks. Once the block has held as many entries as the queue ever holds at
// once, pushing and popping allocate nothing: a queue that fills and drains in
// a steady state (an output queue, once per sample) costs no allocation, where
// a deque allocates a chunk and frees it again every few entries.
//
// Not thread-safe: its owner's lock guards it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

template <class T>
class CRingQueue {
public:
    bool empty() const { return m_count == 0; }
    std::size_t size() const { return m_count; }

    // These need a non-empty queue; i < size().
    const T& front() const { return m_items[Slot(0)]; }
    const T& back() const { return m_items[Slot(m_count - 1)]; }
    const T& operator[](std::size_t i) const { return m_items[Slot(i)]; }

    // Appends a copy; std::bad_alloc when the block must grow and cannot, with
    // the queue unchanged.
    void push_back(const T& item)
    {
        if (m_count == m_items.size())
            Grow();
        m_items[Slot(m_count)] = item;
        ++m_count;
    }

    void pop_front()
    {
        m_head = (m_head + 1) & (m_items.size() - 1);
        --m_count;
    }

    void clear()
    {
        m_head = 0;
        m_count = 0;
    }

    void swap(CRingQueue& other) noexcept
    {
        m_items.swap(other.m_items);
        std::swap(m_head, other.m_head);
        std::swap(m_count, other.m_count);
    }

private:
    static constexpr std::size_t kFirstCapacity = 64;

    // The block's size is 0 or a power of two, so that a mask wraps an index.
    std::size_t Slot(std::size_t i) const { return (m_head + i) & (m_items.size() - 1); }

    void Grow()
    {
        std::vector<T> bigger(m_items.empty() ? kFirstCapacity : 2 * m_items.size());
        for (std::size_t i = 0; i < m_count; ++i)
            bigger[i] = m_items[Slot(i)];
        m_items.swap(bigger);
        m_head = 0;
    }

    std::vector<T> m_items;
    std::size_t m_head = 0;   // slot of the first entry
    std::size_t m_count = 0;  // entries from m_head on, wrapping at the block's end
};
