#include "api/CQueueSink.h"

CQueueSink::CQueueSink(CSampleTarget* pQueue, int stream, const CMediaType& type, bool bNeverBlocks, HRESULT* phr)
    : COneInputSink(L"CQueueSink", phr), m_pQueue(pQueue), m_stream(stream), m_type(type),
      m_bNeverBlocks(bNeverBlocks)
{
}

HRESULT CQueueSink::OnEndOfStream()
{
    // Posted before the end reaches the target, so that a caller who sees
    // every stream ended finds the graph's EC_COMPLETE (posted once the last
    // sink has posted its own) among the graph's events.
    PostCompleteOnce();
    m_pQueue->PushEnd(m_stream);
    return S_OK;
}
