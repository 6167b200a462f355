// CFdSpoolInput: a spool's input read from a descriptor (a pipe, a FIFO, a
// character device, a socket). A read waits in poll on the descriptor and on
// an eventfd that Cancel signals, so that a writer that never writes again
// does not hold the spool open.
#pragma once

#include <atomic>

#include "host/ISpoolInput.h"

class CFdSpoolInput final : public ISpoolInput {
public:
    // Takes fd; the destructor closes it. Makes the eventfd Cancel signals; a
    // failure to make it is what every Read returns.
    explicit CFdSpoolInput(int fd);
    ~CFdSpoolInput() override;
    CFdSpoolInput(const CFdSpoolInput&) = delete;
    CFdSpoolInput& operator=(const CFdSpoolInput&) = delete;

    HRESULT Read(BYTE* pBuffer, std::size_t cb, std::size_t* pcbRead) override;
    void Cancel() override;

private:
    int m_fd;
    int m_wakeFd = -1;
    HRESULT m_hrWake = S_OK;
    std::atomic<bool> m_bCancelled{false};
};
