// What both fuzz targets share: a byte source over the input, sinks that read
// every delivered byte and check that it lies in the span being parsed, and a
// registry file of the fuzzer's own with small probe chunks, so that inputs of a
// few KiB already take the probe through many passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "parser/StreamParser.h"
#include "parser/StreamTiming.h"
#include "winapi/Guid.h"
#include "baseclasses/MediaType.h"
#include "winapi/Registry.h"

namespace fuzz {

// Reads the input as a source of exactly its size. A read that finds some bytes
// left succeeds, the part past the end reading as zeros; only a read that finds
// none fails (S_FALSE), so nothing waits on a source that still has bytes. Reads
// at positions (the probe's look further) read the input and stop at its end.
class InputByteSource final : public IByteSource, public IPositionedReader {
public:
    InputByteSource(const BYTE* pData, std::size_t cb, bool bLengthKnown)
        : m_pData(pData), m_cb(cb), m_bLengthKnown(bLengthKnown)
    {
    }

    HRESULT GetLength(LONGLONG* pTotal) override
    {
        *pTotal = static_cast<LONGLONG>(m_cb);
        return m_bLengthKnown ? S_OK : E_FAIL;
    }
    HRESULT Rewind(LONGLONG) override
    {
        m_position = 0;
        return S_OK;
    }
    HRESULT Read(BYTE* pBuffer, LONG lSize) override
    {
        if (lSize < 0)
            __builtin_trap();
        if (m_position >= m_cb)
            return S_FALSE;
        const std::size_t cbWanted = static_cast<std::size_t>(lSize);
        const std::size_t cbCopy = cbWanted < m_cb - m_position ? cbWanted : m_cb - m_position;
        std::memcpy(pBuffer, m_pData + m_position, cbCopy);
        std::memset(pBuffer + cbCopy, 0, cbWanted - cbCopy);
        m_position += cbWanted;
        return S_OK;
    }
    IPositionedReader* PositionedReader() override { return this; }
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override
    {
        if (llPosition < 0 || cb < 0)
            __builtin_trap();
        *pcbRead = 0;
        if (static_cast<std::size_t>(llPosition) >= m_cb)
            return S_OK;
        const std::size_t cbLeft = m_cb - static_cast<std::size_t>(llPosition);
        const std::size_t cbCopy = static_cast<std::size_t>(cb) < cbLeft ? static_cast<std::size_t>(cb) : cbLeft;
        std::memcpy(pBuffer, m_pData + llPosition, cbCopy);
        *pcbRead = static_cast<LONG>(cbCopy);
        return S_OK;
    }

private:
    const BYTE* m_pData;
    std::size_t m_cb;
    bool m_bLengthKnown;
    std::size_t m_position = 0;
};

// The span the parser is working on; every delivery must lie inside it.
struct ParseSpan {
    const BYTE* pBegin = nullptr;
    const BYTE* pEnd = nullptr;
};
inline ParseSpan g_span;

class CheckingSink final : public IStreamSink {
public:
    HRESULT Deliver(const BYTE* pData, LONG lLength, REFERENCE_TIME rtTime, BOOL bTimeValid) override
    {
        if (lLength < 0 || !pData || pData < g_span.pBegin || pData + lLength > g_span.pEnd)
            __builtin_trap();
        if (!bTimeValid && rtTime != 0)
            __builtin_trap();
        BYTE sum = 0;
        for (LONG i = 0; i < lLength; ++i)
            sum = static_cast<BYTE>(sum + pData[i]);
        m_sum = static_cast<BYTE>(m_sum ^ sum);
        return S_OK;
    }
    void AddMediaType(const AM_MEDIA_TYPE* pmt) override
    {
        CMediaType copy(*pmt);
        if (copy.cbFormat && !copy.pbFormat)
            __builtin_trap();
        for (ULONG i = 0; i < copy.cbFormat; ++i)
            m_sum = static_cast<BYTE>(m_sum ^ copy.pbFormat[i]);
    }
    void GetConnectedType(AM_MEDIA_TYPE* pmt) override
    {
        CMediaType connected;
        if (m_bPes)
            connected.SetType(&MEDIATYPE_MPEG2_PES);
        CopyMediaType(pmt, &connected);
    }

