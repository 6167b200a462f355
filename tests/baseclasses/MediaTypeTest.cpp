/*
 * Checks who owns the format block and the pUnk reference of a media type when it is copied,
 * assigned, reset or freed, and how two types are compared, either exactly or against a partly
 * filled one. VideoTypeWithFormat supplies a complete type for tests to copy and change. Shared
 * ownership of pUnk is followed through CountingUnknown, whose counter rises and falls with each
 * holder.
 */
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "baseclasses/MediaType.h"

namespace {

// An IUnknown that only counts references, to see who holds pUnk.
struct CountingUnknown : IUnknown {
    // Begins at 1 for the test's own hold on the object.
    LONG refs = 1;
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    // Does not delete at zero, which lets the object live on the stack.
    ULONG Release() override { return static_cast<ULONG>(--refs); }
};

const BYTE kFormat[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

CMediaType VideoTypeWithFormat()
{
    CMediaType mt(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    mt.SetFormatType(&FORMAT_MPEG2Video);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return one.
    EXPECT_TRUE(mt.SetFormat(kFormat, sizeof(kFormat)));
    return mt;
}

TEST(MediaTypeTest, FreshTypeDefaults)
{
    const CMediaType mt;
    EXPECT_EQ(mt.majortype, GUID_NULL);
    EXPECT_EQ(mt.subtype, GUID_NULL);
    EXPECT_EQ(mt.formattype, GUID_NULL);
    EXPECT_EQ(mt.bFixedSizeSamples, TRUE);
    EXPECT_EQ(mt.bTemporalCompression, FALSE);
    EXPECT_EQ(mt.lSampleSize, 1u);
    EXPECT_EQ(mt.cbFormat, 0u);
    EXPECT_EQ(mt.pbFormat, nullptr);
    EXPECT_EQ(mt.pUnk, nullptr);
    EXPECT_FALSE(mt.IsValid());
    EXPECT_TRUE(mt.IsPartiallySpecified());
}

TEST(MediaTypeTest, CopyOwnsItsFormatBlockAndPunkReference)
{
    // Declared before the media types, so it is destroyed after them and any pUnk they still hold
    // stays valid.
    CountingUnknown unk;
    CMediaType original = VideoTypeWithFormat();
    // Plain assignment to the field takes no reference, so the AddRef after it supplies the one
    // that original will later release. The count is then 2.
    original.pUnk = &unk;
    unk.AddRef();
    {
        CMediaType copy(original);
        EXPECT_NE(copy.pbFormat, original.pbFormat);
        EXPECT_EQ(copy.cbFormat, sizeof(kFormat));
        EXPECT_EQ(std::memcmp(copy.pbFormat, kFormat, sizeof(kFormat)), 0);
        EXPECT_TRUE(copy == original);
        // The copy added its own reference, taking 2 to 3; the heap type below makes it 4. Each
        // one gives its reference back when it is destroyed.
        EXPECT_EQ(unk.refs, 3);

        AM_MEDIA_TYPE* heap = CreateMediaType(&copy);
        ASSERT_NE(heap, nullptr);
        EXPECT_NE(heap->pbFormat, copy.pbFormat);
        EXPECT_EQ(unk.refs, 4);
        DeleteMediaType(heap);
        EXPECT_EQ(unk.refs, 3);
    }
    EXPECT_EQ(unk.refs, 2);
    // Releases the contents and clears the fields but leaves the structure itself, which is a
    // local. The destructor then finds nothing to release twice.
    FreeMediaType(original);
    EXPECT_EQ(unk.refs, 1);
    EXPECT_EQ(original.pbFormat, nullptr);
    EXPECT_EQ(original.cbFormat, 0u);
}

TEST(MediaTypeTest, EqualityComparesTypesAndFormatBytes)
{
    // Each entry alters one part of the type. One drops the last of the nine bytes and another
    // flips a bit in it, so both the length and the final byte must take part in the comparison.
    const std::vector<std::function<void(CMediaType&)>> changes = {
        [](CMediaType& mt) { mt.SetType(&MEDIATYPE_Audio); },
        [](CMediaType& mt) { mt.SetSubtype(&MEDIASUBTYPE_MPEG1Payload); },
        [](CMediaType& mt) { mt.SetFormatType(&FORMAT_MPEGVideo); },
        [](CMediaType& mt) { mt.SetFormat(kFormat, sizeof(kFormat) - 1); },
        [](CMediaType& mt) { mt.Format()[sizeof(kFormat) - 1] ^= 0x80; },
        [](CMediaType& mt) { mt.ResetFormatBuffer(); },
    };
    const CMediaType reference = VideoTypeWithFormat();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Starts again from the reference, so that a change cannot pass on the strength of an
        // earlier one.
        CMediaType changed = reference;
        changes[i](changed);
        EXPECT_TRUE(changed != reference) << "change " << i;
    }
    // Sample size and compression flags are not part of the identity.
    CMediaType flags = reference;
    flags.SetVariableSize();
    flags.SetTemporalCompression(TRUE);
    EXPECT_TRUE(flags == reference);
    EXPECT_EQ(flags.GetSampleSize(), 0u);
}

TEST(MediaTypeTest, AssignmentFromItselfAndFromOwnFormatKeepsBytes)
{
    CMediaType mt = VideoTypeWithFormat();
    CMediaType& alias = mt;
    // Assigns the object to itself. Freeing the old block before copying from it would lose the
    // bytes.
    mt = alias;
    ASSERT_EQ(mt.cbFormat, sizeof(kFormat));
    EXPECT_EQ(std::memcmp(mt.pbFormat, kFormat, sizeof(kFormat)), 0);

    // The source lies inside the block being replaced, so it has to be copied before that block is
    // freed. Bytes 2 to 9 remain, eight in all.
    ASSERT_TRUE(mt.SetFormat(mt.Format() + 1, mt.FormatLength() - 1));
    ASSERT_EQ(mt.cbFormat, sizeof(kFormat) - 1);
    EXPECT_EQ(std::memcmp(mt.pbFormat, kFormat + 1, sizeof(kFormat) - 1), 0);

    CMediaType other;
    other = static_cast<const AM_MEDIA_TYPE&>(mt);
    EXPECT_TRUE(other == mt);
}

TEST(MediaTypeTest, FormatBuffersAreZeroedAndReallocKeepsPrefix)
{
    CMediaType mt = VideoTypeWithFormat();
    // Growing from 9 to 16 bytes keeps the first nine and fills the other seven with zero.
    BYTE* grown = mt.ReallocFormatBuffer(16);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::memcmp(grown, kFormat, sizeof(kFormat)), 0);
    for (ULONG i = sizeof(kFormat); i < 16; ++i)
        EXPECT_EQ(grown[i], 0) << i;

    // Unlike the reallocation, this drops the old contents: all four bytes are zero, not 1 to 4.
    BYTE* fresh = mt.AllocFormatBuffer(4);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(mt.FormatLength(), 4u);
    for (ULONG i = 0; i < 4; ++i)
        EXPECT_EQ(fresh[i], 0) << i;

    // A null pointer is accepted with length zero and empties the block; with a length of 4 there
    // is nothing to copy from, and the call fails.
    EXPECT_TRUE(mt.SetFormat(nullptr, 0));
    EXPECT_EQ(mt.Format(), nullptr);
    EXPECT_FALSE(mt.SetFormat(nullptr, 4));
}

TEST(MediaTypeTest, PartialTypeNullFieldsMatchAnything)
{
    const CMediaType full = VideoTypeWithFormat();
    struct Case {
        const GUID* major;
        const GUID* sub;
        const GUID* format;
        bool withFormatBytes;
        bool matches;
    };
    // GUID_NULL in a field matches anything. The last two rows show that a given format type needs
    // both the same type and the same bytes: one lacks the bytes, the other has them under a
    // different type.
    const Case cases[] = {
        {&GUID_NULL, &GUID_NULL, &GUID_NULL, false, true},
        {&MEDIATYPE_Video, &GUID_NULL, &GUID_NULL, false, true},
        {&GUID_NULL, &MEDIASUBTYPE_MPEG2_VIDEO, &GUID_NULL, false, true},
        {&MEDIATYPE_Audio, &GUID_NULL, &GUID_NULL, false, false},
        {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Payload, &GUID_NULL, false, false},
        // A format type in the partial type asks for the same format block too.
        {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO, &FORMAT_MPEG2Video, true, true},
        {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO, &FORMAT_MPEG2Video, false, false},
        {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO, &FORMAT_MPEGVideo, true, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        CMediaType partial(c.major);
        partial.SetSubtype(c.sub);
        partial.SetFormatType(c.format);
        if (c.withFormatBytes) {
            ASSERT_TRUE(partial.SetFormat(kFormat, sizeof(kFormat)));
        }
        // The direction matters: wildcards are read from the argument, while full is the type
        // being tested.
        EXPECT_EQ(full.MatchesPartial(&partial), c.matches) << "case " << i;
    }
    EXPECT_FALSE(full.IsPartiallySpecified());
}

TEST(MediaTypeTest, InitMediaTypeReleasesWhatItHeld)
{
    CountingUnknown unk;
    CMediaType mt = VideoTypeWithFormat();
    mt.pUnk = &unk;
    unk.AddRef();
    // Has to let go of the old contents before setting defaults. Overwriting pUnk alone would
    // leave the count at 2.
    mt.InitMediaType();
    EXPECT_EQ(unk.refs, 1);
    EXPECT_EQ(mt.pbFormat, nullptr);
    EXPECT_EQ(mt.majortype, GUID_NULL);
    EXPECT_EQ(mt.lSampleSize, 1u);
}

}  // namespace
