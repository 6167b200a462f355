// The file source over a positioned reader (LoadReader): the splitter's reader
// sees the reader's bytes and size, the type and the timing come from them, and
// a file loaded afterwards is read again from its descriptor.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/HostPipeline.h"
#include "common/MemoryByteSource.h"
#include "common/TimedStream.h"

namespace {

using namespace testkit;

// 40 packs, clock and PTS advancing 0.04 s per pack: 2048 bytes per 3600 ticks.
Bytes Stream()
{
    timed_stream::TimedStream s;
    s.scrOf = [](std::size_t i) { return 3600 * i + 90000; };
    s.ptsOf = [](std::size_t i) { return 3600 * i + 90000 + 9000; };
    return s.Build(40);
}

TEST(FileSourceReader, TheSplittersReaderSeesTheReadersBytesSizeTypeAndTiming)
{
    CMemoryRangeReader reader(Stream());
    CFileSource* pSource = new CFileSource();
    ASSERT_EQ(S_OK, pSource->LoadReader(&reader, reader.Size(), "title"));
    EXPECT_TRUE(pSource->IsLoaded());
    EXPECT_EQ(pSource->OutputType().subtype, MEDIASUBTYPE_MPEG2_PROGRAM);
    EXPECT_NEAR(pSource->ByteRate(), 2048.0 * 25.0, 1.0);

    IAsyncReader* pAsync = nullptr;
    ASSERT_EQ(S_OK, pSource->OutputPin()->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&pAsync)));
    LONGLONG llTotal = 0, llAvailable = 0;
    ASSERT_EQ(S_OK, pAsync->Length(&llTotal, &llAvailable));
    EXPECT_EQ(llTotal, reader.Size());
    EXPECT_EQ(llAvailable, reader.Size());
    // Reads continuing one another and one across the whole: the reader's bytes.
    std::vector<BYTE> got(static_cast<std::size_t>(reader.Size()));
    for (LONGLONG at = 0; at < reader.Size(); at += 1000) {
        const LONG cb = static_cast<LONG>(std::min<LONGLONG>(1000, reader.Size() - at));
        ASSERT_EQ(S_OK, pAsync->SyncRead(at, cb, got.data() + at));
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), reader.Data().begin()));
    EXPECT_EQ(S_FALSE, pAsync->SyncRead(reader.Size() - 10, 20, got.data()));
    pAsync->Release();

    // A file loaded afterwards is read from the file, no longer from the reader.
    TempFile file{"after"};
    const Bytes other = Stream();
    file.Write(Bytes(other.begin(), other.begin() + 4096));
    ASSERT_EQ(S_OK, pSource->Load(file.Path().c_str()));
    ASSERT_EQ(S_OK, pSource->OutputPin()->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&pAsync)));
    ASSERT_EQ(S_OK, pAsync->Length(&llTotal, &llAvailable));
    EXPECT_EQ(llTotal, 4096);
    pAsync->Release();
    EXPECT_EQ(S_OK, pSource->Unload());
    EXPECT_FALSE(pSource->IsLoaded());
    pSource->Release();
}

TEST(FileSourceReader, AReaderWithoutAPackHeaderIsIdentifiedAsItsBytesShow)
{
    CMemoryRangeReader reader(Bytes(4096, 0x47));
    CFileSource* pSource = new CFileSource();
    ASSERT_EQ(S_OK, pSource->LoadReader(&reader, reader.Size(), "not a program stream"));
    EXPECT_NE(pSource->Identity().kind, InputKind::ProgramStream);
    EXPECT_EQ(E_POINTER, pSource->LoadReader(nullptr, 0, "none"));
    pSource->Release();
}

}  // namespace
