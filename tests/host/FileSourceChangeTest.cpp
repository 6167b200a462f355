// The file source promises the size it saw at Load: a file that shrinks under
// it, or whose name comes to mean another file, fails the reads from then on
// with ERROR_FILE_INVALID and a reason, instead of ending as a whole stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/HostPipeline.h"

namespace {

using namespace testkit;

constexpr HRESULT kFileChanged = HRESULT_FROM_WIN32(ERROR_FILE_INVALID);

struct ChangeCase {
    const char* name;
    void (*change)(const std::string& path);
    const char* said;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

const ChangeCase kChanges[] = {
    {"Shrinks", [](const std::string& path) { std::filesystem::resize_file(path, 1000); },
     "the file shrank while it was read (to 1000 bytes, from 8000 when it was opened)"},
    {"ReplacedByRename",
     [](const std::string& path) {
         std::ofstream(path + ".new", std::ios::binary) << std::string(8000, 'x');
         std::filesystem::rename(path + ".new", path);
     },
     "the file was replaced or removed while it was read"},
    {"Removed", [](const std::string& path) { std::filesystem::remove(path); },
     "the file was replaced or removed while it was read"},
};

class FileSourceChangeTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(FileSourceChangeTest, ReadsFailOnceTheFileIsNotTheOneOpened)
{
    const ChangeCase& c = GetParam();
    TempFile file("changing");
    file.Write(Bytes(8000, 0x11));
    CFileSource* pSource = new CFileSource();
    ASSERT_EQ(S_OK, pSource->Load(file.Path().c_str()));
    IAsyncReader* pReader = nullptr;
    ASSERT_EQ(S_OK, pSource->OutputPin()->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&pReader)));
    BYTE buffer[4000];
    EXPECT_EQ(S_OK, pReader->SyncRead(0, 2000, buffer));
    EXPECT_EQ("", pSource->Problem());

    c.change(file.Path());
    // The read that meets the end tells, and every read after it fails.
    EXPECT_EQ(kFileChanged, pReader->SyncRead(6000, 2000, buffer));
    EXPECT_EQ(kFileChanged, pReader->SyncRead(0, 10, buffer));
    EXPECT_EQ(c.said, pSource->Problem());
    pReader->Release();
    pSource->Release();
}

INSTANTIATE_TEST_SUITE_P(Cases, FileSourceChangeTest, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// A file that only grows is no problem: reads beyond the size at Load are
// answered, and one that meets the end of the grown file is short, as always.
TEST(FileSourceGrowthTest, AGrowingFileIsReadOnWithoutAProblem)
{
    TempFile file("growing");
    file.Write(Bytes(3000, 0x22));
    CFileSource* pSource = new CFileSource();
    ASSERT_EQ(S_OK, pSource->Load(file.Path().c_str()));
    IAsyncReader* pReader = nullptr;
    ASSERT_EQ(S_OK, pSource->OutputPin()->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&pReader)));
    BYTE buffer[2000];
    EXPECT_EQ(S_FALSE, pReader->SyncRead(2000, 2000, buffer));
    std::ofstream(file.Path(), std::ios::binary | std::ios::app) << std::string(1000, 'y');
    EXPECT_EQ(S_OK, pReader->SyncRead(2000, 2000, buffer));
    EXPECT_EQ(S_FALSE, pReader->SyncRead(3000, 2000, buffer));
    EXPECT_EQ("", pSource->Problem());
    pReader->Release();
    pSource->Release();
}

// The name means the file it meant at Load: a caller that changes its current
// folder afterwards has not replaced the file it named by a relative path.
TEST(FileSourceGrowthTest, ARelativeNameKeepsItsFileWhenTheCurrentFolderChanges)
{
    TempFile file("relative");
    file.Write(Bytes(3000, 0x33));
    const std::filesystem::path before = std::filesystem::current_path();
    const std::filesystem::path path(file.Path());
    std::filesystem::current_path(path.parent_path());
    CFileSource* pSource = new CFileSource();
    ASSERT_EQ(S_OK, pSource->Load(path.filename().c_str()));
    std::filesystem::current_path("/");
    IAsyncReader* pReader = nullptr;
    ASSERT_EQ(S_OK, pSource->OutputPin()->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&pReader)));
    BYTE buffer[2000];
    EXPECT_EQ(S_FALSE, pReader->SyncRead(2000, 2000, buffer));
    EXPECT_EQ("", pSource->Problem());
    std::filesystem::current_path(before);
    pReader->Release();
    pSource->Release();
}

}  // namespace
