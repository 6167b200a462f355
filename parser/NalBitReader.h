// Bit reader over the payload of one H.264 / HEVC NAL unit: it drops the
// emulation prevention bytes (00 00 03 -> 00 00) as it goes and never reads past
// the unit; a read past its end gives zero bits and marks the reader as failed.
#pragma once

#include "winapi/WinTypes.h"

class CNalBitReader {
public:
    CNalBitReader(const BYTE* p, DWORD cb) : m_p(p), m_cb(cb) {}

    DWORD ReadBits(int nBits)
    {
        DWORD v = 0;
        for (int i = 0; i < nBits; ++i)
            v = v << 1 | ReadBit();
        return v;
    }
    DWORD ReadBit()
    {
        if (m_bitsLeft == 0 && !LoadByte())
            return 0;
        --m_bitsLeft;
        return (m_current >> m_bitsLeft) & 1u;
    }
    void SkipBits(DWORD nBits)
    {
        for (DWORD i = 0; i < nBits && !m_bFailed; ++i)
            ReadBit();
    }
    // ue(v): at most 31 leading zero bits, else the reader fails.
    DWORD ReadUe()
    {
        int nZeros = 0;
        while (ReadBit() == 0) {
            if (m_bFailed || ++nZeros > 31) {
                m_bFailed = true;
                return 0;
            }
        }
        return ((DWORD{1} << nZeros) - 1) + ReadBits(nZeros);
    }
    LONG ReadSe()
    {
        const DWORD k = ReadUe();
        return (k & 1) ? static_cast<LONG>((k + 1) / 2) : -static_cast<LONG>(k / 2);
    }
    bool Failed() const { return m_bFailed; }

private:
    bool LoadByte()
    {
        if (m_pos < m_cb && m_zeros >= 2 && m_p[m_pos] == 0x03) {
            ++m_pos;  // emulation_prevention_three_byte
            m_zeros = 0;
        }
        if (m_pos >= m_cb) {
            m_bFailed = true;
            return false;
        }
        m_current = m_p[m_pos++];
        m_zeros = m_current == 0 ? m_zeros + 1 : 0;
        m_bitsLeft = 8;
        return true;
    }

    const BYTE* m_p;
    DWORD m_cb;
    DWORD m_pos = 0;
    DWORD m_zeros = 0;  // zero bytes just read, for the emulation prevention rule
    BYTE m_current = 0;
    int m_bitsLeft = 0;
    bool m_bFailed = false;
};
