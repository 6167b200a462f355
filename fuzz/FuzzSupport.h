// What the fuzz targets share, on the test doubles of tests/common: a byte
// source over the input, sinks that record every delivered byte and check that
// it lies in the span being parsed, and a registry file of the fuzzer's own with
// small probe chunks, so that inputs of a few KiB already take the probe through
// many passes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "baseclasses/MediaType.h"
#include "common/MemoryByteSource.h"
#include "common/RecordingSink.h"
#include "parser/StreamParser.h"
#include "parser/StreamTiming.h"
#include "winapi/Guid.h"
#include "winapi/Registry.h"

namespace fuzz {

// Reads the input as a source of exactly its size. A read that finds some bytes
// left succeeds, the part past the end reading as zeros; only a read that finds
// none fails (S_FALSE), so nothing waits on a source that still has bytes. Reads
// at positions (the probe's look further) read the input and stop at its end.
// A negative size or position aborts.
class InputByteSource final : public CMemoryByteSource {
public:
    InputByteSource(const BYTE* pData, std::size_t cb, bool bLengthKnown)
        : CMemoryByteSource(std::vector<BYTE>(pData, pData + cb))
    {
        m_hrLength = bLengthKnown ? S_OK : E_FAIL;
        m_bZeroFillShortReads = true;
        m_bTrapOnMisuse = true;
    }
};

// Reads the input at positions, as a file of exactly its size: the timing
// walk's, the survey's and the seek locator's reads. A negative position or
// size, or a null buffer, aborts.
class InputReader final : public IPositionedReader {
public:
    InputReader(const BYTE* p, std::size_t cb) : m_p(p), m_cb(static_cast<LONGLONG>(cb)) {}
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override
    {
        if (llPosition < 0 || cb < 0 || !pBuffer || !pcbRead)
            __builtin_trap();
        const LONGLONG n = std::clamp<LONGLONG>(m_cb - llPosition, 0, cb);
        if (n > 0)
            std::memcpy(pBuffer, m_p + llPosition, static_cast<std::size_t>(n));
        *pcbRead = static_cast<LONG>(n);
        return S_OK;
    }

private:
    const BYTE* m_p;
    LONGLONG m_cb;
};

// The span the parser is working on; every delivery must lie inside it.
struct ParseSpan {
    const BYTE* pBegin = nullptr;
    const BYTE* pEnd = nullptr;
};
inline ParseSpan g_span;

// A recording sink that traps on a delivery outside the span being parsed, an
// untimed delivery with a time, and a format block without its bytes.
class CheckingSink final : public testkit::CRecordingSink {
public:
    CheckingSink() : CRecordingSink(L"") {}

    HRESULT Deliver(const BYTE* pData, LONG lLength, REFERENCE_TIME rtTime, BOOL bTimeValid) override
    {
        if (lLength < 0 || !pData || pData < g_span.pBegin || pData + lLength > g_span.pEnd)
            __builtin_trap();
        if (!bTimeValid && rtTime != 0)
            __builtin_trap();
        return CRecordingSink::Deliver(pData, lLength, rtTime, bTimeValid);
    }
    void AddMediaType(const AM_MEDIA_TYPE* pmt) override
    {
        if (pmt->cbFormat && !pmt->pbFormat)
            __builtin_trap();
        CRecordingSink::AddMediaType(pmt);
    }
    void GetConnectedType(AM_MEDIA_TYPE* pmt) override
    {
        m_connected = CMediaType();
        if (m_bPes)
            m_connected.SetType(&MEDIATYPE_MPEG2_PES);
        CRecordingSink::GetConnectedType(pmt);
    }

    bool m_bPes = false;
};

// Creates a CheckingSink for every pin.
class SinkCallback final : public testkit::CRecordingCallback {
public:
    CheckingSink& SinkAt(std::size_t i) { return static_cast<CheckingSink&>(*m_sinks.at(i)); }

protected:
    std::unique_ptr<testkit::CRecordingSink> NewSink(LPCWSTR) override { return std::make_unique<CheckingSink>(); }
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
        callback.SinkAt(i).m_bPes = (control & (i % 2 ? 2 : 4)) != 0;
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
