#include "host/win32/CHandleSpoolInput.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <new>

namespace {

// ReadFile takes a DWORD count.
constexpr std::size_t kMaxRead = 1u << 30;
// How often Cancel asks again while a read has not yet entered ReadFile's wait.
constexpr auto kCancelRetry = std::chrono::milliseconds(2);

}  // namespace

CHandleSpoolInput::CHandleSpoolInput(HANDLE hInput) : m_hInput(hInput), m_bPipe(GetFileType(hInput) == FILE_TYPE_PIPE)
{
}

HRESULT CHandleSpoolInput::OfHandle(HANDLE hInput, std::unique_ptr<ISpoolInput>* ppInput, bool* pbWriterWaits)
{
    if (!ppInput || !pbWriterWaits)
        return E_POINTER;
    if (!hInput || hInput == INVALID_HANDLE_VALUE)
        return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    HANDLE hOwn = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), hInput, GetCurrentProcess(), &hOwn, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return HRESULT_FROM_WIN32(GetLastError());
    *pbWriterWaits = GetFileType(hOwn) != FILE_TYPE_CHAR;
    ppInput->reset(new (std::nothrow) CHandleSpoolInput(hOwn));
    if (!*ppInput) {
        CloseHandle(hOwn);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CHandleSpoolInput::OpenName(LPCWSTR pszName, std::unique_ptr<ISpoolInput>* ppInput, bool* pbWriterWaits)
{
    if (!pszName || !ppInput || !pbWriterWaits)
        return E_POINTER;
    if (std::wcscmp(pszName, L"-") == 0)
        return OfHandle(GetStdHandle(STD_INPUT_HANDLE), ppInput, pbWriterWaits);
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 2 && h == INVALID_HANDLE_VALUE; ++attempt) {
        h = CreateFileW(pszName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            break;
        const DWORD dwError = GetLastError();
        // Every instance of the named pipe serves another client: wait for one.
        if (dwError != ERROR_PIPE_BUSY || attempt > 0 || !WaitNamedPipeW(pszName, NMPWAIT_USE_DEFAULT_WAIT))
            return HRESULT_FROM_WIN32(dwError);
    }
    *pbWriterWaits = GetFileType(h) != FILE_TYPE_CHAR;
    ppInput->reset(new (std::nothrow) CHandleSpoolInput(h));
    if (!*ppInput) {
        CloseHandle(h);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

CHandleSpoolInput::~CHandleSpoolInput()
{
    if (m_hInput && m_hInput != INVALID_HANDLE_VALUE)
        CloseHandle(m_hInput);
}

HRESULT CHandleSpoolInput::Read(BYTE* pBuffer, std::size_t cb, std::size_t* pcbRead)
{
    *pcbRead = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bCancelled)
                return kSpoolInputCancelled;
            if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &m_hReader, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS))
                return HRESULT_FROM_WIN32(GetLastError());
        }
        DWORD cbRead = 0;
        const BOOL bRead = ReadFile(m_hInput, pBuffer, static_cast<DWORD>(std::min(cb, kMaxRead)), &cbRead, nullptr);
        const DWORD dwError = bRead ? ERROR_SUCCESS : GetLastError();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            CloseHandle(m_hReader);
            m_hReader = nullptr;
            m_cvLeft.notify_all();
            if (m_bCancelled)
                return kSpoolInputCancelled;
        }
        switch (dwError) {
        case ERROR_SUCCESS:
            if (cbRead == 0 && m_bPipe && IsOpenPipe())
                continue;  // the writer wrote no bytes
            *pcbRead = cbRead;
            return S_OK;
        case ERROR_MORE_DATA:  // a message pipe's message longer than the buffer: the rest comes next
            *pcbRead = cbRead;
            return S_OK;
        case ERROR_BROKEN_PIPE:
        case ERROR_PIPE_NOT_CONNECTED:
        case ERROR_HANDLE_EOF:
            return S_OK;  // the writer closed the input
        case ERROR_OPERATION_ABORTED:
            return kSpoolInputCancelled;
        default:
            return HRESULT_FROM_WIN32(dwError);
        }
    }
}

bool CHandleSpoolInput::IsOpenPipe() const
{
    // A pipe of the system's answers for its writer; one it cannot look into (a
    // POSIX pipe that Wine hands a program as standard input, whose end is a
    // read of no bytes) counts as closed, as does one whose writer is gone.
    DWORD cbAvailable = 0;
    return PeekNamedPipe(m_hInput, nullptr, 0, nullptr, &cbAvailable, nullptr) != FALSE;
}

void CHandleSpoolInput::Cancel()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bCancelled = true;
    // A read between taking its thread's handle and entering ReadFile's wait
    // is not yet cancellable: asked again until it has left.
    while (m_hReader) {
        CancelSynchronousIo(m_hReader);
        m_cvLeft.wait_for(lock, kCancelRetry);
    }
}
