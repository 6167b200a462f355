// The host's loader: the program's own module before a registered one, the note
// when the class is registered to another file, and the registered module when
// the program has none of its own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/ScopedRegistry.h"
#include "filter/MpegSplitterSetup.h"
#include "host/FilterLoader.h"
#include "winapi/runtime/CoCreateInstance.h"
#include "winapi/Registry.h"

namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for the life of the object.
class ScopedEnvironment {
public:
    // A null value means the variable is to be unset. The name is kept as a pointer, not copied,
    // so it must outlive the object; the callers here pass literals.
    ScopedEnvironment(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied into a string, because the storage getenv points to may change
        // with the next setenv.
        if (const char* previous = std::getenv(name))
            m_previous = previous;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        // A variable that was not set before is unset again instead of being left empty, as the
        // two are different to a reader.
        if (m_previous)
            setenv(m_name, m_previous->c_str(), 1);
        else
            unsetenv(m_name);
    }
    // A copy would restore the variable a second time, possibly after others had changed it.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_previous;
};

// Resolves links and relative parts so that two spellings of one file compare equal. If that
// fails, for instance because the file does not exist, the path comes back unchanged and nothing
// is thrown.
std::string Canonical(const std::string& path)
{
    std::error_code ec;
    const fs::path p = fs::canonical(path, ec);
    return ec ? path : p.string();
}

// Where the splitter comes from now: the module's path, or the failure.
std::string CreatedFrom(HRESULT* phr = nullptr)
{
    IBaseFilter* pFilter = nullptr;
    std::wstring used;
    const HRESULT hr = CreateMpegSplitter(&pFilter, &used);
    if (phr)
        *phr = hr;
    if (FAILED(hr))
        return std::string();
    // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
    // value; the check below then guards the Release.
    EXPECT_NE(pFilter, nullptr);
    if (pFilter)
        pFilter->Release();
    return RegWideToUtf8(used);
}

// A copy of the build's module elsewhere, registered by itself, as another build
// or installation leaves it.
class RegisteredElsewhereTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_registry.IsReady());
        const char* own = std::getenv("MPEGSPLIT_FILTER_MODULE");
        ASSERT_NE(own, nullptr) << "the test's environment names the module this build made";
        m_own = Canonical(own);
        // The copy goes next to the scoped registry's own file, apart from the module this build
        // made.
        const fs::path folder = fs::path(m_registry.File()).parent_path() / "elsewhere";
        fs::create_directories(folder);
        m_other = (folder / MPEG_SPLITTER_MODULE_FILE).string();
        fs::copy_file(m_own, m_other);
        // Made canonical only now, since the file has to exist for its path to be resolved.
        m_other = Canonical(m_other);
        ASSERT_EQ(CallMpegSplitterModuleEntry(m_other, "DllRegisterServer"), S_OK);
        std::string registered;
        // Confirms the starting point of each test: the class is registered to the copy and not to
        // the build's module.
        ASSERT_EQ(InprocServerPathOf(CLSID_MpegSplitter, &registered), S_OK);
        ASSERT_EQ(Canonical(registered), m_other);
    }

    ScopedRegistry m_registry;
    std::string m_own;
    std::string m_other;
};

TEST_F(RegisteredElsewhereTest, OwnModuleIsNotShadowedByARegisteredOne)
{
    EXPECT_EQ(CreatedFrom(), m_own);
    const std::string note = RegisteredModuleNote(m_own);
    // The note must name both modules and the registry file.
    EXPECT_NE(note.find(m_other), std::string::npos) << note;
    EXPECT_NE(note.find(m_own), std::string::npos) << note;
    EXPECT_NE(note.find(m_registry.File()), std::string::npos) << note;
    // The module the class is registered to is no other file.
    EXPECT_EQ(RegisteredModuleNote(m_other), "");
}

TEST_F(RegisteredElsewhereTest, RegisteredModuleServesAProgramWithoutItsOwn)
{
    ScopedEnvironment noModule("MPEGSPLIT_FILTER_MODULE", nullptr);
    // Clearing the variable does not rule out a module found by other means. Such a module would
    // be used before the registered one, so the test cannot show anything and is skipped.
    if (!FindMpegSplitterModule().empty())
        GTEST_SKIP() << "an installed module is found: " << FindMpegSplitterModule();
    EXPECT_EQ(Canonical(CreatedFrom()), m_other);
}

TEST_F(RegisteredElsewhereTest, NoNoteOnceTheClassIsUnregistered)
{
    ASSERT_EQ(CallMpegSplitterModuleEntry(m_other, "DllUnregisterServer"), S_OK);
    EXPECT_EQ(RegisteredModuleNote(m_own), "");
    // The build's own module does not depend on the registration, so it still serves after the
    // class is unregistered.
    EXPECT_EQ(CreatedFrom(), m_own);

    ScopedEnvironment noModule("MPEGSPLIT_FILTER_MODULE", nullptr);
    if (!FindMpegSplitterModule().empty())
        GTEST_SKIP() << "an installed module is found: " << FindMpegSplitterModule();
    HRESULT hr = S_OK;
    // With neither an own module nor a registered one, creation fails and the path is empty.
    EXPECT_EQ(CreatedFrom(&hr), "");
    EXPECT_EQ(hr, CO_E_DLLNOTFOUND);
}

TEST(FilterLoaderTest, OwnModuleIsFoundAsAnAbsolutePath)
{
    const char* own = std::getenv("MPEGSPLIT_FILTER_MODULE");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(FindMpegSplitterModule(), Canonical(own));
    EXPECT_EQ(RegisteredModuleNote(""), "");
}

TEST(FilterLoaderTest, ModuleEntryThatIsMissingIsNamed)
{
    const char* own = std::getenv("MPEGSPLIT_FILTER_MODULE");
    ASSERT_NE(own, nullptr);
    std::string why;
    // The module itself loads here, so the error is about the entry, and the message names it.
    EXPECT_EQ(CallMpegSplitterModuleEntry(Canonical(own), "NoSuchEntry", &why), CO_E_ERRORINDLL);
    EXPECT_EQ(why, "the module has no NoSuchEntry");
    // Emptied so that the next message cannot be one left from the call above.
    why.clear();
    EXPECT_EQ(CallMpegSplitterModuleEntry("relative.so", "DllRegisterServer", &why), CO_E_DLLNOTFOUND);
    EXPECT_EQ(why, "not an absolute path");
}

}  // namespace
