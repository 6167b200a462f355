/*
 * Registers two made-up classes, reads back what was written, and checks how removal and object
 * creation behave afterwards. The fixture's registry backs every test, and results are read in two
 * ways: single values straight from the class keys, and filter records through the list function.
 * One group covers registering, replacing, removing and a damaged registry file. The other
 * registers a module path that cannot serve the class and checks the error that CoCreateInstance
 * gives.
 */
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ScopedRegistry.h"
#include "winapi/runtime/CoCreateInstance.h"
#include "winapi/runtime/FilterMapper.h"
#include "baseclasses/ModuleRegistration.h"
#include "winapi/Registry.h"

namespace {

namespace fs = std::filesystem;

// The two ids differ in their first field alone, so a lookup that confused them would show.
constexpr GUID CLSID_FakeSplitter = {0x5A5A0001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr GUID CLSID_FakeHelper = {0x5A5A0002, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1System},
                                             {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM}};
const AMOVIESETUP_MEDIATYPE kAudioTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Payload},
                                             {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload}};
// The input pin is declared first, but the register test expects the list to return the audio pin
// first, so the two orders must not be mixed up. The casts are there because the name field is a
// non-const pointer.
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, kInputTypes},
    {const_cast<LPWSTR>(L"Audio Output"), FALSE, TRUE, TRUE, FALSE, &CLSID_NULL, nullptr, 2, kAudioTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_FakeSplitter, L"Fake Splitter", 0, 2, kPins};

// Registration creates no objects, so the templates need a factory function but not a working one.
// It reports E_NOTIMPL and returns null.
CUnknown* NoObject(LPUNKNOWN, HRESULT* phr)
{
    *phr = E_NOTIMPL;
    return nullptr;
}

// A filter with a setup record and a plain class without one.
const CFactoryTemplate kTemplates[] = {
    {L"Fake Splitter", &CLSID_FakeSplitter, NoObject, nullptr, &kSetup},
    {L"Fake Helper", &CLSID_FakeHelper, NoObject, nullptr, nullptr},
};

class ModuleRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_registry.IsReady()); }

    // Reads a string value under HKEY_CLASSES_ROOT; a null name means the key's default value. A
    // missing key and an empty string both come back as an empty string, so a test that must tell
    // them apart passes result and looks at the error code.
    static std::wstring DefaultValue(const std::wstring& key, LPCWSTR name = nullptr, LONG* result = nullptr)
    {
        HKEY k = nullptr;
        LONG r = RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k);
        BYTE data[1024];
        DWORD cb = sizeof data;
        // From here r holds either the error of the open or the result of the query, so the caller
        // learns of a failure in either step. The key is closed whatever the query gives.
        if (r == ERROR_SUCCESS) {
            r = RegQueryValueExW(k, name, nullptr, nullptr, data, &cb);
            RegCloseKey(k);
        }
        if (result)
            *result = r;
        return r == ERROR_SUCCESS ? RegStringFromData(data, cb) : std::wstring();
    }

    // A failed listing is recorded as a test failure, and the caller still gets the vector,
    // possibly empty.
    static std::vector<RegisteredFilter> List()
    {
        std::vector<RegisteredFilter> filters;
        EXPECT_EQ(ListRegisteredFilters(&filters), S_OK);
        return filters;
    }

    ScopedRegistry m_registry;
};

