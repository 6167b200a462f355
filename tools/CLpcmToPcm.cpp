#include "tools/CLpcmToPcm.h"

#include <algorithm>
#include <cstring>

bool CLpcmToPcm::Reset(WORD wBitsPerSample, WORD nChannels)
{
    if ((wBitsPerSample != 16 && wBitsPerSample != 20 && wBitsPerSample != 24) || nChannels < 1 || nChannels > 8)
        return false;
    m_wBits = wBitsPerSample;
    m_cbCarry = 0;
    if (m_wBits == 16) {
        m_cSamples = 1;
        m_cbChunkIn = m_cbChunkOut = 2;
        return true;
    }
    m_cSamples = nChannels == 1 ? 2 : 4;
    m_cbChunkIn = m_cSamples * 2 + (m_wBits == 24 ? m_cSamples : m_cSamples / 2);
    m_cbChunkOut = m_cSamples * 3;
    return true;
}

void CLpcmToPcm::ConvertChunk(const BYTE* in, BYTE* out) const
{
    if (m_wBits == 16) {
        out[0] = in[1];
        out[1] = in[0];
        return;
    }
    const BYTE* low = in + m_cSamples * 2;
    for (std::size_t i = 0; i < m_cSamples; ++i) {
        const BYTE hi = in[2 * i];
        const BYTE mid = in[2 * i + 1];
        BYTE lo;
        if (m_wBits == 24)
            lo = low[i];
        else
            lo = static_cast<BYTE>(i % 2 == 0 ? (low[i / 2] & 0xF0u) : static_cast<BYTE>(low[i / 2] << 4));
        out[3 * i] = lo;
        out[3 * i + 1] = mid;
        out[3 * i + 2] = hi;
    }
}

HRESULT CLpcmToPcm::Flush(CByteWriter& out)
{
    const std::size_t cb = m_cbOut;
    m_cbOut = 0;
    return cb > 0 ? out.Put(m_out.data(), cb) : S_OK;
}

HRESULT CLpcmToPcm::Convert(const BYTE* p, std::size_t cb, CByteWriter& out)
{
    // Completes the chunk the last payload left unfinished.
    if (m_cbCarry > 0) {
        const std::size_t take = std::min(cb, m_cbChunkIn - m_cbCarry);
        std::memcpy(m_carry.data() + m_cbCarry, p, take);
        m_cbCarry += take;
        p += take;
        cb -= take;
        if (m_cbCarry < m_cbChunkIn)
            return S_OK;
        if (m_cbOut + m_cbChunkOut > kOut) {
            const HRESULT hr = Flush(out);
            if (FAILED(hr))
                return hr;
        }
        ConvertChunk(m_carry.data(), m_out.data() + m_cbOut);
        m_cbOut += m_cbChunkOut;
        m_cbCarry = 0;
    }
    while (cb >= m_cbChunkIn) {
        if (m_cbOut + m_cbChunkOut > kOut) {
            const HRESULT hr = Flush(out);
            if (FAILED(hr))
                return hr;
        }
        // As many whole chunks as the buffer takes in one pass.
        const std::size_t chunks = std::min(cb / m_cbChunkIn, (kOut - m_cbOut) / m_cbChunkOut);
        BYTE* dst = m_out.data() + m_cbOut;
        for (std::size_t i = 0; i < chunks; ++i) {
            ConvertChunk(p, dst);
            p += m_cbChunkIn;
            dst += m_cbChunkOut;
        }
        cb -= chunks * m_cbChunkIn;
        m_cbOut += chunks * m_cbChunkOut;
    }
    std::memcpy(m_carry.data(), p, cb);
    m_cbCarry = cb;
    return S_OK;
}
