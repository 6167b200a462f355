// Test doubles around the program-stream parser: the recording callback and sinks
// with the in-memory byte source, a parser that counts its read retries instead of
// sleeping, and the filter's way of feeding blocks to Parse.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ScopedRegistry.h"
#include "parser/CProgramStreamParser.h"
#include "winapi/Guid.h"
#include "baseclasses/MediaType.h"
#include "winapi/Registry.h"
#include "tests/common/FeedLikeFilter.h"
#include "tests/parser/PesBuilder.h"
#include "tests/common/MemoryByteSource.h"
#include "tests/common/RecordingSink.h"

using testkit::CRecordingCallback;
using testkit::CRecordingSink;
using testkit::FeedLikeFilter;
using testkit::RecordedDelivery;

// Counts the waits before read retries instead of sleeping, and lets tests see the
// discovery state.
class TestProgramStreamParser : public CProgramStreamParser {
public:
    using CProgramStreamParser::CProgramStreamParser;
    using CProgramStreamParser::m_bAudioClassId;
    using CProgramStreamParser::m_bExtendedStreams;
    using CProgramStreamParser::m_bPrivate1ClassId;
    using CProgramStreamParser::m_bPrivate2ClassId;
    using CProgramStreamParser::m_bVideoClassId;

    const CStreamRoute* Routes(BYTE bStreamId) const { return m_apRoutes[bStreamId - FIRST_STREAM_ID]; }

    int m_cWaits = 0;

protected:
    void WaitBeforeReadRetry() override { ++m_cWaits; }
};

inline CMediaType PesConnectionType()
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_MPEG2_PES);
    return mt;
}