// Both templates must get a class key with their name. The module path and the threading model are
// checked on the splitter, whose setup record must also come back as a filter with its pins and
// media types.
TEST_F(ModuleRegistrationTest, RegisterWritesClassKeysAndFilterRecord)
{
    ASSERT_EQ(AMovieDllRegisterServer2(TRUE, kTemplates, 2, L"/opt/fake/module.so"), S_OK);
    const std::wstring classKey = L"CLSID\\" + GuidToString(CLSID_FakeSplitter);
    EXPECT_EQ(DefaultValue(classKey), L"Fake Splitter");
    EXPECT_EQ(DefaultValue(classKey + L"\\InprocServer32"), L"/opt/fake/module.so");
    EXPECT_EQ(DefaultValue(classKey + L"\\InprocServer32", L"ThreadingModel"), L"Both");
    EXPECT_EQ(DefaultValue(L"CLSID\\" + GuidToString(CLSID_FakeHelper)), L"Fake Helper");

    const auto filters = List();
    ASSERT_EQ(filters.size(), 1u);  // only the template with a setup record
    EXPECT_EQ(filters[0].clsid, CLSID_FakeSplitter);
    EXPECT_EQ(filters[0].name, L"Fake Splitter");
    EXPECT_EQ(filters[0].merit, 0u);
    ASSERT_EQ(filters[0].pins.size(), 2u);
    // Index 0 here is the second entry of kPins, and index 1 is the first.
    EXPECT_EQ(filters[0].pins[0].name, L"Audio Output");
    EXPECT_TRUE(filters[0].pins[0].bZero);
    EXPECT_EQ(filters[0].pins[1].name, L"Input");
    ASSERT_EQ(filters[0].pins[1].types.size(), 2u);
    EXPECT_EQ(filters[0].pins[1].types[0].subType, MEDIASUBTYPE_MPEG1System);

    // Registering again replaces, never duplicates.
    ASSERT_EQ(AMovieDllRegisterServer2(TRUE, kTemplates, 2, L"/opt/fake/module.so"), S_OK);
    EXPECT_EQ(List().size(), 1u);
}

// Unregistering takes no module path, since the class ids in the templates are enough to find what
// to remove.
TEST_F(ModuleRegistrationTest, UnregisterRemovesRecordThenClassTree)
{
    ASSERT_EQ(AMovieDllRegisterServer2(TRUE, kTemplates, 2, L"/opt/fake/module.so"), S_OK);
    ASSERT_EQ(AMovieDllRegisterServer2(FALSE, kTemplates, 2, nullptr), S_OK);
    EXPECT_TRUE(List().empty());
    // Both classes are checked, because the helper has no filter record and its key must go all
    // the same.
    for (const GUID* clsid : {&CLSID_FakeSplitter, &CLSID_FakeHelper}) {
        // Starts as success, so the error must come from the read.
        LONG r = 0;
        DefaultValue(L"CLSID\\" + GuidToString(*clsid), nullptr, &r);
        EXPECT_EQ(r, ERROR_FILE_NOT_FOUND);
    }
    // Never registered: still a success.
    EXPECT_EQ(AMovieDllRegisterServer2(FALSE, kTemplates, 2, nullptr), S_OK);
}

// With no path given, the registered module must be the program that runs the test. The expected
// path is taken from /proc/self/exe and resolved to its real file, so that a symbolic link on the
// way does not make the two differ.
TEST_F(ModuleRegistrationTest, DefaultModulePathIsThisProgram)
{
    // A count of 1 registers the splitter and leaves the helper out.
    ASSERT_EQ(AMovieDllRegisterServer2(TRUE, kTemplates, 1, nullptr), S_OK);
    const std::wstring path = DefaultValue(L"CLSID\\" + GuidToString(CLSID_FakeSplitter) + L"\\InprocServer32");
    const std::string self = fs::canonical("/proc/self/exe").string();
    EXPECT_EQ(path, std::wstring(self.begin(), self.end()));
    // A null address belongs to no module, which gives an empty path and no error.
    EXPECT_EQ(ModulePathOf(nullptr), L"");
}

