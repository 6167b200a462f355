// What the file source loads: a file opened for reading at positions and the
// first bytes of a stream, from which the output pin's type comes.
#pragma once

#include <cstddef>
#include <vector>

#include "baseclasses/MediaType.h"
#include "host/InputIdentification.h"
#include "host/SourceStreamType.h"
#include "parser/StreamTiming.h"
#include "winapi/WinTypes.h"

// Bytes read from the start of a stream to identify it and find its first pack header.
constexpr std::size_t kSourceHeadBytes = 65536;

// Opens the file read-only and reads its first kSourceHeadBytes (fewer when it
// is shorter) into *pHead. Failures: HRESULT_FROM_WIN32 of the open or read
// error (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...), ERROR_ACCESS_DENIED
// for a directory, E_INVALIDARG for a file that cannot be read at positions (a
// pipe); *pfd is then left as it was and nothing stays open.
HRESULT OpenSourceFile(const char* pszPath, int* pfd, std::vector<BYTE>* pHead);
// The first kSourceHeadBytes of llSize bytes read at positions (fewer when
// there are fewer) into *pHead; the reader's failure.
HRESULT ReadSourceHead(IPositionedReader* pReader, LONGLONG llSize, std::vector<BYTE>* pHead);
