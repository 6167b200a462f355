/*
 * Checks the smart pointer's reference counting on stack objects whose Release only lowers a
 * counter, so the count can still be read after the last holder is gone.
 */
#include "host/ComPtr.h"

#include <gtest/gtest.h>

namespace {

// A counted object that records its count, so a leak or a double release shows.
struct Counted : IUnknown {
    int count = 1;
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++count; }
    ULONG Release() override { return --count; }
};

TEST(ComPtr, CopiesCountMovesDoNotAndEveryHolderReleases)
{
    Counted object;
    {
        // Takes over the reference the object starts with, so the count stays at 1.
        auto adopted = mpegsplit::ComPtr<Counted>::Adopt(&object);
        EXPECT_EQ(object.count, 1);
        mpegsplit::ComPtr<Counted> copy = adopted;
        EXPECT_EQ(object.count, 2);
        mpegsplit::ComPtr<Counted> moved = std::move(copy);
        EXPECT_EQ(object.count, 2);
        EXPECT_FALSE(copy);
        moved = adopted;  // the same object: the count stays
        EXPECT_EQ(object.count, 2);
        auto queried = adopted.as<IUnknown>(IID_IUnknown);
        EXPECT_EQ(object.count, 3);
    }
    // Three holders released, 3 to 0; the moved-from copy was empty and released nothing.
    EXPECT_EQ(object.count, 0);
}

TEST(ComPtr, PutReleasesWhatWasHeldAndDetachKeepsTheReference)
{
    Counted first;
    Counted second;
    auto held = mpegsplit::ComPtr<Counted>::Adopt(&first);
    *held.put() = &second;
    EXPECT_EQ(first.count, 0);
    EXPECT_EQ(held.detach(), &second);
    // The raw store through put() added no reference and detach() released none, so the initial 1
    // remains.
    EXPECT_EQ(second.count, 1);
    EXPECT_FALSE(held);
}

}  // namespace
