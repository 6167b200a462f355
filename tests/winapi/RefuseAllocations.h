// A scope in which every allocation through operator new on this thread fails
// with std::bad_alloc, as it does when the process has no memory left. The test
// program that links RefuseAllocations.cpp replaces the global operator new.
#pragma once

class RefuseAllocations {
public:
    RefuseAllocations();
    ~RefuseAllocations();
    RefuseAllocations(const RefuseAllocations&) = delete;
    RefuseAllocations& operator=(const RefuseAllocations&) = delete;

private:
    bool m_bWasRefusing;
};
