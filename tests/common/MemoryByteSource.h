// A byte source in memory with the read rules of the filter's own: S_OK advances
// the position, a read that runs past the end copies what is left and answers
// S_FALSE without moving. A read can be made to fail, and the source can grow as
// one still being written does. Reads at positions see the bytes held at the time
// of each read. CMemoryRangeReader reads at positions in bytes the caller keeps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "parser/StreamParser.h"
#include "parser/StreamTiming.h"

// What a positioned read at llPosition finds in data: up to cb bytes, fewer at
// the end (none past it).
inline HRESULT ReadRange(const std::vector<BYTE>& data, LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    if (llPosition < 0 || cb < 0)
        return E_INVALIDARG;
    if (static_cast<std::size_t>(llPosition) >= data.size())
        return S_OK;
    const std::size_t cbLeft = data.size() - static_cast<std::size_t>(llPosition);
    const std::size_t cbRead = std::min(static_cast<std::size_t>(cb), cbLeft);
    if (cbRead > 0)
        std::memcpy(pBuffer, data.data() + llPosition, cbRead);
    *pcbRead = static_cast<LONG>(cbRead);
    return S_OK;
}

class CMemoryByteSource : public IByteSource {
public:
    explicit CMemoryByteSource(std::vector<BYTE> data) : m_data(std::move(data)) {}

    HRESULT GetLength(LONGLONG* pTotal) override
    {
        *pTotal = static_cast<LONGLONG>(m_data.size());
        return m_hrLength;
    }
    HRESULT Rewind(LONGLONG) override
    {
        m_position = 0;
        return S_OK;
    }
    HRESULT Read(BYTE* pBuffer, LONG lSize) override
    {
        m_reads.push_back(lSize);
        const int iRead = static_cast<int>(m_reads.size());
        if (m_iFailingRead > 0 && iRead >= m_iFailingRead && iRead < m_iFailingRead + m_cFailingReads)
            return m_hrFailure;
        if (lSize < 0) {
            if (m_bTrapOnMisuse)
                std::abort();
            return E_INVALIDARG;
        }
        const std::size_t cb = static_cast<std::size_t>(lSize);
        const std::size_t cbLeft = m_data.size() - std::min(m_position, m_data.size());
        if (m_bZeroFillShortReads && cbLeft == 0)
            return S_FALSE;
        if (m_bZeroFillShortReads && cb > cbLeft) {
            std::memcpy(pBuffer, m_data.data() + m_position, cbLeft);
            std::memset(pBuffer + cbLeft, 0, cb - cbLeft);
            m_position += cb;
            return S_OK;
        }
        if (cb > cbLeft) {
            if (cbLeft > 0)
                std::memcpy(pBuffer, m_data.data() + m_position, cbLeft);
            if (++m_cShortReads == m_cGrowAfterShortReads)
                m_data.insert(m_data.end(), m_growth.begin(), m_growth.end());
            return S_FALSE;
        }
        if (cb > 0)
            std::memcpy(pBuffer, m_data.data() + m_position, cb);
        m_position += cb;
        return S_OK;
    }

    BOOL IsComplete() override { return m_bComplete; }
    IPositionedReader* PositionedReader() override { return m_bPositioned ? &m_positioned : nullptr; }

    std::vector<BYTE> m_data;
    std::size_t m_position = 0;
    BOOL m_bComplete = FALSE;      // what IsComplete says (a file that is not followed)
    std::vector<LONG> m_reads;     // every size asked for, failed reads included
    HRESULT m_hrLength = S_OK;     // GetLength's result
    int m_iFailingRead = 0;        // 1-based number of the read that fails, 0 for none
    int m_cFailingReads = 1;       // how many reads fail from there on
    HRESULT m_hrFailure = E_FAIL;  // that read's result
    // A source still being written: m_growth is appended after that many short reads.
    int m_cShortReads = 0;
    int m_cGrowAfterShortReads = 0;
    std::vector<BYTE> m_growth;
    BOOL m_bPositioned = TRUE;     // whether the source reads at positions
    LONGLONG m_cbReadAt = 0;       // bytes read at positions
    HRESULT m_hrReadAt = S_OK;     // a failure here fails every read at positions
    // A read that finds some bytes left succeeds, the part past the end reading
    // as zeros; only one that finds none answers S_FALSE.
    bool m_bZeroFillShortReads = false;
    bool m_bTrapOnMisuse = false;  // a negative size or position aborts (a fuzz target's finding)

private:
    class CPositioned final : public IPositionedReader {
    public:
        explicit CPositioned(CMemoryByteSource* pOwner) : m_pOwner(pOwner) {}
        HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override
        {
            *pcbRead = 0;
            if (FAILED(m_pOwner->m_hrReadAt))
                return m_pOwner->m_hrReadAt;
            const HRESULT hr = ReadRange(m_pOwner->m_data, llPosition, cb, pBuffer, pcbRead);
            if (hr == E_INVALIDARG && m_pOwner->m_bTrapOnMisuse)
                std::abort();
            m_pOwner->m_cbReadAt += *pcbRead;
            return hr;
        }

    private:
        CMemoryByteSource* m_pOwner;
    };
    CPositioned m_positioned{this};
};

// A positioned reader over bytes in memory: the caller's (given as an lvalue or
// a pointer, kept by the caller) or its own (given as an rvalue). It counts the
// calls, the bytes asked for and the bytes read, and can answer every read with
// a failure after copying.
class CMemoryRangeReader final : public IPositionedReader {
public:
    explicit CMemoryRangeReader(const std::vector<BYTE>& data) : m_pData(&data) {}
    explicit CMemoryRangeReader(const std::vector<BYTE>* pData) : m_pData(pData) {}
    explicit CMemoryRangeReader(std::vector<BYTE>&& data) : m_owned(std::move(data)), m_pData(&m_owned) {}
    CMemoryRangeReader(const CMemoryRangeReader&) = delete;
    CMemoryRangeReader& operator=(const CMemoryRangeReader&) = delete;

    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override
    {
        ++m_cReads;
        m_cbAsked += cb;
        const HRESULT hr = ReadRange(*m_pData, llPosition, cb, pBuffer, pcbRead);
        m_cbRead += *pcbRead;
        return FAILED(hr) ? hr : m_hr;
    }
    LONGLONG Size() const { return static_cast<LONGLONG>(m_pData->size()); }
    const std::vector<BYTE>& Data() const { return *m_pData; }

    HRESULT m_hr = S_OK;  // what every read answers (after copying)
    int m_cReads = 0;
    LONGLONG m_cbAsked = 0;
    LONGLONG m_cbRead = 0;

private:
    std::vector<BYTE> m_owned;
    const std::vector<BYTE>* m_pData;
};
