// Reads of an open file descriptor for the host's sources, with the HRESULT
// that a failed system call maps to.
#pragma once

#include "winapi/WinTypes.h"

// The HRESULT of a failed system call: HRESULT_FROM_WIN32 of the Win32 error
// that matches errno (ERROR_FILE_NOT_FOUND for ENOENT, ...), E_FAIL for errors
// without a match.
HRESULT HResultFromErrno(int err);

// Reads up to cb bytes at llPosition with pread, retrying interrupted and short
// reads; *pcbRead is less than cb only at the end of the file.
HRESULT PreadFully(int fd, LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead);
