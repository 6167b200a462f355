#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/SplitterRig.h"

using namespace testkit;

// A pass with nothing to read still ends the stream: without it a run started
// again after the end would wait forever.
TEST(PullReader, StartEqualToStopEndsTheStreamWithoutReading)
{
    CRig rig({.llSize = 50000}, {});
    ASSERT_EQ(rig.Connect(), S_OK);
    ASSERT_EQ(rig.Reader()->Reposition(1000 * UNITS, 1000 * UNITS), S_OK);
    ASSERT_EQ(rig.Pause(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("EndOfStream"));
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_TRUE(rig.Splitter()->Blocks().empty());
    EXPECT_EQ(rig.Log().Count("EndOfStream"), 1);
    EXPECT_EQ(rig.Log().Count("event 0x206"), 0);
}

struct AlignCase {
    LONG lAlign;
    LONGLONG llStart;
    LONGLONG llFirstByte;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const AlignCase& c, std::ostream* os) { *os << "align " << c.lAlign << ", start " << c.llStart; }

class PullReaderAlignment : public ::testing::TestWithParam<AlignCase> {};

TEST_P(PullReaderAlignment, PassStartsAlignedDownAndEndsAtSourceEnd)
{
    const AlignCase& c = GetParam();
    const LONGLONG size = 40000;
    CRig rig({.llSize = size, .lAlign = c.lAlign}, {});
    ASSERT_EQ(rig.Connect(), S_OK);
    ASSERT_EQ(rig.Reader()->Reposition(c.llStart * UNITS, size * UNITS), S_OK);
    ASSERT_EQ(rig.Pause(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("EndOfStream"));
    ASSERT_EQ(rig.Stop(), S_OK);

    const std::vector<BlockRecord> blocks = rig.Splitter()->Blocks();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.front().llPosition, c.llFirstByte);
    EXPECT_EQ(blocks.front().t1, 0);
    EXPECT_TRUE(blocks.front().bDiscontinuity);
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        EXPECT_FALSE(blocks[i].bDiscontinuity);
        EXPECT_EQ(blocks[i].t1, blocks[i - 1].t2);
    }
    EXPECT_EQ(blocks.back().t2, (size - c.llFirstByte) * UNITS);

    // The end of the source is announced, then the stream ends.
    EXPECT_EQ(rig.Log().Only({"event 0x206", "EndOfStream"}),
              (std::vector<std::string>{"event 0x206", "EndOfStream"}));
    CScriptedParser* parser = rig.Splitter()->ScriptedParser();
    EXPECT_TRUE(parser->Errors().empty()) << JoinErrors(parser->Errors());
    EXPECT_EQ(parser->RunStarts(), std::vector<LONGLONG>{c.llFirstByte});
    EXPECT_EQ(parser->BytesConsumed(), size - c.llFirstByte);
}

INSTANTIATE_TEST_SUITE_P(PullReader, PullReaderAlignment,
                         ::testing::Values(AlignCase{1, 1001, 1001}, AlignCase{512, 1000, 512},
                                           AlignCase{512, 1024, 1024}));

