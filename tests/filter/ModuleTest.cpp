// The loadable module as a host meets it: its exports, registration in the
// registry file and through the filter mapper, object creation through its class
// factory and through CoCreateInstance, the unload answer, and the host's loader.
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ScopedRegistry.h"
#include "filter/MpegSplitterSetup.h"
#include "host/FilterLoader.h"
#include "winapi/runtime/CoCreateInstance.h"
#include "winapi/runtime/FilterMapper.h"
#include "winapi/Registry.h"

namespace {

using FnGetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using FnNoArguments = HRESULT (*)();

// An empty result means the path does not resolve, for instance because the file is missing, so a
// path must be resolved while its file exists. Resolving both sides first lets two spellings of
// one file, such as through a symbolic link, compare equal as text.
std::string RealPath(const std::string& path)
{
    char* real = realpath(path.c_str(), nullptr);
    if (!real)
        return {};
    std::string result = real;
    // Given a null buffer, realpath allocates its result with malloc, so the text is copied out
    // first and then released here.
    std::free(real);
    return result;
}

// The build puts the module beside the test programs' folder.
std::string BuiltModulePath()
{
    char buffer[PATH_MAX];
    // readlink writes no terminating zero. Its return value is the only length there is, which is
    // why the string below is built from buffer and n.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return {};
    const std::filesystem::path folder = std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n))).parent_path();
    // The program's own folder is tried first, then the one above it: a test at /b/tests/t looks
    // in /b/tests and then in /b.
    for (const auto& candidate : {folder / MPEG_SPLITTER_MODULE_FILE, folder.parent_path() / MPEG_SPLITTER_MODULE_FILE})
        if (std::filesystem::is_regular_file(candidate))
            return RealPath(candidate.string());
    return {};
}

// One loaded module and its four entry points, through the process's module
// loader. Never unloaded: the platform's object creation keeps modules for the
// life of the process, as objects they made may outlive any caller.
struct Module {
    // Kept exactly as given to Load, not resolved. BuiltModule passes a resolved path, so its
    // value can be compared with paths the module reports; any other caller has to resolve its
    // own.
    std::string path;
    void* handle = nullptr;
    FnGetClassObject getClassObject = nullptr;
    FnNoArguments canUnloadNow = nullptr;
    FnNoArguments registerServer = nullptr;
    FnNoArguments unregisterServer = nullptr;

