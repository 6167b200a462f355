// Test doubles for the parser's three small interfaces: a callback that creates
// recording sinks, the sinks themselves (media types offered, deliveries copied),
// and an in-memory byte source with an injectable read failure.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "parser/StreamParser.h"
#include "platform/MediaType.h"

struct Delivery {
    std::vector<BYTE> bytes;
    REFERENCE_TIME rtTime;
    BOOL bTimeValid;
};

class CRecordingSink : public IStreamSink {
public:
    explicit CRecordingSink(std::wstring name) : m_name(std::move(name)) {}

    HRESULT Deliver(const BYTE* pData, LONG lLength, REFERENCE_TIME rtTime, BOOL bTimeValid) override
    {
        m_deliveries.push_back({std::vector<BYTE>(pData, pData + std::max<LONG>(lLength, 0)), rtTime, bTimeValid});
        return S_OK;
    }
    void AddMediaType(const AM_MEDIA_TYPE* pmt) override { m_types.emplace_back(*pmt); }
    void GetConnectedType(AM_MEDIA_TYPE* pmt) override { CopyMediaType(pmt, &m_connectedType); }

    // Every delivered byte in delivery order.
    std::vector<BYTE> AllBytes() const
    {
        std::vector<BYTE> all;
        for (const Delivery& d : m_deliveries)
            all.insert(all.end(), d.bytes.begin(), d.bytes.end());
        return all;
    }

    std::wstring m_name;
    std::vector<CMediaType> m_types;
    std::vector<Delivery> m_deliveries;
    CMediaType m_connectedType;  // what GetConnectedType reports; unconnected by default
};

class CRecordingCallback : public ISplitterCallback {
public:
    HRESULT CreateOutputPin(LPCWSTR pName, IStreamSink** ppSink) override
    {
        m_requests.emplace_back(pName);
        if (FAILED(m_hrCreate))
            return m_hrCreate;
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

    HRESULT m_hrCreate = S_OK;             // a failure makes CreateOutputPin fail with it
    std::vector<std::wstring> m_requests;  // every name asked for, failed calls included
    std::vector<std::unique_ptr<CRecordingSink>> m_sinks;
};

// Reads from a copy of the data like the filter's source: S_OK advances, a short
// read copies what is left and returns S_FALSE without advancing.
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
        m_readSizes.push_back(lSize);
        if (static_cast<int>(m_readSizes.size()) == m_failingRead)
            return m_hrFailure;
        const std::size_t cbLeft = m_data.size() - m_position;
        const std::size_t cb = std::min<std::size_t>(cbLeft, static_cast<std::size_t>(std::max<LONG>(lSize, 0)));
        if (cb > 0)
            std::memcpy(pBuffer, m_data.data() + m_position, cb);
        if (cb < static_cast<std::size_t>(lSize))
            return S_FALSE;
        m_position += cb;
        return S_OK;
    }

    std::vector<BYTE> m_data;
    std::size_t m_position = 0;
    HRESULT m_hrLength = S_OK;      // GetLength's result
    int m_failingRead = 0;          // 1-based number of the read that fails, 0 for none
    HRESULT m_hrFailure = E_FAIL;   // that read's result
    std::vector<LONG> m_readSizes;  // every read asked for, in order
};
