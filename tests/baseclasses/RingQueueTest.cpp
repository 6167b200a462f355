#include <gtest/gtest.h>

#include <deque>

#include "baseclasses/CRingQueue.h"

namespace {

// Mirrors every step on a deque: the ring must hand entries back in the order
// they came, across wraps of its block and growths that happen while wrapped.
TEST(RingQueue, GrowingWhileWrappedKeepsTheOrder)
{
    CRingQueue<int> ring;
    std::deque<int> model;
    int next = 0;
    // Pushes outrun pops in rounds whose sizes straddle the block's capacity,
    // so the head sits mid-block whenever the block doubles.
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 3 + round * 5; ++i) {
            ring.push_back(next);
            model.push_back(next++);
        }
        for (int i = 0; i < 2 + round * 4; ++i) {
            ASSERT_EQ(ring.front(), model.front());
            ring.pop_front();
            model.pop_front();
        }
        ASSERT_EQ(ring.size(), model.size());
        ASSERT_EQ(ring.back(), model.back());
        for (std::size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(ring[i], model[i]) << "round " << round << ", entry " << i;
    }
    while (!model.empty()) {
        ASSERT_EQ(ring.front(), model.front());
        ring.pop_front();
        model.pop_front();
    }
    EXPECT_TRUE(ring.empty());
}

TEST(RingQueue, SwapHandsOverEntriesAndLeavesAnEmptyQueueUsable)
{
    CRingQueue<int> ring;
    for (int i = 0; i < 100; ++i)
        ring.push_back(i);
    for (int i = 0; i < 90; ++i)
        ring.pop_front();
    CRingQueue<int> taken;
    taken.swap(ring);
    EXPECT_TRUE(ring.empty());
    ASSERT_EQ(taken.size(), 10u);
    EXPECT_EQ(taken.front(), 90);
    EXPECT_EQ(taken.back(), 99);
    ring.push_back(7);
    EXPECT_EQ(ring.front(), 7);
    taken.clear();
    EXPECT_TRUE(taken.empty());
}

}  // namespace
