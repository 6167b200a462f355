/*
 * Exercises the filter mapper by writing filter records through IFilterMapper2 or the older
 * IFilterMapper, then reading them back with ListRegisteredFilters and, in one test, directly from
 * the registry keys. The fixture creates one mapper object and queries it for the second
 * interface, so both pointers act on the same registry. Each test has its own fixture and so its
 * own ScopedRegistry; checks such as "one filter listed" depend on no record surviving from
 * another test. Failures are covered as well: missing records, refused input, aggregation and a
 * corrupt registry file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ScopedRegistry.h"
#include "winapi/runtime/CoCreateInstance.h"
#include "winapi/runtime/FilterMapper.h"
#include "winapi/Registry.h"

namespace {

constexpr GUID CLSID_TestFilter = {0x1B2C3D4E, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

const REGPINTYPES kInputTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1System},
                                   {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM}};
const REGPINTYPES kVideoTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Payload},
                                   {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO}};
// The four flags are rendered, output, zero and many, in that order, so the second pin is an
// output that may have zero instances. The casts are needed because the structure declares the
// name as a non-const string. The count of 2 must match the length of the type array beside it.
const REGFILTERPINS kPins[] = {
    {const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, kInputTypes},
    {const_cast<LPWSTR>(L"Video Output"), FALSE, TRUE, TRUE, FALSE, &CLSID_NULL, nullptr, 2, kVideoTypes},
};

class FilterMapperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion here skips the test body, but TearDown still runs, so both interface
        // pointers must be null until they are filled.
        ASSERT_TRUE(m_registry.IsReady());
        ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                   reinterpret_cast<void**>(&m_pFM2)),
                  S_OK);
        ASSERT_EQ(m_pFM2->QueryInterface(IID_IFilterMapper, reinterpret_cast<void**>(&m_pFM)), S_OK);
    }
    void TearDown() override
    {
        SafeRelease(m_pFM);
        SafeRelease(m_pFM2);
    }

    static std::vector<RegisteredFilter> List()
    {
        std::vector<RegisteredFilter> filters;
        // EXPECT is used because ASSERT returns without a value and so does not compile in a
        // function that returns one.
        EXPECT_EQ(ListRegisteredFilters(&filters), S_OK);
        return filters;
    }

    // Registers the test filter under the legacy category. A cPins below the array length
    // registers just the leading pins: 1 keeps "Input" and drops "Video Output". It must not
    // exceed the length of pins.
    HRESULT RegisterTestFilter(ULONG cPins = 2, DWORD dwVersion = 1, const REGFILTERPINS* pins = kPins)
    {
        const REGFILTER2 rf2{dwVersion, 0x123456, cPins, pins};
        return m_pFM2->RegisterFilter(CLSID_TestFilter, L"Test Splitter", nullptr, &CLSID_LegacyAmFilterCategory,
                                      nullptr, &rf2);
    }

    // TearDown releases the interfaces before the members are destroyed, so the mapper is let go
    // while this registry is still in place.
    ScopedRegistry m_registry;
    IFilterMapper2* m_pFM2 = nullptr;
    IFilterMapper* m_pFM = nullptr;
};

TEST_F(FilterMapperTest, RegisteredRecordIsListedWithPinsAndTypes)
{
    ASSERT_EQ(RegisterTestFilter(), S_OK);
    const auto filters = List();
    ASSERT_EQ(filters.size(), 1u);
    const RegisteredFilter& f = filters[0];
    EXPECT_EQ(f.clsid, CLSID_TestFilter);
    EXPECT_EQ(f.name, L"Test Splitter");
    EXPECT_EQ(f.merit, 0x123456u);
    ASSERT_EQ(f.pins.size(), 2u);
    EXPECT_EQ(f.pins[0].name, L"Input");
    EXPECT_FALSE(f.pins[0].bOutput);
    EXPECT_FALSE(f.pins[0].bZero);
    ASSERT_EQ(f.pins[0].types.size(), 2u);
    EXPECT_EQ(f.pins[0].types[1].majorType, MEDIATYPE_Stream);
    EXPECT_EQ(f.pins[0].types[1].subType, MEDIASUBTYPE_MPEG2_PROGRAM);
    EXPECT_EQ(f.pins[1].name, L"Video Output");
    EXPECT_TRUE(f.pins[1].bOutput);
    EXPECT_TRUE(f.pins[1].bZero);
    EXPECT_FALSE(f.pins[1].bMany);
    EXPECT_EQ(f.pins[1].connectsToFilter, CLSID_NULL);
    EXPECT_EQ(f.pins[1].types[0].subType, MEDIASUBTYPE_MPEG1Payload);

    // The record sits where the platform keeps it.
    const std::wstring path = L"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\" +
                              GuidToString(CLSID_TestFilter);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD merit = 0;
    DWORD cb = 4;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(k, L"Merit", nullptr, &type, reinterpret_cast<BYTE*>(&merit), &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(merit, 0x123456u);
    RegCloseKey(k);
    // Type keys are numbered from zero, so "1" is the second entry of kInputTypes, MPEG2_PROGRAM.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (path + L"\\Pins\\Input\\Types\\1").c_str(), 0, KEY_READ, &k),
              ERROR_SUCCESS);
    BYTE data[128];
    // The size goes in as the buffer's capacity and comes back as the data length. Without this
    // reset the 4 left from reading Merit would make the buffer look too small.
    cb = sizeof data;
    ASSERT_EQ(RegQueryValueExW(k, L"SubType", nullptr, nullptr, data, &cb), ERROR_SUCCESS);
    EXPECT_EQ(RegStringFromData(data, cb), GuidToString(MEDIASUBTYPE_MPEG2_PROGRAM));
    RegCloseKey(k);
}

TEST_F(FilterMapperTest, ReRegistrationDropsPinsOfEarlierRecord)
{
    ASSERT_EQ(RegisterTestFilter(2), S_OK);
    // The second call names one pin instead of two. Merely overwriting keys would leave "Video
    // Output" behind, so the old record has to be removed first.
    ASSERT_EQ(RegisterTestFilter(1), S_OK);
    const auto filters = List();
    ASSERT_EQ(filters.size(), 1u);
    ASSERT_EQ(filters[0].pins.size(), 1u);
    EXPECT_EQ(filters[0].pins[0].name, L"Input");
}

TEST_F(FilterMapperTest, UnregisterTwiceReportsFileNotFound)
{
    EXPECT_EQ(m_pFM2->UnregisterFilter(nullptr, nullptr, CLSID_TestFilter), kNotFound);
    ASSERT_EQ(RegisterTestFilter(), S_OK);
    EXPECT_EQ(m_pFM2->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, CLSID_TestFilter), S_OK);
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(m_pFM2->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, CLSID_TestFilter), kNotFound);
    // The failure bit, facility 7 and Win32 code 2 combine as 0x80000000 | 7 << 16 | 2 =
    // 0x80070002.
    EXPECT_EQ(static_cast<std::uint32_t>(kNotFound), 0x80070002u);
}

TEST_F(FilterMapperTest, RefusedRecordsWriteNothing)
{
    // Pin names become registry key names, where a backslash separates levels; this one would
    // create "put" beneath "In".
    const REGFILTERPINS badName[] = {{const_cast<LPWSTR>(L"In\\put"), FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 0, nullptr}};
    // Claims two media types but gives no array to read them from.
    const REGFILTERPINS noTypes[] = {{const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 2, nullptr}};
    EXPECT_EQ(RegisterTestFilter(2, 2), E_INVALIDARG);
    EXPECT_EQ(RegisterTestFilter(1, 1, badName), E_INVALIDARG);
    EXPECT_EQ(RegisterTestFilter(1, 1, noTypes), E_INVALIDARG);
    EXPECT_EQ(m_pFM2->RegisterFilter(CLSID_TestFilter, L"x", nullptr, nullptr, nullptr, nullptr), E_POINTER);
    // The checks must finish before the first write; otherwise a refused call would leave a
    // partial record to be listed here.
    EXPECT_TRUE(List().empty());
}

// The older interface builds the same record piece by piece; types keep their
// order past ten ("10" sorts before "2" in the registry).
TEST_F(FilterMapperTest, OlderInterfaceBuildsSameRecord)
{
    // A pin can be added only to a filter that is already registered.
    EXPECT_EQ(m_pFM->RegisterPin(CLSID_TestFilter, L"Input", FALSE, FALSE, FALSE, FALSE, CLSID_NULL, nullptr),
              kNotFound);
    ASSERT_EQ(m_pFM->RegisterFilter(CLSID_TestFilter, L"Old Style", MERIT_NORMAL), S_OK);
    // The last flag, bMany, is the one set here and is checked in the listing below.
    ASSERT_EQ(m_pFM->RegisterPin(CLSID_TestFilter, L"Input", FALSE, FALSE, FALSE, TRUE, CLSID_NULL, L""), S_OK);
    std::vector<GUID> subtypes;
    for (DWORD i = 0; i < 12; ++i) {
        GUID sub = MEDIASUBTYPE_MPEG1Payload;
        // Makes each subtype distinct, 0 to 11, so the order can be checked. Sorted as text the
        // keys run 0, 1, 10, 11, 2, and index 2 would wrongly yield subtype 10.
        sub.Data1 = i;
        subtypes.push_back(sub);
        ASSERT_EQ(m_pFM->RegisterPinType(CLSID_TestFilter, L"Input", MEDIATYPE_Stream, sub), S_OK);
    }
    ASSERT_EQ(m_pFM->RegisterPin(CLSID_TestFilter, L"Out", FALSE, TRUE, FALSE, FALSE, CLSID_NULL, nullptr), S_OK);
    ASSERT_EQ(m_pFM->UnregisterPin(CLSID_TestFilter, L"Out"), S_OK);
    EXPECT_EQ(m_pFM->UnregisterPin(CLSID_TestFilter, L"Out"), kNotFound);

    const auto filters = List();
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].name, L"Old Style");
    EXPECT_EQ(filters[0].merit, MERIT_NORMAL);
    ASSERT_EQ(filters[0].pins.size(), 1u);
    EXPECT_TRUE(filters[0].pins[0].bMany);
    ASSERT_EQ(filters[0].pins[0].types.size(), subtypes.size());
    for (std::size_t i = 0; i < subtypes.size(); ++i)
        EXPECT_EQ(filters[0].pins[0].types[i].subType, subtypes[i]) << i;

    EXPECT_EQ(m_pFM->UnregisterFilter(CLSID_TestFilter), S_OK);
    EXPECT_EQ(m_pFM->UnregisterFilter(CLSID_TestFilter), kNotFound);
}

TEST_F(FilterMapperTest, BuiltInClassesAnswerBothInterfaces)
{
    IFilterMapper* pFM = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                               reinterpret_cast<void**>(&pFM)),
              S_OK);
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    ASSERT_EQ(pFM->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
    IFilterMapper2* pFM2 = nullptr;
    ASSERT_EQ(pFM->QueryInterface(IID_IFilterMapper2, reinterpret_cast<void**>(&pFM2)), S_OK);
    // COM requires one object to return the same IUnknown pointer whichever interface is asked, so
    // identity is compared on these and not on the interface pointers. Each successful query adds
    // a reference, hence the four releases below.
    ASSERT_EQ(pFM2->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
    EXPECT_EQ(a, b);  // one object identity
    // Starts non-null so that the null afterwards proves the failed query cleared it.
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(pFM->QueryInterface(IID_IClassFactory, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    a->Release();
    b->Release();
    pFM2->Release();
    pFM->Release();

    // A non-null outer object asks for aggregation, which this class refuses.
    IUnknown* outer = reinterpret_cast<IUnknown*>(m_pFM2);
    EXPECT_EQ(CoCreateInstance(CLSID_FilterMapper2, outer, CLSCTX_INPROC_SERVER, IID_IFilterMapper2, &pv),
              CLASS_E_NOAGGREGATION);
}

TEST_F(FilterMapperTest, CorruptRegistryIsReported)
{
    std::FILE* f = std::fopen(m_registry.File().c_str(), "wb");
    std::fputs("not a registry\n", f);
    // Closing flushes the text to disk before the mapper reads the file.
    std::fclose(f);
    std::vector<RegisteredFilter> filters;
    EXPECT_EQ(ListRegisteredFilters(&filters), HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT));
    // Registering has to fail too, since it works on the same unreadable file.
    EXPECT_EQ(RegisterTestFilter(), HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT));
}

}  // namespace
