// The names a host gives the events of a graph holding the splitter: the
// splitter's own codes by the splitter's words, the system's by their symbols.
#include <gtest/gtest.h>

#include "filter/SplitterEvents.h"
#include "host/CFilterGraph.h"

namespace {

TEST(GraphEventNameTest, SplitterEventsByTheirMeaning)
{
    EXPECT_STREQ(GraphEventName(EC_MPEGSPLIT_READ_FAILED), "read failed");
    EXPECT_STREQ(GraphEventName(EC_MPEGSPLIT_DELIVERY_FAILED), "delivery failed");
    EXPECT_STREQ(GraphEventName(EC_MPEGSPLIT_END_OF_SOURCE), "end of source reached");
    EXPECT_STREQ(SplitterEventName(0x204), "read failed");
    EXPECT_EQ(SplitterEventName(EC_COMPLETE), nullptr);
}

TEST(GraphEventNameTest, SystemEventsBySymbolUnknownOnesByNothing)
{
    EXPECT_STREQ(GraphEventName(EC_COMPLETE), "EC_COMPLETE");
    EXPECT_STREQ(GraphEventName(EC_USERABORT), "EC_USERABORT");
    EXPECT_EQ(GraphEventName(0x207), nullptr);
}

}  // namespace
