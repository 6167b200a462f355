// CGenericList: an ordered list of object pointers walked with POSITION cursors,
// the platform's list of filters, pins and samples. The list never owns the
// objects: it stores the pointers it is given and hands them back.
#pragma once

#include <new>

#include "winapi/WinTypes.h"

// An opaque cursor into a list; null is the position before the head and after
// the tail. A position stays valid until its own node is removed.
struct tagPOSITION;
using POSITION = tagPOSITION*;

// Node cache size the platform's lists and queues name in their constructors.
constexpr INT DEFAULTCACHE = 10;

template <typename OBJECT>
class CGenericList {
public:
    // The name and cache size are accepted as the platform takes them; nodes are
    // allocated one by one.
    explicit CGenericList(LPCWSTR pName = nullptr, INT iItems = DEFAULTCACHE) : m_pName(pName)
    {
        static_cast<void>(iItems);
    }
    ~CGenericList() { RemoveAll(); }
    CGenericList(const CGenericList&) = delete;
    CGenericList& operator=(const CGenericList&) = delete;

    LONG GetCount() const { return m_count; }
    BOOL IsEmpty() const { return m_count == 0 ? TRUE : FALSE; }

    POSITION GetHeadPosition() const { return ToPosition(m_pHead); }
    POSITION GetTailPosition() const { return ToPosition(m_pTail); }

    // The object at rp, then rp moves to the next node (null after the tail). A
    // null rp gives null and stays null.
    OBJECT* GetNext(POSITION& rp) const
    {
        Node* p = FromPosition(rp);
        if (!p)
            return nullptr;
        rp = ToPosition(p->pNext);
        return p->pObject;
    }
    OBJECT* GetPrev(POSITION& rp) const
    {
        Node* p = FromPosition(rp);
        if (!p)
            return nullptr;
        rp = ToPosition(p->pPrev);
        return p->pObject;
    }
    OBJECT* Get(POSITION pos) const
    {
        Node* p = FromPosition(pos);
        return p ? p->pObject : nullptr;
    }
    OBJECT* GetHead() const { return m_pHead ? m_pHead->pObject : nullptr; }
    OBJECT* GetTail() const { return m_pTail ? m_pTail->pObject : nullptr; }

    // The object at a zero-based index counted from the head; null when the
    // index is negative or not below GetCount.
    OBJECT* GetByIndex(LONG index) const
    {
        if (index < 0 || index >= m_count)
            return nullptr;
        Node* p = m_pHead;
        for (LONG i = 0; i < index; ++i)
            p = p->pNext;
        return p->pObject;
    }

    // The position of the first node holding pObject, or null.
    POSITION Find(OBJECT* pObject) const
    {
        for (Node* p = m_pHead; p; p = p->pNext)
            if (p->pObject == pObject)
                return ToPosition(p);
        return nullptr;
    }

    // The new node's position, or null when no node could be allocated (the
    // list is then unchanged).
    POSITION AddTail(OBJECT* pObject)
    {
        Node* p = new (std::nothrow) Node{pObject, m_pTail, nullptr};
        if (!p)
            return nullptr;
        if (m_pTail)
            m_pTail->pNext = p;
        else
            m_pHead = p;
        m_pTail = p;
        ++m_count;
        return ToPosition(p);
    }
    POSITION AddHead(OBJECT* pObject)
    {
        Node* p = new (std::nothrow) Node{pObject, nullptr, m_pHead};
        if (!p)
            return nullptr;
        if (m_pHead)
            m_pHead->pPrev = p;
        else
            m_pTail = p;
        m_pHead = p;
        ++m_count;
        return ToPosition(p);
    }

    // The removed object, or null when the list is empty.
    OBJECT* RemoveHead() { return Remove(GetHeadPosition()); }
    OBJECT* RemoveTail() { return Remove(GetTailPosition()); }
    // Removes the node at pos (which must belong to this list) and returns its
    // object; a null pos gives null.
    OBJECT* Remove(POSITION pos)
    {
        Node* p = FromPosition(pos);
        if (!p)
            return nullptr;
        if (p->pPrev)
            p->pPrev->pNext = p->pNext;
        else
            m_pHead = p->pNext;
        if (p->pNext)
            p->pNext->pPrev = p->pPrev;
        else
            m_pTail = p->pPrev;
        --m_count;
        OBJECT* pObject = p->pObject;
        delete p;
        return pObject;
    }

    // Drops every node; the objects are left alone.
    void RemoveAll()
    {
        while (m_pHead) {
            Node* p = m_pHead;
            m_pHead = p->pNext;
            delete p;
        }
        m_pTail = nullptr;
        m_count = 0;
    }

protected:
    LPCWSTR m_pName;

private:
    struct Node {
        OBJECT* pObject;
        Node* pPrev;
        Node* pNext;
    };

    static POSITION ToPosition(Node* p) { return reinterpret_cast<POSITION>(p); }
    static Node* FromPosition(POSITION pos) { return reinterpret_cast<Node*>(pos); }

    Node* m_pHead = nullptr;
    Node* m_pTail = nullptr;
    LONG m_count = 0;
};
