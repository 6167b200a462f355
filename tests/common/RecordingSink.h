// Doubles for the parser's callback and sinks: a callback that creates
// recording sinks and can be made to fail, and sinks that keep the media types
// offered and a copy of every delivery. The byte source is MemoryByteSource.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "baseclasses/MediaType.h"
#include "parser/StreamParser.h"

namespace testkit {

struct RecordedDelivery {
    const BYTE* pData;  // where the parser pointed (into the caller's input)
    std::vector<BYTE> data;
    REFERENCE_TIME rtTime;
    BOOL bTimeValid;
};

class CRecordingSink : public IStreamSink {
public:
    explicit CRecordingSink(std::wstring name) : m_name(std::move(name)) {}
    virtual ~CRecordingSink() = default;

    HRESULT Deliver(const BYTE* pData, LONG lLength, REFERENCE_TIME rtTime, BOOL bTimeValid) override;
    void AddMediaType(const AM_MEDIA_TYPE* pmt) override { m_types.emplace_back(*pmt); }
    void GetConnectedType(AM_MEDIA_TYPE* pmt) override;

    // The payloads in delivery order, concatenated.
    std::vector<BYTE> Concatenated() const;

    std::wstring m_name;
    std::vector<CMediaType> m_types;
    std::vector<RecordedDelivery> m_deliveries;
    CMediaType m_connected;  // what GetConnectedType reports; a null majortype is an unconnected pin
    int m_cConnectedTypeCalls = 0;
};

class CRecordingCallback : public ISplitterCallback {
public:
    virtual ~CRecordingCallback() = default;

    HRESULT CreateOutputPin(LPCWSTR pName, IStreamSink** ppSink) override;
    CBaseFilter* GetFilter() override { return nullptr; }

    // The index-th sink created with this name, or null.
    CRecordingSink* Sink(const std::wstring& name, std::size_t index = 0) const;
    std::vector<CRecordingSink*> Named(const std::wstring& name) const;
    std::vector<std::wstring> Names() const;

    HRESULT m_hrCreatePin = S_OK;          // a failure makes CreateOutputPin fail with it
    std::vector<std::wstring> m_requests;  // every name asked for, failed calls included
    std::vector<std::unique_ptr<CRecordingSink>> m_sinks;

protected:
    // The sink CreateOutputPin hands out.
    virtual std::unique_ptr<CRecordingSink> NewSink(LPCWSTR pName);
};

}  // namespace testkit
