// A positioned reader over bytes in memory, counting what it was asked for.
#pragma once

#include <algorithm>
#include <cstring>

#include "parser/PesBuilder.h"
#include "parser/StreamTiming.h"

// Serves positioned reads from a byte vector and adds up the bytes it hands out, so a test can
// limit how much a search reads. The vector must outlive the reader.
class CMemoryRangeReader final : public IPositionedReader {
public:
    explicit CMemoryRangeReader(const Bytes& data) : m_data(data) {}
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override
    {
        const LONGLONG size = static_cast<LONGLONG>(m_data.size());
        // Cuts a read at the end: with 10 bytes, 4 asked at position 8 give 2.
        const LONG n = llPosition >= size ? 0 : static_cast<LONG>(std::min<LONGLONG>(cb, size - llPosition));
        if (n > 0)
            std::memcpy(pBuffer, m_data.data() + llPosition, static_cast<std::size_t>(n));
        *pcbRead = n;
        m_cbRead += n;
        return S_OK;
    }
    LONGLONG m_cbRead = 0;

private:
    const Bytes& m_data;
};
