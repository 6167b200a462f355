/*
 * Holds spilled bytes in a self-deleting temporary file on Windows. CreateSpillFile picks the
 * folder, makes the file, tries to mark it sparse and hands the open handle to a CWin32SpillFile.
 * WriteAt and ReadAt give each transfer its own offset through At, so neither relies on where the
 * last one stopped. Discard acts only if the sparse marking succeeded.
 */
#include "host/win32/CWin32SpillFile.h"

#include <winioctl.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

// A positioned transfer on a handle opened for synchronous I/O: the offset in
// the OVERLAPPED, the call waits until it is done.
OVERLAPPED At(LONGLONG llPosition)
{
    OVERLAPPED o{};
    // The 64-bit position goes in as two halves: 0x123456789 becomes Offset 0x23456789 and
    // OffsetHigh 1.
    o.Offset = static_cast<DWORD>(static_cast<ULONGLONG>(llPosition) & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(static_cast<ULONGLONG>(llPosition) >> 32);
    return o;
}

std::wstring Widen(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    // With a length of -1 the count includes the terminating null: "abc" gives 4, and the resize
    // below trims the string to 3.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

}  // namespace

CWin32SpillFile::~CWin32SpillFile() { CloseHandle(m_hFile); }

HRESULT CWin32SpillFile::WriteAt(LONGLONG llPosition, const BYTE* pBytes, std::size_t cb)
{
    while (cb > 0) {
        OVERLAPPED o = At(llPosition);
        // WriteFile counts in a DWORD, so a larger block goes out in pieces of at most 1 GiB.
        const DWORD cbAsk = static_cast<DWORD>(std::min<std::size_t>(cb, 1u << 30));
        DWORD cbDone = 0;
        if (!WriteFile(m_hFile, pBytes, cbAsk, &cbDone, &o))
            return HRESULT_FROM_WIN32(GetLastError());
        // Without this, a write that makes no progress would repeat for ever.
        if (cbDone == 0)
            return HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL);
        pBytes += cbDone;
        cb -= cbDone;
        llPosition += cbDone;
    }
    return S_OK;
}

HRESULT CWin32SpillFile::ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    LONG cbDone = 0;
    while (cbDone < cb) {
        OVERLAPPED o = At(llPosition + cbDone);
        DWORD cbGot = 0;
        if (!ReadFile(m_hFile, pBuffer + cbDone, static_cast<DWORD>(cb - cbDone), &cbGot, &o)) {
            const DWORD dwError = GetLastError();
            // With an offset in the OVERLAPPED, a synchronous read starting at or past the end
            // fails with this error. Like a read of 0 bytes, it yields a short count and S_OK.
            if (dwError == ERROR_HANDLE_EOF)
                break;
            return HRESULT_FROM_WIN32(dwError);
        }
        if (cbGot == 0)
            break;
        cbDone += static_cast<LONG>(cbGot);
    }
    *pcbRead = cbDone;
    return S_OK;
}

void CWin32SpillFile::Discard(LONGLONG llPosition, std::size_t cb)
{
    // On a file that is not sparse, the control code would write real zeros and free nothing.
    if (!m_bSparse)
        return;  // the space comes back when the file closes
    FILE_ZERO_DATA_INFORMATION zero{};
    zero.FileOffset.QuadPart = llPosition;
    // The end is exclusive: 65536 bytes at position 65536 give 131072.
    zero.BeyondFinalZero.QuadPart = llPosition + static_cast<LONGLONG>(cb);
    DWORD cbReturned = 0;
    (void)DeviceIoControl(m_hFile, FSCTL_SET_ZERO_DATA, &zero, sizeof(zero), nullptr, 0, &cbReturned, nullptr);
}

HRESULT CreateSpillFile(const std::string& folder, std::unique_ptr<ISpillFile>* ppFile)
{
    std::wstring where = Widen(folder);
    if (where.empty()) {
        WCHAR szTemp[MAX_PATH + 1];
        const DWORD cch = GetTempPathW(MAX_PATH + 1, szTemp);
        // A result above MAX_PATH is the size the buffer would have needed, and szTemp then holds
        // no path.
        if (cch == 0 || cch > MAX_PATH)
            return HRESULT_FROM_WIN32(cch == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
        where = szTemp;
    }
    // GetTempFileName makes the name and an empty file of it, which the handle
    // below opens again to delete on close.
    std::vector<WCHAR> name(MAX_PATH + 1);
    if (GetTempFileNameW(where.c_str(), L"msp", 0, name.data()) == 0)
        return HRESULT_FROM_WIN32(GetLastError());
    const HANDLE hFile = CreateFileW(name.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        // Taken before DeleteFileW can overwrite it. The empty file needs deleting by hand, as no
        // delete-on-close handle exists yet.
        const DWORD dwError = GetLastError();
        DeleteFileW(name.data());
        return HRESULT_FROM_WIN32(dwError);
    }
    DWORD cbReturned = 0;
    // A refusal is no error: the file still works, but holds its space until it closes.
    const bool bSparse =
        DeviceIoControl(hFile, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &cbReturned, nullptr) != FALSE;
    ppFile->reset(new (std::nothrow) CWin32SpillFile(hFile, bSparse));
    if (!*ppFile) {
        // No object owns the handle yet; closing it also removes the file.
        CloseHandle(hFile);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
