/*
 * Checks how result and event codes are turned into text. Known result codes run through a table
 * that pairs each with its symbolic name and its full line, made of name, eight-digit hex code and
 * description. Codes without an entry yield a null name but still a printable hex line, so the two
 * lookups differ in whether a caller must test for null. Event codes follow the null rule too.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "winapi/WinTypes.h"

namespace {

// The meaning is the whole line, name and code included, not just the description after the colon.
struct NamedResult {
    HRESULT hr;
    const char* name;
    const char* meaning;
};

TEST(HResultTest, NamesAndMeaningsOfKnownCodes)
{
    const NamedResult cases[] = {
        {E_OUTOFMEMORY, "E_OUTOFMEMORY", "E_OUTOFMEMORY 0x8007000E: out of memory"},
        {S_OK, "S_OK", "S_OK 0x00000000: success"},
        {E_NOINTERFACE, "E_NOINTERFACE", "E_NOINTERFACE 0x80004002: no such interface supported"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE",
         "CLASS_E_CLASSNOTAVAILABLE 0x80040111: the module does not offer this class"},
        {VFW_E_NOT_CONNECTED, "VFW_E_NOT_CONNECTED", "VFW_E_NOT_CONNECTED 0x80040209: the pin is not connected"},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)",
         "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) 0x80070002: file or key not found"},
        // The file system's failures, as a file source or sink reports them.
        {MakeHResult(0x80070027u), "HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL)",
         "HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL) 0x80070027: the disk is full"},
        {MakeHResult(0x8007001Eu), "HRESULT_FROM_WIN32(ERROR_READ_FAULT)",
         "HRESULT_FROM_WIN32(ERROR_READ_FAULT) 0x8007001E: the device cannot be read"},
        {MakeHResult(0x80070004u), "HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES)",
         "HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES) 0x80070004: too many open files"},
        // A Win32 code with a COM name of its own keeps the COM name.
        {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "E_ACCESSDENIED", "E_ACCESSDENIED 0x80070005: access denied"},
    };
    for (const NamedResult& c : cases) {
        // Stops at the first code that has lost its name, with the expected name in the message.
        ASSERT_NE(HResultName(c.hr), nullptr) << c.name;
        EXPECT_STREQ(HResultName(c.hr), c.name);
        EXPECT_STREQ(HResultMeaning(c.hr), c.meaning);
    }
}

TEST(HResultTest, UnknownCodeGivesHexFormAndNoName)
{
    EXPECT_EQ(HResultName(MakeHResult(0x8004FFFFu)), nullptr);
    EXPECT_STREQ(HResultMeaning(MakeHResult(0x8004FFFFu)), "0x8004FFFF");
    // The top bit is clear, so this is a success code, yet without an entry it is shown as bare
    // hex, padded to eight digits.
    EXPECT_STREQ(HResultMeaning(0x00000002), "0x00000002");
}

// The system names its own event codes only; a filter's own are the filter's to name.
TEST(HResultTest, EventCodeNamesAreTheSystemsOnly)
{
    EXPECT_STREQ(EventCodeName(EC_COMPLETE), "EC_COMPLETE");
    EXPECT_STREQ(EventCodeName(EC_ERRORABORT), "EC_ERRORABORT");
    // A code outside the system's own gives null, not a placeholder, so callers must check before
    // printing it.
    EXPECT_EQ(EventCodeName(0x204), nullptr);
    EXPECT_EQ(EventCodeName(0x207), nullptr);
}

}  // namespace