    // True only when the file loads and all four entry points are found. When a symbol is missing
    // the handle stays set, because the file itself did load.
    bool Load(const std::string& file)
    {
        path = file;
        if (FAILED(LoadInprocServer(file, &handle)))
            return false;
        getClassObject = reinterpret_cast<FnGetClassObject>(InprocServerSymbol(handle, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<FnNoArguments>(InprocServerSymbol(handle, "DllCanUnloadNow"));
        registerServer = reinterpret_cast<FnNoArguments>(InprocServerSymbol(handle, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<FnNoArguments>(InprocServerSymbol(handle, "DllUnregisterServer"));
        return getClassObject && canUnloadNow && registerServer && unregisterServer;
    }
};

const Module& BuiltModule()
{
    // The first call loads the module and every later call in the process gets the same one. With
    // no file found Load is skipped and the handle stays null, which SetUp turns into a failure
    // with a readable message.
    static const Module module = [] {
        Module m;
        const std::string path = BuiltModulePath();
        if (!path.empty())
            m.Load(path);
        return m;
    }();
    return module;
}

const std::wstring kClassKey = L"CLSID\\" + GuidToString(CLSID_MpegSplitter);

// The string value of a key under HKEY_CLASSES_ROOT; false when there is none.
bool ReadClassesString(const std::wstring& key, LPCWSTR name, std::wstring* pText)
{
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    DWORD type = 0;
    BYTE data[2048];
    // Goes in as the buffer's capacity in bytes and comes back as the size of the value, which is
    // the length the text is later built from. A value larger than 2048 bytes makes the query fail
    // and reads as absent.
    DWORD cb = sizeof(data);
    const LONG r = RegQueryValueExW(k, name, nullptr, &type, data, &cb);
    // Closed before the result is judged, so the failing and the succeeding path both give the key
    // back.
    RegCloseKey(k);
    // A value of another type counts as absent too, and *pText is then left as it was.
    if (r != ERROR_SUCCESS || type != REG_SZ)
        return false;
    *pText = RegStringFromData(data, cb);
    return true;
}

// Opens the key and closes it again; an error of any kind counts as no key.
bool ClassKeyExists()
{
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kClassKey.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

// The mapper's records of the splitter's class.
std::vector<RegisteredFilter> SplitterRecords()
{
    // Returns every match rather than the first, so that a test can tell a replaced record (size
    // 1) from a doubled one (size 2).
    std::vector<RegisteredFilter> all;
    EXPECT_EQ(ListRegisteredFilters(&all), S_OK);
    std::vector<RegisteredFilter> ours;
    for (const RegisteredFilter& f : all)
        if (f.clsid == CLSID_MpegSplitter)
            ours.push_back(f);
    return ours;
}

// Each test gets a registry object of its own, while the module is shared by all tests in the
// process. An object or server lock that one test leaves behind would therefore change what
// canUnloadNow answers in a later one.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // module's entry points without checking the handle themselves.
        ASSERT_TRUE(m_registry.IsReady());
        ASSERT_NE(BuiltModule().handle, nullptr) << "no loadable " << MPEG_SPLITTER_MODULE_FILE << " beside the tests";
    }

    const Module& m_module = BuiltModule();
    ScopedRegistry m_registry;
};

TEST_F(ModuleTest, OnlyTheFourEntryPointsAreExported)
{
    // The module's own copy of the system must never stand in for the host's,
    // nor the host's for the module's (its object count answers DllCanUnloadNow).
    for (const char* name : {"g_Templates", "g_cTemplates", "_ZN11CBaseObject13ObjectsActiveEv",
                             "_Z30DllGetClassObjectFromTemplatesPK16CFactoryTemplateiRK4GUIDS4_PPv"}) {
        // Two of the names are mangled C++ names, which carry the parameter types. They have to
        // follow any change to those signatures, or the lookup asks for a symbol that nobody
        // defines.
        SCOPED_TRACE(name);
        EXPECT_EQ(InprocServerSymbol(m_module.handle, name), nullptr);
    }
}

TEST_F(ModuleTest, RegisterWritesTheClassKeyWithTheModulesOwnPath)
{
    ASSERT_EQ(m_module.registerServer(), S_OK);
    // In the reads below a null value name means the key's default value, which holds the filter's
    // name on the class key and the module's path on InprocServer32.
    std::wstring text;
    ASSERT_TRUE(ReadClassesString(kClassKey, nullptr, &text));
    EXPECT_EQ(text, L"Morvane Kestrel MPEG Splitter");
    ASSERT_TRUE(ReadClassesString(kClassKey + L"\\InprocServer32", nullptr, &text));
    EXPECT_EQ(RegWideToUtf8(text), m_module.path);
    ASSERT_TRUE(ReadClassesString(kClassKey + L"\\InprocServer32", L"ThreadingModel", &text));
    EXPECT_EQ(text, L"Both");
}

TEST_F(ModuleTest, RegisterListsTheFilterWithItsPinsAtMeritZero)
{
    ASSERT_EQ(m_module.registerServer(), S_OK);
    // Registering again replaces the record.
    ASSERT_EQ(m_module.registerServer(), S_OK);
    const std::vector<RegisteredFilter> records = SplitterRecords();
    ASSERT_EQ(records.size(), 1u);
    const RegisteredFilter& f = records[0];
    EXPECT_EQ(f.name, L"Morvane Kestrel MPEG Splitter");
    // DirectShow passes over filters of so low a merit when it builds a graph by itself, so the
    // splitter has to be asked for by its class.
    EXPECT_EQ(f.merit, 0u);

    // One row per pin, in the order the mapper returns them. The two media types of a pin share
    // their major type, hence one major column beside two subtype columns.
    const struct {
        LPCWSTR name;
        BOOL bOutput;
        BOOL bZero;
        GUID major;
        GUID sub1;
        GUID sub2;
    } expected[] = {
        // The mapper lists pins by name.
        {L"Audio Output", TRUE, TRUE, MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG1AudioPayload},
        {L"Input", FALSE, FALSE, MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1System, MEDIASUBTYPE_MPEG2_PROGRAM},
        {L"Video Output", TRUE, TRUE, MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG2_VIDEO},
    };
    // Fatal, because the loop runs over f.pins and uses the same index in expected.
    ASSERT_EQ(f.pins.size(), std::size(expected));
    for (std::size_t i = 0; i < f.pins.size(); ++i) {
        const RegisteredPin& pin = f.pins[i];
        SCOPED_TRACE(RegWideToUtf8(pin.name));
        EXPECT_EQ(pin.name, expected[i].name);
        EXPECT_EQ(pin.bOutput, expected[i].bOutput);
        EXPECT_EQ(pin.bZero, expected[i].bZero);
        EXPECT_EQ(pin.bRendered, FALSE);
        EXPECT_EQ(pin.bMany, FALSE);
        EXPECT_EQ(pin.connectsToFilter, CLSID_NULL);
        EXPECT_TRUE(pin.connectsToPin.empty());
        // Fatal as well, since the next lines read types[0] and types[1] unconditionally.
        ASSERT_EQ(pin.types.size(), 2u);
        EXPECT_EQ(pin.types[0].majorType, expected[i].major);
        EXPECT_EQ(pin.types[0].subType, expected[i].sub1);
        EXPECT_EQ(pin.types[1].majorType, expected[i].major);
        EXPECT_EQ(pin.types[1].subType, expected[i].sub2);
    }
}

TEST_F(ModuleTest, UnregisterRemovesTheClassKeyAndTheFilterRecord)
{
    ASSERT_EQ(m_module.registerServer(), S_OK);
    // Both records are shown to exist first; otherwise their absence at the end would prove
    // nothing about unregistering.
    ASSERT_TRUE(ClassKeyExists());
    ASSERT_EQ(SplitterRecords().size(), 1u);

    EXPECT_EQ(m_module.unregisterServer(), S_OK);
    EXPECT_FALSE(ClassKeyExists());
    EXPECT_TRUE(SplitterRecords().empty());
}

TEST_F(ModuleTest, UnregisteringWhatWasNeverRegisteredSucceeds)
{
    EXPECT_EQ(m_module.unregisterServer(), S_OK);
    EXPECT_FALSE(ClassKeyExists());
}

TEST_F(ModuleTest, ClassFactoryCreatesTheSplitter)
{
    // The factory must be obtainable under either interface. Both rounds hold it as IUnknown, from
    // which IClassFactory derives, and then query for IClassFactory, so one body serves the two.
    for (const GUID& iid : {IID_IClassFactory, IID_IUnknown}) {
        IUnknown* pUnknown = nullptr;
        ASSERT_EQ(m_module.getClassObject(CLSID_MpegSplitter, iid, reinterpret_cast<void**>(&pUnknown)), S_OK);
        IClassFactory* pFactory = nullptr;
        ASSERT_EQ(pUnknown->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&pFactory)), S_OK);
        // pFactory holds a reference of its own from QueryInterface, so the first one can go.
        pUnknown->Release();

        IBaseFilter* pFilter = nullptr;
        ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&pFilter)), S_OK);
        pFactory->Release();
        // Starts as the null GUID so that a GetClassID which returned S_OK without writing would
        // still fail the comparison.
        CLSID clsid = GUID_NULL;
        EXPECT_EQ(pFilter->GetClassID(&clsid), S_OK);
        EXPECT_EQ(clsid, CLSID_MpegSplitter);
        IKsPropertySet* pProps = nullptr;
        ASSERT_EQ(pFilter->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&pProps)), S_OK);
        DWORD support = 0;
        EXPECT_EQ(pProps->QuerySupported(GUID_NULL, 1, &support), S_OK);
        EXPECT_EQ(support, KSPROPERTY_SUPPORT_GET);
        // The query for IKsPropertySet added a second reference to the filter; this releases that
        // one and the next line the one from CreateInstance.
        pProps->Release();
        pFilter->Release();
    }
}

