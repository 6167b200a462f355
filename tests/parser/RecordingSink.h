// Test doubles for the parser's callback and sinks: a callback that creates
// recording sinks and can be made to fail, and sinks that keep the media types
// offered and a copy of every delivery. The byte source is common/MemoryByteSource.h.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/MemoryByteSource.h"
#include "parser/StreamParser.h"
#include "baseclasses/MediaType.h"

struct RecordedDelivery {
    const BYTE* pData;  // where the parser pointed (into the caller's input)
    std::vector<BYTE> data;
    REFERENCE_TIME rtTime;
    BOOL bTimeValid;
};

class CRecordingSink final : public IStreamSink {
public:
    explicit CRecordingSink(std::wstring name) : m_name(std::move(name)) {}

    HRESULT Deliver(const BYTE* pData, LONG lLength, REFERENCE_TIME rtTime, BOOL bTimeValid) override
    {
        m_deliveries.push_back(
            {pData, std::vector<BYTE>(pData, pData + std::max<LONG>(lLength, 0)), rtTime, bTimeValid});
        return S_OK;
    }
    void AddMediaType(const AM_MEDIA_TYPE* pmt) override { m_types.emplace_back(*pmt); }
    void GetConnectedType(AM_MEDIA_TYPE* pmt) override
    {
        ++m_cConnectedTypeCalls;
        CopyMediaType(pmt, &m_connected);
    }

    // The payloads in delivery order, concatenated.
    std::vector<BYTE> Concatenated() const
    {
        std::vector<BYTE> all;
        for (const RecordedDelivery& d : m_deliveries)
            all.insert(all.end(), d.data.begin(), d.data.end());
        return all;
    }

    std::wstring m_name;
    std::vector<CMediaType> m_types;
    std::vector<RecordedDelivery> m_deliveries;
    CMediaType m_connected;  // what GetConnectedType reports; a null majortype is an unconnected pin
    int m_cConnectedTypeCalls = 0;
};

class CRecordingCallback final : public ISplitterCallback {
public:
    HRESULT CreateOutputPin(LPCWSTR pName, IStreamSink** ppSink) override
    {
        m_requests.emplace_back(pName);
        if (FAILED(m_hrCreatePin))
            return m_hrCreatePin;
        m_sinks.push_back(std::make_unique<CRecordingSink>(pName));
        *ppSink = m_sinks.back().get();
        return S_OK;
    }
    CBaseFilter* GetFilter() override { return nullptr; }

    // The index-th sink created with this name, or null.
    CRecordingSink* Sink(const std::wstring& name, std::size_t index = 0) const
    {
        for (const auto& sink : m_sinks)
            if (sink->m_name == name && index-- == 0)
                return sink.get();
        return nullptr;
    }
    std::vector<CRecordingSink*> Named(const std::wstring& name) const
    {
        std::vector<CRecordingSink*> found;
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

    HRESULT m_hrCreatePin = S_OK;          // a failure makes CreateOutputPin fail with it
    std::vector<std::wstring> m_requests;  // every name asked for, failed calls included
    std::vector<std::unique_ptr<CRecordingSink>> m_sinks;
};