    bool m_bPes = false;
    volatile BYTE m_sum = 0;
};

class SinkCallback final : public ISplitterCallback {
public:
    HRESULT CreateOutputPin(LPCWSTR, IStreamSink** ppSink) override
    {
        m_sinks.push_back(std::make_unique<CheckingSink>());
        *ppSink = m_sinks.back().get();
        return S_OK;
    }
    CBaseFilter* GetFilter() override { return nullptr; }

    std::vector<std::unique_ptr<CheckingSink>> m_sinks;
};

// Probe chunks of 4 KiB (program stream) and 1 KiB (system stream).
inline void UseFuzzRegistry()
{
    static const std::string s_path = "/tmp/mpegsplit-fuzz-registry-" + std::to_string(getpid()) + ".reg";
    setenv("MPEGSPLIT_REGISTRY", s_path.c_str(), 1);
    HKEY hKey = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Morvane\\mrvMPEGSplitter", 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &hKey, nullptr) != ERROR_SUCCESS)
        return;
    const DWORD dwProgram = 4;
    const DWORD dwSystem = 1;
    RegSetValueExA(hKey, "InitParseData_2", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwProgram), sizeof(DWORD));
    RegSetValueExA(hKey, "InitParseData_1", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwSystem), sizeof(DWORD));
    RegCloseKey(hKey);
    std::atexit([] {
        unlink(s_path.c_str());
        unlink((s_path + ".lock").c_str());
    });
}

// Input layout: one control byte, two bytes of split point, then the stream.
//   control bit 0: the probe may ask for the source length
//   control bit 1: odd-numbered pins are connected with MEDIATYPE_MPEG2_PES
//   control bit 2: even-numbered pins are connected with MEDIATYPE_MPEG2_PES
//   control bit 3: Restart between the two Parse calls
inline void RunParser(CStreamParser& parser, SinkCallback& callback, const std::uint8_t* pInput, std::size_t cbInput)
{
    if (cbInput < 3)
        return;
    const BYTE control = pInput[0];
    const std::size_t splitValue = std::size_t{pInput[1]} << 8 | pInput[2];
    const BYTE* pData = pInput + 3;
    const std::size_t cb = cbInput - 3;

    InputByteSource source(pData, cb, control & 1);
    parser.Probe(&source);
    for (std::size_t i = 0; i < callback.m_sinks.size(); ++i)
        callback.m_sinks[i]->m_bPes = (control & (i % 2 ? 2 : 4)) != 0;
    parser.UpdateDeliveryModes();

    // The stream in exactly-sized copies, so that any read past a span is caught.
    const std::size_t split = cb ? splitValue % (cb + 1) : 0;
    std::vector<BYTE> first(pData, pData + split);
    g_span = {first.data(), first.data() + first.size()};
    LONG lConsumed = 0;
    parser.Parse(first.data(), static_cast<LONG>(first.size()), &lConsumed);
    if (lConsumed < 0 || static_cast<std::size_t>(lConsumed) > split)
        __builtin_trap();
    if (control & 8)
        parser.Restart(static_cast<LONGLONG>(split));

    // The unconsumed tail followed by the rest, as the filter's allocator lays it out.
    std::vector<BYTE> second(pData + lConsumed, pData + cb);
    g_span = {second.data(), second.data() + second.size()};
    LONG lConsumed2 = 0;
    parser.Parse(second.data(), static_cast<LONG>(second.size()), &lConsumed2);
    if (lConsumed2 < 0 || static_cast<std::size_t>(lConsumed2) > second.size())
        __builtin_trap();

    std::vector<BYTE> tail(second.begin() + lConsumed2, second.end());
    g_span = {tail.data(), tail.data() + tail.size()};
    LONG lConsumed3 = 0;
    parser.ParseAtEnd(tail.data(), static_cast<LONG>(tail.size()), &lConsumed3);
    if (lConsumed3 < 0 || static_cast<std::size_t>(lConsumed3) > tail.size())
        __builtin_trap();
    parser.UpdateDeliveryModes();
}

}  // namespace fuzz
