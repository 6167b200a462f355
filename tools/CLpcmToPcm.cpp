/*
 * Turns big-endian LPCM payloads into little-endian PCM, chunk by chunk. Reset fixes the sample
 * layout and the chunk sizes in and out that Convert relies on. Convert first completes a chunk
 * carried over from the previous payload, then converts whole chunks straight into the writer's
 * claimed room, and finally keeps the leftover bytes in m_carry. Because of that carry, payloads
 * must arrive in stream order.
 */
#include "tools/CLpcmToPcm.h"

#include <algorithm>
#include <cstring>

bool CLpcmToPcm::Reset(WORD wBitsPerSample, WORD nChannels)
{
    // Checked before any member changes, so a refused layout leaves the earlier one and its carry
    // in place.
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
    // For example, 20-bit stereo takes 4 * 2 + 2 = 10 bytes in and gives 12 out.
    m_cbChunkIn = m_cSamples * 2 + (m_wBits == 24 ? m_cSamples : m_cSamples / 2);
    m_cbChunkOut = m_cSamples * 3;
    return true;
}

namespace {

// 16-bit: each big-endian sample swapped.
void Swap16(const BYTE* in, BYTE* out, std::size_t cSamples)
{
    for (std::size_t i = 0; i < cSamples; ++i) {
        out[2 * i] = in[2 * i + 1];
        out[2 * i + 1] = in[2 * i];
    }
}

// cChunks chunks of N samples of 20 or 24 bits (kBits), each N high words then
// the low bits, to 3-byte little-endian samples.
template <std::size_t N, int kBits>
void Unpack(const BYTE* in, BYTE* out, std::size_t cChunks)
{
    // Must equal the m_cbChunkIn that Reset computes, or input and carry drift apart.
    constexpr std::size_t cbIn = N * 2 + (kBits == 24 ? N : N / 2);
    for (std::size_t c = 0; c < cChunks; ++c, in += cbIn, out += N * 3) {
        const BYTE* low = in + N * 2;
        for (std::size_t i = 0; i < N; ++i) {
            BYTE lo;
            if constexpr (kBits == 24)
                lo = low[i];
            else
                lo = static_cast<BYTE>(i % 2 == 0 ? (low[i / 2] & 0xF0u) : (low[i / 2] << 4) & 0xF0u);
            out[3 * i] = lo;
            out[3 * i + 1] = in[2 * i + 1];
            out[3 * i + 2] = in[2 * i];
        }
    }
}

}  // namespace

void CLpcmToPcm::ConvertChunks(const BYTE* in, BYTE* out, std::size_t cChunks) const
{
    if (m_wBits == 16)
        Swap16(in, out, cChunks);
    else if (m_wBits == 24)
        m_cSamples == 2 ? Unpack<2, 24>(in, out, cChunks) : Unpack<4, 24>(in, out, cChunks);
    else
        m_cSamples == 2 ? Unpack<2, 20>(in, out, cChunks) : Unpack<4, 20>(in, out, cChunks);
}

HRESULT CLpcmToPcm::Convert(const BYTE* p, std::size_t cb, CByteWriter& out)
{
    BYTE* dst = nullptr;
    std::size_t cbRoom = 0;
    // Completes the chunk the last payload left unfinished.
    if (m_cbCarry > 0) {
        const std::size_t take = std::min(cb, m_cbChunkIn - m_cbCarry);
        std::memcpy(m_carry.data() + m_cbCarry, p, take);
        m_cbCarry += take;
        p += take;
        cb -= take;
        // Still short, so the payload is used up and nothing is written yet.
        if (m_cbCarry < m_cbChunkIn)
            return S_OK;
        HRESULT hr = out.Claim(m_cbChunkOut, &dst, &cbRoom);
        if (FAILED(hr))
            return hr;
        ConvertChunks(m_carry.data(), dst, 1);
        m_cbCarry = 0;
        hr = out.Commit(m_cbChunkOut);
        if (FAILED(hr))
            return hr;
    }
    // Claim must give room for at least one chunk, or the loop would not advance.
    while (cb >= m_cbChunkIn) {
        HRESULT hr = out.Claim(m_cbChunkOut, &dst, &cbRoom);
        if (FAILED(hr))
            return hr;
        // As many whole chunks as the room takes in one pass.
        const std::size_t chunks = std::min(cb / m_cbChunkIn, cbRoom / m_cbChunkOut);
        ConvertChunks(p, dst, chunks);
        p += chunks * m_cbChunkIn;
        cb -= chunks * m_cbChunkIn;
        hr = out.Commit(chunks * m_cbChunkOut);
        if (FAILED(hr))
            return hr;
    }
    // The carry is empty here and cb is below one chunk, so the rest fits m_carry.
    std::memcpy(m_carry.data(), p, cb);
    m_cbCarry = cb;
    return S_OK;
}
