// The process's one loader of in-process server modules (what CoCreateInstance
// and every host use), and the filter mapper as a system object of its own.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "common/ScopedRegistry.h"
#include "winapi/runtime/CoCreateInstance.h"

namespace {

namespace fs = std::filesystem;

constexpr GUID CLSID_NoSuchClass = {0x5E1A7C00, 0x0B0B, 0x4C4C, {1, 2, 3, 4, 5, 6, 7, 9}};

// The module this build made (the test's environment names it).
std::string BuiltModule()
{
    const char* path = std::getenv("MPEGSPLIT_FILTER_MODULE");
    std::error_code ec;
    return path ? fs::canonical(path, ec).string() : std::string();
}

struct RefusedModule {
    const char* name;
    // The path to load, made in the folder given.
    std::string (*make)(const fs::path& folder);
    HRESULT expected;
    const char* why;  // what the reason starts with
};

void PrintTo(const RefusedModule& c, std::ostream* os) { *os << c.name; }

class LoaderRefusesTest : public ::testing::TestWithParam<RefusedModule> {};

TEST_P(LoaderRefusesTest, WhatIsNoModuleFileWithItsReason)
{
    const RefusedModule& c = GetParam();
    ScopedRegistry registry;
    const fs::path folder = fs::path(registry.File()).parent_path();
    void* h = reinterpret_cast<void*>(1);
    std::string why;
    EXPECT_EQ(LoadInprocServer(c.make(folder), &h, &why), c.expected);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoaderRefusesTest,
    ::testing::Values(
        RefusedModule{"RelativePath", [](const fs::path&) { return std::string("mpegsplit_filter.so"); },
                      CO_E_DLLNOTFOUND, "not an absolute path"},
        RefusedModule{"EmptyPath", [](const fs::path&) { return std::string(); }, CO_E_DLLNOTFOUND,
                      "not an absolute path"},
        RefusedModule{"MissingFile", [](const fs::path& f) { return (f / "missing.so").string(); },
                      CO_E_DLLNOTFOUND, "not found"},
        RefusedModule{"Folder", [](const fs::path& f) { return f.string(); }, CO_E_DLLNOTFOUND, "not found"},
        RefusedModule{"TextFile",
                      [](const fs::path& f) {
                          std::ofstream(f / "text.so") << "not a module\n";
                          return (f / "text.so").string();
                      },
                      CO_E_ERRORINDLL, "does not load as a module: "}),
    [](const ::testing::TestParamInfo<RefusedModule>& info) { return std::string(info.param.name); });

TEST(InprocServerTest, LoadsAModuleOnceForTheProcess)
{
    const std::string module = BuiltModule();
    ASSERT_FALSE(module.empty());
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(LoadInprocServer(module, &first), S_OK);
    ASSERT_EQ(LoadInprocServer(module, &second), S_OK);
    EXPECT_EQ(first, second);
    EXPECT_NE(InprocServerSymbol(first, "DllGetClassObject"), nullptr);
    EXPECT_EQ(InprocServerSymbol(first, "NoSuchEntry"), nullptr);
    EXPECT_EQ(InprocServerSymbol(nullptr, "DllGetClassObject"), nullptr);
}

TEST(InprocServerTest, ClassObjectComesThroughTheModulesEntry)
{
    const std::string module = BuiltModule();
    ASSERT_FALSE(module.empty());
    void* pv = reinterpret_cast<void*>(1);
    // The module answers for its own classes only, and that answer comes as it is.
    EXPECT_EQ(GetClassObjectOfInprocServer(module, CLSID_NoSuchClass, IID_IClassFactory, &pv),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(GetClassObjectOfInprocServer(module, CLSID_NoSuchClass, IID_IClassFactory, nullptr), E_POINTER);

    // A shared object that is no in-process server.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::fopen), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    std::error_code ec;
    const std::string library = fs::canonical(info.dli_fname, ec).string();
    ASSERT_FALSE(ec) << info.dli_fname;
    std::string why;
    pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(GetClassObjectOfInprocServer(library, CLSID_NoSuchClass, IID_IClassFactory, &pv, &why),
              CO_E_ERRORINDLL);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(why, "the module has no DllGetClassObject");
}

// An outer object that counts what is asked of it.
struct CountingOuter final : IUnknown {
    int calls = 0;
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        ++calls;
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++calls); }
    ULONG Release() override { return static_cast<ULONG>(++calls); }
};

// The system's mapper stands on its own and is not aggregatable; it must not
// lend itself to an outer object even when IUnknown is asked for.
TEST(InprocServerTest, FilterMapperRefusesAnOuterObject)
{
    ScopedRegistry registry;
    CountingOuter outer;
    for (const CLSID* clsid : {&CLSID_FilterMapper2, &CLSID_FilterMapper}) {
        void* pv = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(*clsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &pv), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(pv, nullptr);
    }
    EXPECT_EQ(outer.calls, 0);
}

TEST(InprocServerTest, FilterMapperCountsItsReferences)
{
    ScopedRegistry registry;
    IFilterMapper2* pFM2 = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                               reinterpret_cast<void**>(&pFM2)),
              S_OK);
    EXPECT_EQ(pFM2->AddRef(), 2u);
    IFilterMapper* pFM = nullptr;
    ASSERT_EQ(pFM2->QueryInterface(IID_IFilterMapper, reinterpret_cast<void**>(&pFM)), S_OK);
    EXPECT_EQ(pFM->Release(), 2u);
    EXPECT_EQ(pFM2->Release(), 1u);
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(pFM2->QueryInterface(IID_IClassFactory, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(pFM2->Release(), 0u);
}

}  // namespace