TEST(PullReader, GrowingSourceDeliversEveryAppendedByte)
{
    // Every read ends at the current end of the source, which then grows: each
    // block is short, and the next continues where it stopped.
    const LONGLONG finalSize = 100000;
    CRig rig({.llSize = 10000, .llGrowBy = 3001, .llGrowUntil = finalSize}, {.cbMaxTail = 2500});
    ASSERT_EQ(rig.Connect(), S_OK);
    ASSERT_EQ(rig.Pause(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("EndOfStream"));
    ASSERT_EQ(rig.Stop(), S_OK);

    CScriptedParser* parser = rig.Splitter()->ScriptedParser();
    EXPECT_TRUE(parser->Errors().empty()) << JoinErrors(parser->Errors());
    EXPECT_EQ(parser->RunStarts(), std::vector<LONGLONG>{0});
    EXPECT_EQ(parser->BytesConsumed(), finalSize);
    LONGLONG next = 0;
    for (const BlockRecord& b : rig.Splitter()->Blocks()) {
        EXPECT_EQ(b.llPosition, next);
        next += b.cb;
    }
    EXPECT_EQ(next, finalSize);
    EXPECT_GT(rig.Splitter()->Blocks().size(), 20u);
    EXPECT_EQ(rig.Log().Count("event 0x206"), 1);
}

TEST(PullReader, ReadFailurePostsReadFailedAndNoEndOfStream)
{
    CRig rig({.llSize = 100000, .iFailRead = 2}, {});
    ASSERT_EQ(rig.Connect(), S_OK);
    ASSERT_EQ(rig.Pause(), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("event 0x204"));
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_EQ(rig.Splitter()->Blocks().size(), 2u);
    EXPECT_EQ(rig.Log().Count("EndOfStream"), 0);
    EXPECT_EQ(rig.Log().Count("event 0x205"), 0);
    EXPECT_EQ(rig.Log().Count("event 0x206"), 0);
}

// A read that waits in the source must be cut short by the flush that comes
// with a reposition or a stop, and that cut is not a read failure.
TEST(PullReader, FlushWhileReaderBlockedInReadReturnsWithoutReadFailure)
{
    for (bool bStop : {false, true}) {
        SCOPED_TRACE(bStop ? "stop" : "reposition");
        const LONGLONG size = 30000;
        CRig rig({.llSize = size, .iBlockRead = 1}, {});
        ASSERT_EQ(rig.Connect(), S_OK);
        ASSERT_EQ(rig.Pause(), S_OK);
        ASSERT_TRUE(rig.Log().WaitFor("read blocked"));
        if (bStop) {
            ASSERT_EQ(rig.Stop(), S_OK);
            EXPECT_EQ(rig.Log().Count("EndOfStream"), 0);
        } else {
            ASSERT_EQ(rig.Reader()->Reposition(0, size * UNITS), S_OK);
            ASSERT_TRUE(rig.Log().WaitFor("EndOfStream"));
            ASSERT_EQ(rig.Stop(), S_OK);
            CScriptedParser* parser = rig.Splitter()->ScriptedParser();
            EXPECT_TRUE(parser->Errors().empty()) << JoinErrors(parser->Errors());
            EXPECT_EQ(parser->RunStarts(), (std::vector<LONGLONG>{0, 0}));
        }
        EXPECT_EQ(rig.Log().Count("event 0x204"), 0);
    }
}

// Seeks, reading switched off and on, stops and flaky reads in quick succession,
// with blocks held as downstream samples would hold them (so no flush resets the
// ring): buffers obtained and dropped unappended must never open a gap in the
// pending run. The parser checks every byte it is given against the source.
TEST(PullReader, SeekStormKeepsEveryParsedByteInPlace)
{
    const LONGLONG size = 400000;
    CRig rig({.llSize = size, .lAlign = 8, .dFailChance = 0.01}, {.cbMaxTail = 7000});
    ASSERT_EQ(rig.Connect(), S_OK);
    rig.Splitter()->HoldBlocks(3);
    ASSERT_EQ(rig.Pause(), S_OK);

    std::mt19937 rng(2024);
    CPullReader* reader = rig.Reader();
    for (int i = 0; i < 300; ++i) {
        const unsigned action = rng() % 10;
        if (action < 6) {
            const LONGLONG start = static_cast<LONGLONG>(rng() % static_cast<unsigned>(size));
            ASSERT_EQ(reader->Reposition(start * UNITS, size * UNITS), S_OK);
        } else if (action < 9) {
            reader->m_bPullEnabled = FALSE;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            reader->m_bPullEnabled = TRUE;
        } else {
            ASSERT_EQ(rig.Stop(), S_OK);
            ASSERT_EQ(rig.Pause(), S_OK);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    }

    // Reading still works to the end afterwards.
    rig.Source()->SetFailChance(0);
    const int eos = rig.Log().Count("EndOfStream");
    ASSERT_EQ(reader->Reposition(0, size * UNITS), S_OK);
    ASSERT_TRUE(rig.Log().WaitFor("EndOfStream", eos + 1));
    ASSERT_EQ(rig.Stop(), S_OK);
    rig.Splitter()->ReleaseHeldBlocks();

    CScriptedParser* parser = rig.Splitter()->ScriptedParser();
    EXPECT_TRUE(parser->Errors().empty()) << JoinErrors(parser->Errors());
    EXPECT_GE(parser->BytesChecked(), size);
}

// The byte rate costs a file source a look at its file per query: a pass asks
// for it once, and again only after a block whose end brought a new length, not
// after every block.
TEST(PullReader, ByteRateIsAskedOncePerPassAndPerNewLength)
{
    struct RateCase {
        const char* name;
        SourceConfig source;
        int cQueries;
    };
    const RateCase cases[] = {
        {"fixed length", {.llSize = 400000, .bProperties = true, .dByteRate = 1e6}, 1},
        // 10000 bytes, then 3000 more after each of the first 10 reads: the
        // length changes 10 times.
        {"growing source", {.llSize = 10000, .bProperties = true, .dByteRate = 1e6, .llGrowBy = 3000,
                            .llGrowUntil = 40000}, 11},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRig rig(c.source, {.cbMaxTail = 2500});
        ASSERT_EQ(rig.Connect(), S_OK);
        rig.Log().Clear();
        ASSERT_EQ(rig.Pause(), S_OK);
        ASSERT_TRUE(rig.Log().WaitFor("EndOfStream"));
        ASSERT_EQ(rig.Stop(), S_OK);
        EXPECT_EQ(rig.Log().Count("property Get returned"), c.cQueries);
    }
}
