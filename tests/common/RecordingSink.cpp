/*
 * Keeps what a parser hands out so that a test can look at it afterwards. The callback makes and
 * owns a sink for each pin request it grants, and a sink copies the bytes of every delivery.
 * Lookups walk the sinks in creation order.
 */
#include "common/RecordingSink.h"

#include <algorithm>

namespace testkit {

HRESULT CRecordingSink::Deliver(const BYTE* pData, LONG lLength, REFERENCE_TIME rtTime, BOOL bTimeValid)
{
    // The bytes are copied and the pointer is kept beside them; a negative length is recorded as
    // an empty delivery.
    m_deliveries.push_back({pData, std::vector<BYTE>(pData, pData + std::max<LONG>(lLength, 0)), rtTime, bTimeValid});
    return S_OK;
}

void CRecordingSink::GetConnectedType(AM_MEDIA_TYPE* pmt)
{
    ++m_cConnectedTypeCalls;
    CopyMediaType(pmt, &m_connected);
}

std::vector<BYTE> CRecordingSink::Concatenated() const
{
    std::vector<BYTE> all;
    for (const RecordedDelivery& d : m_deliveries)
        all.insert(all.end(), d.data.begin(), d.data.end());
    return all;
}

HRESULT CRecordingCallback::CreateOutputPin(LPCWSTR pName, IStreamSink** ppSink)
{
    m_requests.emplace_back(pName);
    // The request is already noted; on failure *ppSink stays untouched.
    if (FAILED(m_hrCreatePin))
        return m_hrCreatePin;
    m_sinks.push_back(NewSink(pName));
    *ppSink = m_sinks.back().get();
    return S_OK;
}

std::unique_ptr<CRecordingSink> CRecordingCallback::NewSink(LPCWSTR pName)
{
    return std::make_unique<CRecordingSink>(pName);
}

CRecordingSink* CRecordingCallback::Sink(const std::wstring& name, std::size_t index) const
{
    // The index counts down on name matches only: among A, B, A, index 1 of A is the third sink.
    for (const auto& sink : m_sinks)
        if (sink->m_name == name && index-- == 0)
            return sink.get();
    return nullptr;
}

std::vector<CRecordingSink*> CRecordingCallback::Named(const std::wstring& name) const
{
    std::vector<CRecordingSink*> found;
    for (const auto& sink : m_sinks)
        if (sink->m_name == name)
            found.push_back(sink.get());
    return found;
}

std::vector<std::wstring> CRecordingCallback::Names() const
{
    std::vector<std::wstring> names;
    for (const auto& sink : m_sinks)
        names.push_back(sink->m_name);
    return names;
}

}  // namespace testkit
