// One elementary stream of a program stream as the payload router sees it: which
// packets it takes, how they are delivered and to which output pin.
#pragma once

#include "parser/StreamParser.h"

class CStreamRoute {
public:
    CStreamRoute(BYTE bStreamId, BYTE bSubStreamId, BOOL bMatchSubStream)
        : m_bStreamId(bStreamId), m_bSubStreamId(bSubStreamId), m_bMatchSubStream(bMatchSubStream)
    {
    }
    virtual ~CStreamRoute() = default;
    CStreamRoute(const CStreamRoute&) = delete;
    CStreamRoute& operator=(const CStreamRoute&) = delete;

    // True when this route takes a packet of its stream id. pPayload/cbPayload is
    // the packet's payload; with no payload byte only a route that takes every
    // packet of its id can match.
    bool Takes(const BYTE* pPayload, LONG cbPayload) const
    {
        if (!m_bMatchSubStream)
            return true;
        return cbPayload > 0 && pPayload[0] == m_bSubStreamId;
    }

    BYTE m_bStreamId;              // last byte of the PES start code, 0xBC to 0xFF
    BYTE m_bSubStreamId;           // first payload byte this route takes (private stream 1)
    BOOL m_bMatchSubStream;        // 0: every packet of the id; 1: only m_bSubStreamId
    BOOL m_bDeliverWholePacket = FALSE;
    LONG m_lPayloadSkip = 0;       // bytes dropped at the start of each payload
    // DTS: the stream's first payload is delivered from its first frame header,
    // so a stream met mid-frame (a file cut anywhere) starts with a whole frame.
    BOOL m_bStartAtDtsFrame = FALSE;
    IStreamSink* m_pSink = nullptr;  // the output pin's sink, not owned
    CStreamRoute* m_pNext = nullptr; // next route of the same stream id (older)
};
