/*
 * Checks that CGenericList keeps its order and both link directions while nodes are added and
 * removed at the ends and in the middle. The list holds pointers to the caller's items, so the
 * test compares addresses within a local array, and Walk and WalkBack read the values from either
 * end.
 */
#include <gtest/gtest.h>

#include <vector>

#include "baseclasses/CGenericList.h"

namespace {

std::vector<int> Walk(const CGenericList<int>& list)
{
    std::vector<int> out;
    // GetNext returns the item at pos and moves pos on; it turns null after the tail.
    for (POSITION pos = list.GetHeadPosition(); pos;)
        out.push_back(*list.GetNext(pos));
    return out;
}

std::vector<int> WalkBack(const CGenericList<int>& list)
{
    std::vector<int> out;
    for (POSITION pos = list.GetTailPosition(); pos;)
        out.push_back(*list.GetPrev(pos));
    return out;
}

TEST(GenericList, KeepsInsertionOrderAndBothLinksThroughRemovals)
{
    int v[5] = {0, 1, 2, 3, 4};
    CGenericList<int> list(L"list");
    POSITION pos[5] = {};
    for (int i = 0; i < 5; ++i)
        pos[i] = list.AddTail(&v[i]);
    ASSERT_NE(pos[4], nullptr);
    EXPECT_EQ(list.GetCount(), 5);
    EXPECT_EQ(list.GetByIndex(3), &v[3]);
    EXPECT_EQ(list.GetByIndex(5), nullptr);
    EXPECT_EQ(list.GetByIndex(-1), nullptr);
    EXPECT_EQ(list.Find(&v[2]), pos[2]);

    EXPECT_EQ(list.Remove(pos[2]), &v[2]);  // middle
    EXPECT_EQ(list.RemoveHead(), &v[0]);
    EXPECT_EQ(list.RemoveTail(), &v[4]);
    // Of 0 to 4, removing 2, 0 and 4 leaves 1 and 3, relinked across the gap.
    EXPECT_EQ(Walk(list), (std::vector<int>{1, 3}));
    EXPECT_EQ(WalkBack(list), (std::vector<int>{3, 1}));
    EXPECT_EQ(list.Get(pos[3]), &v[3]);  // positions of other nodes stay valid

    list.AddHead(&v[0]);
    EXPECT_EQ(Walk(list), (std::vector<int>{0, 1, 3}));
    list.RemoveAll();
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.RemoveHead(), nullptr);
    EXPECT_EQ(list.GetHeadPosition(), nullptr);
    // A named variable, because GetNext updates the position passed to it.
    POSITION none = nullptr;
    EXPECT_EQ(list.GetNext(none), nullptr);
}

}  // namespace
