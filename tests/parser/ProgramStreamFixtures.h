// Test doubles around the program-stream parser: an in-memory byte source, sinks
// and a splitter callback that record what the parser hands them, a parser that
// counts its read retries instead of sleeping, and the filter's way of feeding
// blocks to Parse.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parser/CProgramStreamParser.h"
#include "platform/Guid.h"
#include "platform/MediaType.h"
#include "platform/Registry.h"
#include "common/ScopedRegistry.h"
#include "tests/parser/PesBuilder.h"

struct RecordedDelivery {
    const BYTE* pData;  // where the parser pointed (into the caller's input)
    Bytes data;
    REFERENCE_TIME rtTime;
    BOOL bTimeValid;
};

class RecordingStreamSink final : public IStreamSink {
public:
    explicit RecordingStreamSink(std::wstring name) : m_name(std::move(name)) {}

    HRESULT Deliver(const BYTE* pData, LONG lLength, REFERENCE_TIME rtTime, BOOL bTimeValid) override
    {
        m_deliveries.push_back({pData, Bytes(pData, pData + lLength), rtTime, bTimeValid});
        return S_OK;
    }
    void AddMediaType(const AM_MEDIA_TYPE* pmt) override { m_types.emplace_back(*pmt); }
    void GetConnectedType(AM_MEDIA_TYPE* pmt) override
    {
        ++m_cConnectedTypeCalls;
        CopyMediaType(pmt, &m_connected);
    }

    // The payloads in delivery order, concatenated.
    Bytes Concatenated() const
    {
        Bytes all;
        for (const RecordedDelivery& d : m_deliveries)
            AppendBytes(all, d.data);
        return all;
    }

    std::wstring m_name;
    std::vector<CMediaType> m_types;
    std::vector<RecordedDelivery> m_deliveries;
    CMediaType m_connected;  // null majortype: the pin is unconnected
    int m_cConnectedTypeCalls = 0;
};

class RecordingSplitterCallback final : public ISplitterCallback {
public:
    HRESULT CreateOutputPin(LPCWSTR pName, IStreamSink** ppSink) override
    {
        if (FAILED(m_hrCreatePin))
            return m_hrCreatePin;
        m_sinks.push_back(std::make_unique<RecordingStreamSink>(pName));
        *ppSink = m_sinks.back().get();
        return S_OK;
    }
    CBaseFilter* GetFilter() override { return nullptr; }

    std::vector<RecordingStreamSink*> Named(const std::wstring& name) const
    {
        std::vector<RecordingStreamSink*> found;
        for (const auto& sink : m_sinks)
            if (sink->m_name == name)
                found.push_back(sink.get());
        return found;
    }
    std::vector<std::wstring> Names() const
    {
        std::vector<std::wstring> names;
        for (const auto& sink : m_sinks)
            names.push_back(sink->m_name);
        return names;
    }

    std::vector<std::unique_ptr<RecordingStreamSink>> m_sinks;
    HRESULT m_hrCreatePin = S_OK;
};

// A source in memory with the read rules of the filter's byte source: a read that
// runs past the end is S_FALSE and does not move the position.
class MemoryByteSource final : public IByteSource {
public:
    explicit MemoryByteSource(Bytes data) : m_data(std::move(data)) {}

    HRESULT GetLength(LONGLONG* pTotal) override
    {
        *pTotal = static_cast<LONGLONG>(m_data.size());
        return S_OK;
    }
    HRESULT Rewind(LONGLONG) override
    {
        m_position = 0;
        return S_OK;
    }
    HRESULT Read(BYTE* pBuffer, LONG lSize) override
    {
        m_reads.push_back(lSize);
        if (lSize < 0)
            return E_INVALIDARG;
        if (m_position + static_cast<std::size_t>(lSize) > m_data.size()) {
            if (++m_cFailedReads == m_cGrowAfterFailedReads)
                AppendBytes(m_data, m_growth);
            return S_FALSE;
        }
        std::copy_n(m_data.begin() + static_cast<std::ptrdiff_t>(m_position), lSize, pBuffer);
        m_position += static_cast<std::size_t>(lSize);
        return S_OK;
    }

    Bytes m_data;
    std::size_t m_position = 0;
    std::vector<LONG> m_reads;  // every size asked for, failed reads included
    // A source still being written: m_growth is appended after that many failed reads.
    int m_cFailedReads = 0;
    int m_cGrowAfterFailedReads = 0;
    Bytes m_growth;
};

// Counts the waits before read retries instead of sleeping, and lets tests see the
// discovery state.
class TestProgramStreamParser : public CProgramStreamParser {
public:
    using CProgramStreamParser::CProgramStreamParser;
    using CProgramStreamParser::m_bAudioClassId;
    using CProgramStreamParser::m_bPrivate1ClassId;
    using CProgramStreamParser::m_bPrivate2ClassId;
    using CProgramStreamParser::m_bVideoClassId;

    const CStreamRoute* Routes(BYTE bStreamId) const { return m_apRoutes[bStreamId - FIRST_STREAM_ID]; }

    int m_cWaits = 0;

protected:
    void WaitBeforeReadRetry() override { ++m_cWaits; }
};

// Feeds a whole stream the way the filter does: blocks appended to the unconsumed
// tail, Parse on each, ParseAtEnd on what is left at the end.
inline void FeedLikeFilter(CStreamParser& parser, const Bytes& stream, std::size_t cbBlock = 16384)
{
    Bytes pending;
    for (std::size_t offset = 0; offset < stream.size(); offset += cbBlock) {
        const std::size_t cb = std::min(cbBlock, stream.size() - offset);
        pending.insert(pending.end(), stream.begin() + static_cast<std::ptrdiff_t>(offset),
                       stream.begin() + static_cast<std::ptrdiff_t>(offset + cb));
        LONG lConsumed = -1;
        ASSERT_EQ(S_OK, parser.Parse(pending.data(), static_cast<LONG>(pending.size()), &lConsumed));
        ASSERT_GE(lConsumed, 0);
        ASSERT_LE(static_cast<std::size_t>(lConsumed), pending.size());
        pending.erase(pending.begin(), pending.begin() + lConsumed);
    }
    LONG lConsumed = -1;
    ASSERT_EQ(S_OK, parser.ParseAtEnd(pending.data(), static_cast<LONG>(pending.size()), &lConsumed));
}

inline CMediaType PesConnectionType()
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_MPEG2_PES);
    return mt;
}