TEST_F(ModuleTest, ClassObjectIsRefusedForAnotherClassOrInterface)
{
    const struct {
        const char* name;
        GUID clsid;
        GUID iid;
        HRESULT hr;
    } cases[] = {
        {"another class", CLSID_FilterMapper2, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"the null class", CLSID_NULL, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"another interface", CLSID_MpegSplitter, IID_IBaseFilter, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null start value, never dereferenced, shows that a refused call itself sets the
        // out pointer to null.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(m_module.getClassObject(c.clsid, c.iid, &p), c.hr);
        EXPECT_EQ(p, nullptr);
    }
}

// The caller owns the returned reference. The check here is non-fatal because gtest's ASSERT
// macros need a void function, so each caller asserts that the pointer is not null.
IClassFactory* GetFactory(const Module& module)
{
    IClassFactory* pFactory = nullptr;
    EXPECT_EQ(module.getClassObject(CLSID_MpegSplitter, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)),
              S_OK);
    return pFactory;
}

TEST_F(ModuleTest, CanUnloadOnlyWhenNoObjectAndNoLockRemains)
{
    // The starting point: nothing may be left over from earlier tests in this process, or the
    // S_FALSE answers below could have another cause.
    ASSERT_EQ(m_module.canUnloadNow(), S_OK);

    // A live filter (the factory gone).
    IClassFactory* pFactory = GetFactory(m_module);
    ASSERT_NE(pFactory, nullptr);
    IBaseFilter* pFilter = nullptr;
    ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&pFilter)), S_OK);
    // With the factory released, the filter alone accounts for the S_FALSE that follows.
    pFactory->Release();
    EXPECT_EQ(m_module.canUnloadNow(), S_FALSE);
    pFilter->Release();
    EXPECT_EQ(m_module.canUnloadNow(), S_OK);

    // A lock on the server outlives the factory that took it.
    pFactory = GetFactory(m_module);
    ASSERT_NE(pFactory, nullptr);
    ASSERT_EQ(pFactory->LockServer(TRUE), S_OK);
    pFactory->Release();
    EXPECT_EQ(m_module.canUnloadNow(), S_FALSE);
    // The lock belongs to the module, not to one factory, so a factory fetched anew can undo it.
    // The unlock must balance the lock, as the module stays loaded for the tests after this one.
    pFactory = GetFactory(m_module);
    ASSERT_NE(pFactory, nullptr);
    ASSERT_EQ(pFactory->LockServer(FALSE), S_OK);
    pFactory->Release();
    EXPECT_EQ(m_module.canUnloadNow(), S_OK);
}