// Another process unregisters the class between the open of its key and the
// read of the path: the class is then simply not registered, so that a host
// falls back to a module of its own instead of failing with ERROR_KEY_DELETED.
TEST_F(ModuleRegistrationTest, ClassUnregisteredWhileItsPathIsReadIsNotRegistered)
{
    ASSERT_EQ(AMovieDllRegisterServer2(TRUE, kTemplates, 1, L"/opt/fake/module.so"), S_OK);
    const std::wstring classKey = L"CLSID\\" + GuidToString(CLSID_FakeSplitter);
    // The handle is opened first and kept across the unregistration, which puts the removal
    // exactly between open and read without a second process.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (classKey + L"\\InprocServer32").c_str(), 0, KEY_READ, &k),
              ERROR_SUCCESS);
    std::string path;
    // Reading once while the class exists shows that the handle works, so the later failure must
    // come from the removal.
    EXPECT_EQ(InprocServerPathOfKey(k, &path), S_OK);
    EXPECT_EQ(path, "/opt/fake/module.so");
    ASSERT_EQ(AMovieDllRegisterServer2(FALSE, kTemplates, 1, nullptr), S_OK);
    EXPECT_EQ(InprocServerPathOfKey(k, &path), REGDB_E_CLASSNOTREG);
    RegCloseKey(k);
}

// Neither registering nor unregistering may write over a registry file that cannot be parsed,
// because that would destroy whatever else the file held. The text breaks off inside a quoted
// name, and the file must be the same byte for byte after both calls.
TEST_F(ModuleRegistrationTest, CorruptRegistryFailsAndStaysUntouched)
{
    const std::string text = "REGEDIT4\n[HKCR\\CLSID]\n\"broken\n";
    std::ofstream(m_registry.File(), std::ios::binary) << text;
    EXPECT_EQ(AMovieDllRegisterServer2(TRUE, kTemplates, 2, L"/opt/fake/module.so"),
              HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT));
    EXPECT_EQ(AMovieDllRegisterServer2(FALSE, kTemplates, 2, nullptr), HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT));
    // Binary mode on both the write and the read keeps the comparison exact.
    std::ifstream f(m_registry.File(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), text);
}

// The label serves as the test's name suffix and as its printed form.
struct ModuleCase {
    const char* label;
    std::wstring modulePath;  // empty: the class is not registered at all
    HRESULT expected;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.label; }

class CoCreateInstanceModuleTest : public ModuleRegistrationTest, public ::testing::WithParamInterface<ModuleCase> {};

// A shared object that exists but has no DllGetClassObject: the C++ runtime
// (std::terminate, which no sanitizer replaces, lives in it).
std::wstring LibraryWithoutExport()
{
    // Any address inside a module is enough for ModulePathOf to name that module. The typed
    // pointer fixes which function is meant before the cast.
    void (*terminate)() noexcept = &std::terminate;
    return ModulePathOf(reinterpret_cast<const void*>(terminate));
}

// Registration accepts a path without looking at the module, so a bad one shows up when an object
// is asked for. The output pointer starts as non-null, so the null at the end proves that the
// failing call cleared it.
TEST_P(CoCreateInstanceModuleTest, RefusesWhatCannotServeTheClass)
{
    const ModuleCase& c = GetParam();
    if (!c.modulePath.empty()) {
        ASSERT_EQ(AMovieDllRegisterServer2(TRUE, kTemplates, 1, c.modulePath.c_str()), S_OK);
    }
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_FakeSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &pv), c.expected);
    EXPECT_EQ(pv, nullptr);
}

// The error codes tell the cases apart. A relative path and a missing file both count as a module
// not found; a file that exists but is no shared object, and a library without the export, count
// as errors in the module.
INSTANTIATE_TEST_SUITE_P(
    Modules, CoCreateInstanceModuleTest,
    ::testing::Values(ModuleCase{"NotRegistered", L"", REGDB_E_CLASSNOTREG},
                      ModuleCase{"RelativePath", L"lib/module.so", CO_E_DLLNOTFOUND},
                      ModuleCase{"MissingFile", L"/nonexistent/mpegsplit/module.so", CO_E_DLLNOTFOUND},
                      ModuleCase{"NotAModule", L"/proc/self/status", CO_E_ERRORINDLL},
                      ModuleCase{"NoExport", LibraryWithoutExport(), CO_E_ERRORINDLL}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
