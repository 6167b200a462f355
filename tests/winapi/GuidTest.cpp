/*
 * Checks GUID formatting, parsing and name lookup, including that text output is braced upper case
 * while parsing also takes lower case.
 */
#include <string>

#include <gtest/gtest.h>

#include "winapi/Guid.h"

namespace {

TEST(GuidTest, BracedUpperCaseTextRoundTrips)
{
    EXPECT_EQ(GuidToString(IID_IPin), L"{56A86891-0AD4-11CE-B03A-0020AF0BA770}");
    EXPECT_EQ(GuidToNarrowString(MEDIASUBTYPE_MPEG2_VIDEO), "{E06D8026-DB46-11CF-B4D1-00805F6CBBEA}");
    for (const GUID& g : {GUID_NULL, IID_IUnknown, MEDIATYPE_Video, FORMAT_MPEG2Video}) {
        GUID parsed{};
        ASSERT_TRUE(GuidFromString(GuidToString(g), &parsed));
        EXPECT_EQ(parsed, g);
    }
    GUID lower{};
    ASSERT_TRUE(GuidFromString(L"{e06d8026-db46-11cf-b4d1-00805f6cbbea}", &lower));
    EXPECT_EQ(lower, MEDIASUBTYPE_MPEG2_VIDEO);
}

TEST(GuidTest, MalformedTextIsRefusedAndLeavesTargetAlone)
{
    // In order: empty, no braces, no closing brace, a non-hex digit, a hyphen one place late at
    // the right total length, one digit too many, and a plus sign for a hyphen. A length check
    // alone would miss several of these.
    const wchar_t* bad[] = {
        L"",
        L"56A86891-0AD4-11CE-B03A-0020AF0BA770",
        L"{56A86891-0AD4-11CE-B03A-0020AF0BA770",
        L"{56A86891-0AD4-11CE-B03A-0020AF0BA77G}",
        L"{56A86891-0AD4-11CE-B03A0-020AF0BA770}",
        L"{56A86891-0AD4-11CE-B03A-0020AF0BA7700}",
        L"{56A86891+0AD4-11CE-B03A-0020AF0BA770}",
    };
    for (const wchar_t* text : bad) {
        // Preset to a known value so that a partial write by a failed parse shows.
        GUID g = IID_IPin;
        EXPECT_FALSE(GuidFromString(text, &g)) << std::wstring(text).size();
        EXPECT_EQ(g, IID_IPin);
    }
}

TEST(GuidTest, SymbolicNames)
{
    EXPECT_STREQ(GuidName(MEDIATYPE_Video), "MEDIATYPE_Video");
    EXPECT_STREQ(GuidName(IID_IClassFactory), "IID_IClassFactory");
    EXPECT_STREQ(GuidName(TIME_FORMAT_MEDIA_TIME), "TIME_FORMAT_MEDIA_TIME");
    // CLSID_NULL and GUID_NULL have the same value, and a lookup by value can give only one name.
    EXPECT_STREQ(GuidName(CLSID_NULL), "GUID_NULL");
    EXPECT_EQ(GuidName(GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}), nullptr);
}

}  // namespace