TEST_F(ModuleTest, CoCreateInstanceFindsTheRegisteredModule)
{
    // The first attempt comes before registration and must fail, which shows that the later
    // success is due to the registry entry and not to the module being loaded already.
    IBaseFilter* pFilter = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_MpegSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&pFilter)),
              REGDB_E_CLASSNOTREG);

    ASSERT_EQ(m_module.registerServer(), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_MpegSplitter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&pFilter)),
              S_OK);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(pFilter->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_MpegSplitter);
    pFilter->Release();
    EXPECT_EQ(m_module.canUnloadNow(), S_OK);
}

// The splitter as the host's loader makes it, and the module it came from.
void ExpectLoaderCreatesFrom(const std::string& expectedModule)
{
    IBaseFilter* pFilter = nullptr;
    std::wstring used;
    ASSERT_EQ(CreateMpegSplitter(&pFilter, &used), S_OK);
    ASSERT_NE(pFilter, nullptr);
    EXPECT_EQ(RegWideToUtf8(used), expectedModule);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(pFilter->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_MpegSplitter);
    // Needed for the caller too, which ends by checking that no object of either module is left.
    pFilter->Release();
}

// The one the build made (the program's own), whether or not another file is
// registered; the registered one serves only a program without its own
// (tests/host/FilterLoaderTest.cpp).
TEST_F(ModuleTest, LoaderPrefersTheBuiltModuleToTheRegisteredOne)
{
    // A copy elsewhere, registered by itself: the registration names the copy.
    const std::filesystem::path folder = std::filesystem::path(m_registry.File()).parent_path() / "installed";
    std::filesystem::create_directories(folder);
    const std::string copyPath = (folder / MPEG_SPLITTER_MODULE_FILE).string();
    // copy_file without options refuses to overwrite, so the target must not exist yet, neither
    // here nor at the second copy below.
    std::filesystem::copy_file(m_module.path, copyPath);
    Module copy;
    ASSERT_TRUE(copy.Load(copyPath));
    // Called through the copy's own entry point, because a module registers the path it was itself
    // loaded from.
    ASSERT_EQ(copy.registerServer(), S_OK);
    // Taken now because the next block deletes the file, and RealPath gives an empty string for a
    // missing one, which the search in the note below would find in any text.
    const std::string copyRealPath = RealPath(copyPath);

    {
        SCOPED_TRACE("registered file missing");
        // Only the directory entry goes. On Linux the image already loaded stays mapped, so the
        // copy's entry points can still be called at the end, while the registration now names a
        // missing file.
        std::filesystem::remove(copyPath);
        ExpectLoaderCreatesFrom(m_module.path);
    }
    {
        SCOPED_TRACE("registered");
        // Puts a file back under the registered path; the registration itself was never touched,
        // so it names an existing module again.
        std::filesystem::copy_file(m_module.path, copyPath);
        ExpectLoaderCreatesFrom(m_module.path);
        EXPECT_NE(RegisteredModuleNote(m_module.path).find(copyRealPath), std::string::npos);
    }
    {
        SCOPED_TRACE("not registered");
        // Both modules register the same class, so the built one can remove the entry that the
        // copy wrote.
        ASSERT_EQ(m_module.unregisterServer(), S_OK);
        ExpectLoaderCreatesFrom(m_module.path);
    }
    // Each module is asked separately, so an object left alive in either would show.
    EXPECT_EQ(copy.canUnloadNow(), S_OK);
    EXPECT_EQ(m_module.canUnloadNow(), S_OK);
    EXPECT_EQ(CreateMpegSplitter(nullptr, nullptr), E_POINTER);
}

}  // namespace
