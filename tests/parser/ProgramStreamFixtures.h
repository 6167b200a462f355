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
#include "platform/Guid.h"
#include "platform/MediaType.h"
#include "platform/Registry.h"
#include "tests/parser/PesBuilder.h"
#include "tests/parser/RecordingSink.h"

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
