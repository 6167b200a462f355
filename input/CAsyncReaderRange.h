// CAsyncReaderRange: positioned reads through an upstream IAsyncReader, for
// measuring the stream's byte rate at connection when the upstream filter
// reports none. Every read is cut to the length the reader reports available,
// so SyncRead never comes back short (its S_FALSE does not say how much it read).
#pragma once

#include "parser/StreamTiming.h"
#include "winapi/Interfaces.h"

class CAsyncReaderRange final : public IPositionedReader {
public:
    // Not counted: the caller keeps the reader alive while this object is used.
    explicit CAsyncReaderRange(IAsyncReader* pReader) : m_pReader(pReader) {}

    // The bytes available now; a failure of the reader's Length.
    HRESULT Available(LONGLONG* pllAvailable);

    // IPositionedReader
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override;

private:
    IAsyncReader* m_pReader;
    LONGLONG m_llAvailable = -1;  // from the last Available; -1 before it
};
