/*
 * Drives the registry calls through their public functions and checks both the answers they return
 * and the text file they store into. The fixture owns a registry of its own, so a test can plant
 * file text with one helper, make its calls, and read the resulting text back with another. Three
 * parameterized suites run one body over a table each: values that must round-trip, files in other
 * styles that must be readable, and damaged files that must be refused and left alone. Further
 * tests cover writers in several processes and threads, batches that reach the file at commit, and
 * the environment variables that select the path.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ScopedRegistry.h"
#include "winapi/Registry.h"

namespace {

namespace fs = std::filesystem;

// Points the registry at a file of its own in a fresh temporary folder.
class RegistryTest : public ::testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so no test runs against a
    // registry that failed to set up.
    void SetUp() override { ASSERT_TRUE(m_registry.IsReady()); }

    // Replaces the whole file. Binary mode keeps byte order marks, zero bytes and CRLF line ends
    // as given, and the stream closes on return, so the next registry call finds the complete
    // text.
    void WriteFile(const std::string& bytes)
    {
        std::ofstream f(m_registry.File(), std::ios::binary | std::ios::trunc);
        f << bytes;
    }
    // Returns the raw bytes. A missing or empty file gives an empty string, since inserting
    // nothing only sets the stream's failbit; the batch test can therefore search the file before
    // anything is written.
    std::string ReadFile() const
    {
        std::ifstream f(m_registry.File(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Returns a handle that the caller must close. A failure is recorded with EXPECT, because a
    // fatal assertion can only leave a function returning void; the caller then gets whatever k
    // holds, null unless the call set it.
    HKEY Create(HKEY root, const wchar_t* path, REGSAM sam = KEY_ALL_ACCESS)
    {
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, &k, nullptr), ERROR_SUCCESS);
        return k;
    }

    // The start value works as a sentinel: if a query fails and leaves the buffer alone,
    // 0xDEADBEEF comes back. Callers that must tell failure from data pass result as well.
    static DWORD QueryDword(HKEY k, const char* name, LONG* result = nullptr)
    {
        DWORD v = 0xDEADBEEF;
        DWORD cb = sizeof v;
        const LONG r = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &cb);
        if (result)
            *result = r;
        return v;
    }

    // GoogleTest builds a new fixture object for each test, so no registry contents carry over
    // from one test to the next.
    ScopedRegistry m_registry;
};

// Takes ints so that the tables can mix numbers with character literals such as 'x'; each is cut
// to its low 8 bits.
std::vector<BYTE> Bytes(std::initializer_list<int> list)
{
    std::vector<BYTE> v;
    for (int b : list)
        v.push_back(static_cast<BYTE>(b));
    return v;
}

struct RoundTripCase {
    const char* label;
    const wchar_t* name;  // null: the default value
    DWORD type;
    std::vector<BYTE> data;
    // Searched for as a substring, so it may be just the start of a long line, or span a line
    // break.
    const char* fileLine;  // the line the value takes in the file
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.label; }

class RegistryRoundTripTest : public RegistryTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Writes the value and checks its text in the file, then reopens the key and reads the value in
// two steps, size first and data second. Both the written form and the parsed form have to be
// right for a case to pass.
TEST_P(RegistryRoundTripTest, ValueSurvivesFileAndKeepsItsLine)
{
    const RoundTripCase& c = GetParam();
    HKEY k = Create(HKEY_LOCAL_MACHINE, L"Software\\Morvane\\mrvMPEGSplitter");
    // The size is in bytes and counts the terminating zero where the case has one; the data has to
    // come back with exactly this length.
    ASSERT_EQ(RegSetValueExW(k, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())), ERROR_SUCCESS);
    RegCloseKey(k);

    // The text is expected on file once the set call and the close have returned; no separate
    // flush is asked for.
    EXPECT_NE(ReadFile().find(c.fileLine), std::string::npos) << ReadFile();

    // The path is spelled in another case than at creation, so this also checks that key lookup
    // ignores case.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\MORVANE\\mrvmpegsplitter", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    DWORD type = 0;
    DWORD cb = 0;
    // A null data pointer asks for the type and size alone.
    ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(cb, c.data.size());
    // One byte more than needed, for two reasons. A call that reported too many bytes would show
    // up after the resize below. And for EmptyBinary cb is 0: a vector of size 0 may return null
    // from data(), which would turn the read into another size query.
    std::vector<BYTE> back(cb + 1, 0xCC);
    DWORD cbBack = static_cast<DWORD>(back.size());
    ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, nullptr, back.data(), &cbBack), ERROR_SUCCESS);
    back.resize(cbBack);
    EXPECT_EQ(back, c.data);
    RegCloseKey(k);
}

// Dword bytes are little-endian, so 4,0,0,0 reads 00000004. Data that its usual notation can't
// carry falls back to hex with the type number: a two-byte dword becomes hex(4), and a string with
// a line break or no terminator becomes hex(1) over its UTF-16 bytes, 'a' giving 61,00. The
// EmptyBinary text ends in a newline to prove that nothing follows the colon. LongBinaryWraps
// looks for the backslash, line break and two-space indent of a continued line. Labels become test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Types, RegistryRoundTripTest,
    ::testing::Values(
        RoundTripCase{"Dword", L"PushSourceFlags", REG_DWORD, Bytes({4, 0, 0, 0}), "\"PushSourceFlags\"=dword:00000004"},
        RoundTripCase{"String", L"Name", REG_SZ, RegStringData(L"a\\b \"q\""), "\"Name\"=\"a\\\\b \\\"q\\\"\""},
        RoundTripCase{"NonAsciiString", L"Title", REG_SZ, RegStringData(L"K\u00e9strel \u00e6\U0001F3B5"),
                      "\"Title\"=\"K\xC3\xA9strel \xC3\xA6\xF0\x9F\x8E\xB5\""},
        RoundTripCase{"Default", nullptr, REG_SZ, RegStringData(L"Morvane"), "@=\"Morvane\""},
        RoundTripCase{"Binary", L"Blob", REG_BINARY, Bytes({0, 0xff, 0x10}), "\"Blob\"=hex:00,ff,10"},
        RoundTripCase{"EmptyBinary", L"Nothing", REG_BINARY, {}, "\"Nothing\"=hex:\n"},
        RoundTripCase{"Qword", L"Big", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8}), "\"Big\"=hex(b):01,02,03,04"},
        RoundTripCase{"ShortDword", L"Odd", REG_DWORD, Bytes({1, 2}), "\"Odd\"=hex(4):01,02"},
        // A string without its terminating zero must come back without one.
        RoundTripCase{"UnterminatedString", L"Raw", REG_SZ, Bytes({'x', 0}), "\"Raw\"=hex(1):78,00"},
        RoundTripCase{"StringWithLineBreak", L"Lines", REG_SZ, RegStringData(L"a\nb"), "\"Lines\"=hex(1):61,00,0a"},
        RoundTripCase{"LongBinaryWraps", L"Long", REG_BINARY, std::vector<BYTE>(100, 0xab), "ab,ab,\\\n  ab,"}),
    [](const auto& info) { return std::string(info.param.label); });

// Stores a string through the narrow call and reads it through both kinds. Narrow text is UTF-8
// and wide text UTF-16, so the same value has a different size depending on which call asks.
TEST_F(RegistryTest, NarrowCallsConvertStrings)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{x}", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // Six bytes with the terminator: three letters, two bytes for the accented one, and the zero.
    const char text[] = "caf\xC3\xA9";
    ASSERT_EQ(RegSetValueExA(k, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);

    BYTE wide[64];
    DWORD cb = sizeof wide;
    // Stored as "Path", asked for as "path" here and "PATH" below: value names ignore case too.
    ASSERT_EQ(RegQueryValueExW(k, L"path", nullptr, nullptr, wide, &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, 10u);  // four UTF-16 units and the zero
    EXPECT_EQ(RegStringFromData(wide, cb), L"caf\u00e9");

    char narrow[64];
    // The size argument is both input and output. The query above left 10 in it, so the capacity
    // must be set again.
    cb = sizeof narrow;
    ASSERT_EQ(RegQueryValueExA(k, "PATH", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, sizeof text);
    EXPECT_STREQ(narrow, text);
    RegCloseKey(k);
}

// The steps build on each other: k and ro are opened on one key, used while it exists, and kept
// open past its deletion to see what calls on them report then.
TEST_F(RegistryTest, ErrorCodes)
{
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Missing", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    // The address of a local variable is non-null but was not returned by any registry call, so it
    // must be recognized as no handle.
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(&k), "x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);

    k = Create(HKEY_LOCAL_MACHINE, L"Software\\Morvane\\mrvMPEGSplitter");
    LONG r = 0;
    // The sentinel coming back shows that a query for a missing value doesn't write to the
    // caller's buffer.
    EXPECT_EQ(QueryDword(k, "InitParseData_2", &r), 0xDEADBEEFu);  // left untouched
    EXPECT_EQ(r, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(k, L"InitParseData_2"), ERROR_FILE_NOT_FOUND);

    // Eight bytes meet a four-byte buffer below: the query must fail and change cb from 4 to 8,
    // which tells the caller how much to provide.
    const BYTE eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(RegSetValueExA(k, "Eight", 0, REG_BINARY, eight, 8), ERROR_SUCCESS);
    BYTE small[4];
    DWORD cb = sizeof small;
    EXPECT_EQ(RegQueryValueExA(k, "Eight", nullptr, nullptr, small, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 8u);  // the size needed
    // A buffer without a size pointer gives no capacity, so the call is refused instead of writing
    // an unknown amount.
    EXPECT_EQ(RegQueryValueExA(k, "Eight", nullptr, nullptr, small, nullptr), ERROR_INVALID_PARAMETER);
    // Null data is refused when the stated length is not zero.
    EXPECT_EQ(RegSetValueExA(k, "Bad", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);

    // Names past Windows' limits are refused.
    HKEY refused = nullptr;
    // 513 levels, one more than the 512 that Windows allows.
    std::wstring deep;
    for (int i = 0; i < 513; ++i)
        deep += L"d\\";
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, deep.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &refused,
                              nullptr),
              ERROR_INVALID_PARAMETER);
    // A single key name may have 255 characters; this one has 256.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, std::wstring(256, L'n').c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &refused, nullptr),
              ERROR_INVALID_PARAMETER);

    // A read-only handle refuses writes.
    HKEY ro = nullptr;
    // A second handle to the key that k still holds with full access. The access right belongs to
    // the handle, so the write that succeeded through k fails through ro.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Morvane\\mrvMPEGSplitter", 0, KEY_READ, &ro),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(ro, "Eight", 0, REG_BINARY, eight, 8), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(ro, "Eight"), ERROR_ACCESS_DENIED);

    // The handle names a path: once the key is gone, calls on it say so.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Morvane"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(ro, "Eight", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExA(k, "Eight", 0, REG_BINARY, eight, 8), ERROR_KEY_DELETED);
    // The tree went in the first call, so deleting it again finds nothing.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Morvane"), ERROR_FILE_NOT_FOUND);
    // Deleting a key doesn't close the handles to it; they still have to be released here.
    RegCloseKey(ro);
    RegCloseKey(k);
}

// Goes from the narrowest delete to the widest and back: one value, a key refused because of its
// subkey, the contents of a key, and at last the same key once it is empty.
TEST_F(RegistryTest, DeleteValueKeyAndTree)
{
    // Creates the missing parents on the way, so the key {A} used below exists without a call of
    // its own.
    HKEY k = Create(HKEY_CLASSES_ROOT, L"CLSID\\{A}\\InprocServer32");
    const BYTE one[4] = {1, 0, 0, 0};
    RegSetValueExW(k, L"Keep", 0, REG_DWORD, one, 4);
    RegSetValueExW(k, L"Drop", 0, REG_DWORD, one, 4);
    EXPECT_EQ(RegDeleteValueW(k, L"DROP"), ERROR_SUCCESS);
    // With type, data and size all null, a query is a plain test of existence.
    EXPECT_EQ(RegQueryValueExW(k, L"Drop", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(k, L"Keep", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);

    // A key with subkeys is not deleted by RegDeleteKeyW.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{A}"), ERROR_ACCESS_DENIED);

    // Null subkey: the key's values and subkeys go, the key stays.
    HKEY a = Create(HKEY_CLASSES_ROOT, L"CLSID\\{A}");
    // A null name addresses the default value. It is set so that the tree delete has a value to
    // remove as well as a subkey.
    RegSetValueExW(a, nullptr, 0, REG_DWORD, one, 4);
    EXPECT_EQ(RegDeleteTreeW(a, nullptr), ERROR_SUCCESS);
    HKEY probe = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{A}\\InprocServer32", 0, KEY_READ, &probe),
              ERROR_FILE_NOT_FOUND);
    // Not found, where a deleted key would give ERROR_KEY_DELETED: the value is gone but the
    // handle's key still exists.
    EXPECT_EQ(RegQueryValueExW(a, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{A}", 0, KEY_READ, &probe), ERROR_SUCCESS);
    RegCloseKey(probe);
    // The call that was refused above succeeds now that the subkey is gone, even with a still open
    // on the key.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{A}"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{A}", 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);
    RegCloseKey(a);
    RegCloseKey(k);
}

// Names are added out of order on purpose of the check: keys come back sorted without regard to
// case, values in the order they were set.
TEST_F(RegistryTest, EnumeratesKeysSortedAndValuesInOrder)
{
    // This handle then serves as the root for the three subkeys, whose names are relative to it.
    HKEY base = Create(HKEY_CLASSES_ROOT, L"Enum");
    for (const wchar_t* n : {L"beta", L"Alpha", L"gamma"})
        RegCloseKey(Create(base, n));
    const BYTE one[4] = {1, 0, 0, 0};
    for (const wchar_t* n : {L"z", L"a", L"m"})
        RegSetValueExW(base, n, 0, REG_DWORD, one, 4);

    std::vector<std::wstring> keys;
    wchar_t name[64];
    DWORD cch = 64;
    // The comma expression restores the capacity before every call, because the call replaces cch
    // with the length of the name. Without it, a longer name after a short one would be refused.
    for (DWORD i = 0; (cch = 64, RegEnumKeyExW(base, i, name, &cch, nullptr, nullptr, nullptr, nullptr)) ==
                      ERROR_SUCCESS;
         ++i) {
        EXPECT_EQ(cch, std::wcslen(name));
        keys.emplace_back(name);
    }
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));
    // The loop above stops at any error; this checks that the one past the last key is the regular
    // end.
    cch = 64;
    EXPECT_EQ(RegEnumKeyExW(base, 3, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    // "Alpha" needs six units with its zero. On failure cch reports that full size, 6, whereas on
    // success it holds the length without the zero, 5.
    cch = 3;
    EXPECT_EQ(RegEnumKeyExW(base, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(cch, 6u);

    std::vector<std::wstring> values;
    for (DWORD i = 0;; ++i) {
        // Both sizes are overwritten by each call, so name and data capacity are restored on every
        // pass.
        cch = 64;
        DWORD type = 0;
        BYTE data[8];
        DWORD cb = sizeof data;
        const LONG r = RegEnumValueW(base, i, name, &cch, nullptr, &type, data, &cb);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        // Fatal, so that an unexpected error leaves the test; the loop itself ends only on
        // ERROR_NO_MORE_ITEMS.
        ASSERT_EQ(r, ERROR_SUCCESS);
        EXPECT_EQ(type, REG_DWORD);
        EXPECT_EQ(cb, 4u);
        values.emplace_back(name);
    }
    EXPECT_EQ(values, (std::vector<std::wstring>{L"z", L"a", L"m"}));
    RegCloseKey(base);
}

// Creates one path twice and expects the second call to report an existing key.
TEST_F(RegistryTest, CreateReportsDisposition)
{
    HKEY k = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(k);
    // Differs from the first path only in case and so names the same key. The file is expected to
    // keep the spelling of the creation, A\B.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"a\\b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(k);
    // An empty key survives the file.
    EXPECT_NE(ReadFile().find("[HKEY_LOCAL_MACHINE\\A\\B]"), std::string::npos);
}

// One handle stays open while the file is replaced beneath it, so the second query passes only if
// values are read from the file again.
TEST_F(RegistryTest, HandEditIsSeenAtOnce)
{
    WriteFile("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Morvane\\mrvMPEGSplitter]\n"
              "\"InitParseData_2\"=dword:00000040\n");
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Morvane\\mrvMPEGSplitter", 0, KEY_READ, &k),
              ERROR_SUCCESS);
    EXPECT_EQ(QueryDword(k, "InitParseData_2"), 0x40u);
    // This text is as long as the first one, so the change can't be noticed from the file's size.
    WriteFile("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Morvane\\mrvMPEGSplitter]\n"
              "\"InitParseData_2\"=dword:00000080\n");
    EXPECT_EQ(QueryDword(k, "InitParseData_2"), 0x80u);
    RegCloseKey(k);
}

struct ForeignFileCase {
    const char* label;
    std::string text;
    const char* value;
    // Zero makes the test expect the key itself to be missing, so a case can't ask for a stored
    // dword of 0.
    DWORD expected;  // the dword at HKLM\Software\Morvane\mrvMPEGSplitter, or 0 when absent
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const ForeignFileCase& c, std::ostream* os) { *os << c.label; }

class RegistryForeignFileTest : public RegistryTest, public ::testing::WithParamInterface<ForeignFileCase> {};

// Plants the text, opens the key under its full name and compares one dword. Nothing is written,
// so this covers parsing alone.
TEST_P(RegistryForeignFileTest, ReadsFilesOtherToolsWrite)
{
    const ForeignFileCase& c = GetParam();
    WriteFile(c.text);
    HKEY k = nullptr;
    const LONG open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Morvane\\mrvMPEGSplitter", 0, KEY_READ, &k);
    // There is no handle to query or close in this branch, hence the early return.
    if (c.expected == 0) {
        EXPECT_EQ(open, ERROR_FILE_NOT_FOUND);
        return;
    }
    ASSERT_EQ(open, ERROR_SUCCESS) << RegistryFileProblem();
    LONG r = 0;
    EXPECT_EQ(QueryDword(k, c.value, &r), c.expected);
    EXPECT_EQ(r, ERROR_SUCCESS);
    RegCloseKey(k);
}

// Writes the little-endian byte order mark and then each character followed by a zero byte, 'A'
// becoming 41 00. This holds for ASCII input only; other characters would need real conversion.
std::string Utf16leFile(const std::string& ascii)
{
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

const std::string kKey = "[HKEY_LOCAL_MACHINE\\Software\\Morvane\\mrvMPEGSplitter]";

// The dword digits are hexadecimal, so 0000000A is 10, and fewer than eight are accepted, as in
// dword:8. A later section for the same key adds to the earlier one: A goes from 1 to 5, and B is
// removed by the minus sign. A section with a minus before its root deletes that key with its
// subkeys, and values listed under it must not bring it back. A file that is empty or holds only
// comments counts as a registry without keys, although it has no header.
INSTANTIATE_TEST_SUITE_P(
    Styles, RegistryForeignFileTest,
    ::testing::Values(
        ForeignFileCase{"RegeditCrlfBomComments",
                        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n; exported by hand\r\n" + kKey +
                            "\r\n@=\"default\"\r\n\"Blob\"=hex:01,02,\\\r\n  03,04\r\n"
                            "\"PushSourceFlags\"=dword:0000000A\r\n",
                        "PushSourceFlags", 10},
        ForeignFileCase{"Regedit4AndAbbreviatedRoot",
                        "REGEDIT4\n\n[HKLM\\SOFTWARE\\morvane\\MRVMPEGSPLITTER]\n\"InitParseData_1\"=dword:8\n",
                        "InitParseData_1", 8},
        ForeignFileCase{"Utf16RegeditExport",
                        Utf16leFile("Windows Registry Editor Version 5.00\r\n\r\n" + kKey +
                                    "\r\n\"PushSourceFlags\"=dword:00000003\r\n"),
                        "PushSourceFlags", 3},
        ForeignFileCase{"LaterSectionsReplaceAndDelete",
                        "Windows Registry Editor Version 5.00\n" + kKey + "\n\"A\"=dword:1\n\"B\"=dword:2\n" + kKey +
                            "\n\"A\"=dword:5\n\"B\"=-\n",
                        "A", 5},
        ForeignFileCase{"DeletedKeySection",
                        "Windows Registry Editor Version 5.00\n" + kKey +
                            "\n\"A\"=dword:1\n[-HKEY_LOCAL_MACHINE\\Software\\Morvane]\n\"Ignored\"=dword:1\n",
                        "A", 0},
        ForeignFileCase{"OnlyComments", "; nothing yet\n\n", "A", 0},
        ForeignFileCase{"EmptyFile", "", "A", 0}),
    [](const auto& info) { return std::string(info.param.label); });

// Creating a key under one root must carry over what the file holds under another root that the
// test itself doesn't touch.
TEST_F(RegistryTest, ForeignRootsSurviveAWrite)
{
    WriteFile("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Other]\n\"X\"=\"y\"\n");
    HKEY k = Create(HKEY_LOCAL_MACHINE, L"Software\\Mine");
    RegCloseKey(k);
    const std::string text = ReadFile();
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Other]\n\"X\"=\"y\""), std::string::npos) << text;
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Mine]"), std::string::npos) << text;
}

struct MalformedCase {
    const char* label;
    std::string text;
    // A line number between colons, counted from 1.
    const char* where;  // expected in RegistryFileProblem
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.label; }

class RegistryMalformedTest : public RegistryTest, public ::testing::WithParamInterface<MalformedCase> {};

// Tries an open, a create, a set and a delete, each of which must report the corrupt file. The
// byte comparison at the end shows that none of them replaced text the parser couldn't understand,
// which a user may still want to repair.
TEST_P(RegistryMalformedTest, ReportedAndNeverOverwritten)
{
    const MalformedCase& c = GetParam();
    WriteFile(c.text);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_REGISTRY_CORRUPT);
    const BYTE one[4] = {1, 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, L"V", 0, REG_DWORD, one, 4), ERROR_REGISTRY_CORRUPT);
    // With a null subkey this would clear the whole root, so it is the call with the most to lose
    // if the refusal failed.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(ReadFile(), c.text);
    EXPECT_NE(RegistryFileProblem().find(c.where), std::string::npos) << RegistryFileProblem();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RegistryMalformedTest,
    ::testing::Values(
        MalformedCase{"NoHeader", "[HKEY_LOCAL_MACHINE\\Software]\n", ":1:"},
        MalformedCase{"BadDword", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software]\n\"A\"=dword:123456789\n", ":3:"},
        MalformedCase{"UnclosedName", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software]\n\"A=dword:1\n", ":3:"},
        MalformedCase{"UnclosedKey", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\n", ":2:"},
        MalformedCase{"ValueBeforeKey", "REGEDIT4\n\"A\"=dword:1\n", ":2:"},
        MalformedCase{"UnknownRoot", "REGEDIT4\n[Software\\Morvane]\n", ":2:"},
        MalformedCase{"BadHexByte", "REGEDIT4\n[HKLM\\S]\n\"A\"=hex:01,2g\n", ":3:"},
        MalformedCase{"StrayText", "REGEDIT4\n[HKLM\\S]\nhello\n", ":3:"},
        // Deeper than Windows allows; a chain this long must not exhaust the stack.
        MalformedCase{"TooDeep", "REGEDIT4\n[HKLM" + [] {
                          // Builds a path of 100000 one-letter keys.
                          std::string p;
                          for (int i = 0; i < 100000; ++i)
                              p += "\\a";
                          return p;
                      }() + "]\n",
                      ":2:"}),
    [](const auto& info) { return std::string(info.param.label); });

// Writers in separate processes, each with its own handles, lose nothing.
TEST_F(RegistryTest, ConcurrentProcessesLoseNoWrite)
{
    // Each writer has its own key, but they share one file. If a process read the file, changed
    // its copy and wrote it back without excluding the others, it would drop values they had added
    // in between.
    constexpr int kWriters = 4;
    constexpr int kValues = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Failures are counted and sent back as the exit status, since an assertion failing in
            // the child would be recorded only in the child's copy of memory.
            int failures = 0;
            for (int i = 0; i < kValues; ++i) {
                // The key is opened anew for each value, so creating and setting both compete with
                // the other processes.
                HKEY k = nullptr;
                const std::string key = "Software\\Writer" + std::to_string(w);
                if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                    nullptr) != ERROR_SUCCESS) {
                    ++failures;
                    continue;
                }
                const DWORD v = static_cast<DWORD>(i);
                const std::string name = "V" + std::to_string(i);
                if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) !=
                    ERROR_SUCCESS)
                    ++failures;
                RegCloseKey(k);
            }
            // Ends the child at once. Returning would run the fixture's destructors in the child,
            // while others still use the registry, and then go on with the remaining tests there.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Collects every child before the check below, so that the values are read after the last
    // write.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The exit code means something only after a normal exit; a child killed by a signal fails
        // here as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int w = 0; w < kWriters; ++w) {
        HKEY k = nullptr;
        const std::string key = "Software\\Writer" + std::to_string(w);
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
        for (int i = 0; i < kValues; ++i)
            EXPECT_EQ(QueryDword(k, std::string("V").append(std::to_string(i)).c_str()), static_cast<DWORD>(i)) << w << " " << i;
        RegCloseKey(k);
    }
}

// Here the writers share one key as well as the file, each through a handle of its own. Value
// names carry the writer's number, so no two threads set the same value.
TEST_F(RegistryTest, ConcurrentThreadsLoseNoWrite)
{
    constexpr int kWriters = 4;
    constexpr int kValues = 25;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([w] {
            HKEY k = nullptr;
            // A fatal failure leaves only this lambda. The thread then writes nothing, and the
            // reads after the join fail too.
            ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      &k, nullptr),
                      ERROR_SUCCESS);
            for (int i = 0; i < kValues; ++i) {
                // Unique for each writer and index: writer 2 stores 2007 under T2_7.
                const DWORD v = static_cast<DWORD>(w * 1000 + i);
                const std::string name = std::string("T").append(std::to_string(w)).append("_").append(std::to_string(i));
                EXPECT_EQ(RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
                          ERROR_SUCCESS);
            }
            RegCloseKey(k);
        });
    for (auto& t : threads)
        t.join();
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_READ, &k), ERROR_SUCCESS);
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kValues; ++i)
            EXPECT_EQ(QueryDword(k, std::string("T").append(std::to_string(w)).append("_").append(std::to_string(i)).c_str()),
                      static_cast<DWORD>(w * 1000 + i));
    RegCloseKey(k);
}

// Follows a batch from inside and outside: the writing thread sees its changes at once, while
// another thread and the file see none until the commit.
TEST_F(RegistryTest, BatchIsWrittenOnceAndSeenWhole)
{
    const BYTE one[4] = {1, 0, 0, 0};
    // Opened before the key is created, so the creation is held back together with the values.
    CRegistryBatch batch;
    HKEY k = Create(HKEY_CLASSES_ROOT, L"CLSID\\{B}");
    ASSERT_EQ(RegSetValueExW(k, L"A", 0, REG_DWORD, one, 4), ERROR_SUCCESS);
    {
        // It ends without a commit of its own. The checks below show that this neither writes the
        // file nor drops B.
        CRegistryBatch nested;  // joins the outer batch
        ASSERT_EQ(RegSetValueExW(k, L"B", 0, REG_DWORD, one, 4), ERROR_SUCCESS);
    }
    // This thread sees its changes; another thread still sees the file as it was.
    EXPECT_EQ(RegQueryValueExW(k, L"B", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // Starts as success, so the check fails if the thread doesn't report the expected error.
    // Joining right away makes the value ready to read.
    LONG seenElsewhere = ERROR_SUCCESS;
    std::thread([&] {
        HKEY other = nullptr;
        seenElsewhere = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{B}", 0, KEY_READ, &other);
    }).join();
    EXPECT_EQ(seenElsewhere, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadFile().find("{B}"), std::string::npos);

    // Only the outer commit writes. The text searched for has A and B directly under one key, in
    // the order they were set.
    EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
    const std::string text = ReadFile();
    EXPECT_NE(text.find("[HKEY_CLASSES_ROOT\\CLSID\\{B}]\n\"A\"=dword:00000001\n\"B\"=dword:00000001"),
              std::string::npos)
        << text;
    RegCloseKey(k);
}

// The explicit variable is taken as the full path, before XDG_CONFIG_HOME and then HOME, which get
// a folder and file name appended. Each call must read the environment afresh, since the variables
// change between calls.
TEST(RegistryPath, EnvironmentChoosesFile)
{
    struct Saved {
        const char* name;
        std::string value;
        // Tells an unset variable from an empty one, which the value alone can't do.
        bool set;
    };
    std::vector<Saved> saved;
    for (const char* n : {"MPEGSPLIT_REGISTRY", "XDG_CONFIG_HOME", "HOME"}) {
        const char* v = std::getenv(n);
        // Copied into a string, because the pointer from getenv may become invalid once setenv
        // changes the variable.
        saved.push_back({n, v ? v : "", v != nullptr});
    }
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_CONFIG_HOME", "/xdg", 1);
    setenv("MPEGSPLIT_REGISTRY", "/explicit/file.reg", 1);
    EXPECT_EQ(RegistryFilePath(), "/explicit/file.reg");
    unsetenv("MPEGSPLIT_REGISTRY");
    EXPECT_EQ(RegistryFilePath(), "/xdg/mpegsplit/registry.reg");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored: not absolute
    EXPECT_EQ(RegistryFilePath(), "/home/someone/.config/mpegsplit/registry.reg");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(RegistryFilePath(), "/home/someone/.config/mpegsplit/registry.reg");
    // The checks above are non-fatal, so a failing one still gets here and later tests find the
    // environment as it was.
    for (const Saved& s : saved) {
        if (s.set)
            setenv(s.name, s.value.c_str(), 1);
        else
            unsetenv(s.name);
    }
}

}  // namespace
