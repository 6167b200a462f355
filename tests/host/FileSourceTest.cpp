// The file source as the splitter's reader sees it: the allocator it agrees, the
// length of a growing file, the reads, the request queue and its flush, the
// output type and the property set the splitter reads properties 6 to 8 from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "baseclasses/CMemAllocator.h"
#include "common/FaultyFileSource.h"
#include "common/HostPipeline.h"
#include "common/TimedStream.h"

namespace {

using namespace testkit;

Bytes Counting(std::size_t cb)
{
    Bytes bytes(cb);
    for (std::size_t i = 0; i < cb; ++i)
        bytes[i] = static_cast<BYTE>(i * 7 + 3);
    return bytes;
}

// A loaded source, its reader and an allocator agreed with it.
class FileSourceTest : public ::testing::Test {
protected:
    void Load(const Bytes& bytes)
    {
        m_file.Write(bytes);
        ASSERT_EQ(S_OK, m_pSource->Load(m_file.Path().c_str()));
        ASSERT_EQ(S_OK, m_pSource->OutputPin()->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&m_pReader)));
    }
    void TearDown() override
    {
        SafeRelease(m_pAllocator);
        SafeRelease(m_pReader);
        m_pSource->Release();
    }

    // The allocator the reader proposes: 16 × 16384, alignment 0, prefix 0.
    void AgreeAllocator(LONG cbAlign = 0)
    {
        HRESULT hr = S_OK;
        auto* pPreferred = new CMemAllocator(L"preferred", nullptr, &hr);
        IMemAllocator* pAllocator = pPreferred;
        pAllocator->AddRef();
        ALLOCATOR_PROPERTIES props{16, 16384, cbAlign, 0};
        ASSERT_EQ(S_OK, m_pReader->RequestAllocator(pAllocator, &props, &m_pAllocator));
        EXPECT_EQ(pAllocator, m_pAllocator);
        pAllocator->Release();
    }

    // A committed sample over [llStart, llStop) of the file.
    IMediaSample* SampleFor(LONGLONG llStart, LONGLONG llStop)
    {
        IMediaSample* pSample = nullptr;
        EXPECT_EQ(S_OK, m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, 0));
        REFERENCE_TIME t1 = llStart * UNITS;
        REFERENCE_TIME t2 = llStop * UNITS;
        pSample->SetTime(&t1, &t2);
        return pSample;
    }

    TempFile m_file{"source"};
    CFileSource* m_pSource = new CFileSource();
    IAsyncReader* m_pReader = nullptr;
    IMemAllocator* m_pAllocator = nullptr;
};

TEST_F(FileSourceTest, ProposedAllocatorKeepsCountAndSizeWithAlignmentOneAndNothingCommitted)
{
    Load(Counting(1000));
    AgreeAllocator(0);
    ALLOCATOR_PROPERTIES actual{};
    ASSERT_EQ(S_OK, m_pAllocator->GetProperties(&actual));
    EXPECT_EQ(16, actual.cBuffers);
    EXPECT_EQ(16384, actual.cbBuffer);
    EXPECT_EQ(1, actual.cbAlign);
    EXPECT_EQ(0, actual.cbPrefix);
    IMediaSample* pSample = nullptr;
    EXPECT_EQ(VFW_E_NOT_COMMITTED, m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, AM_GBF_NOWAIT));
}

TEST_F(FileSourceTest, LargerPowerOfTwoAlignmentIsKeptAndEnforced)
{
    Load(Counting(4096));
    AgreeAllocator(512);
    ALLOCATOR_PROPERTIES actual{};
    m_pAllocator->GetProperties(&actual);
    EXPECT_EQ(512, actual.cbAlign);
    ASSERT_EQ(S_OK, m_pAllocator->Commit());
    IMediaSample* pSample = SampleFor(100, 612);
    EXPECT_EQ(VFW_E_BADALIGN, m_pReader->SyncReadAligned(pSample));
    pSample->Release();
    m_pAllocator->Decommit();
}

TEST_F(FileSourceTest, AlignedReadFillsTheSampleTimeRangeAndIsShortAtTheEnd)
{
    const Bytes bytes = Counting(20000);
    Load(bytes);
    AgreeAllocator();
    ASSERT_EQ(S_OK, m_pAllocator->Commit());

    IMediaSample* pSample = SampleFor(1000, 1000 + 16384);
    ASSERT_EQ(S_OK, m_pReader->SyncReadAligned(pSample));
    BYTE* p = nullptr;
    pSample->GetPointer(&p);
    ASSERT_EQ(16384, pSample->GetActualDataLength());
    EXPECT_EQ(0, std::memcmp(p, bytes.data() + 1000, 16384));
    pSample->Release();

    pSample = SampleFor(16384, 32768);
    EXPECT_EQ(S_FALSE, m_pReader->SyncReadAligned(pSample));
    EXPECT_EQ(20000 - 16384, pSample->GetActualDataLength());
    pSample->Release();

    // A range larger than the buffer is refused, not read past it.
    pSample = SampleFor(0, 16385);
    EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, m_pReader->SyncReadAligned(pSample));
    pSample->Release();
    m_pAllocator->Decommit();
}

// The length is the size last seen until a read reaches it: only then may the
// file have grown for the reader, and only then is it looked at again.
TEST_F(FileSourceTest, SyncReadIsShortAtTheEndAndLengthFollowsAGrowingFileOnceAReadReachesItsEnd)
{
    const Bytes bytes = Counting(3000);
    Load(bytes);
    BYTE buffer[1000];
    EXPECT_EQ(S_OK, m_pReader->SyncRead(2000, 1000, buffer));
    EXPECT_EQ(0, std::memcmp(buffer, bytes.data() + 2000, 1000));
    EXPECT_EQ(S_FALSE, m_pReader->SyncRead(2500, 1000, buffer));
    EXPECT_EQ(E_INVALIDARG, m_pReader->SyncRead(-1, 10, buffer));

    LONGLONG llTotal = 0;
    LONGLONG llAvailable = 0;
    ASSERT_EQ(S_OK, m_pReader->Length(&llTotal, &llAvailable));
    EXPECT_EQ(3000, llTotal);
    EXPECT_EQ(3000, llAvailable);
    {
        std::ofstream file(m_file.Path(), std::ios::binary | std::ios::app);
        file.write("growing", 7);
    }
    ASSERT_EQ(S_OK, m_pReader->Length(&llTotal, &llAvailable));
    EXPECT_EQ(3000, llTotal);
    BYTE middle[100];
    EXPECT_EQ(S_OK, m_pReader->SyncRead(100, 100, middle));
    ASSERT_EQ(S_OK, m_pReader->Length(&llTotal, &llAvailable));
    EXPECT_EQ(3000, llTotal);
    Bytes tail(1007);
    EXPECT_EQ(S_OK, m_pReader->SyncRead(2000, 1007, tail.data()));
    EXPECT_EQ(0, std::memcmp(tail.data() + 1000, "growing", 7));
    ASSERT_EQ(S_OK, m_pReader->Length(&llTotal, &llAvailable));
    EXPECT_EQ(3007, llTotal);
    EXPECT_EQ(3007, llAvailable);
}

// Reads that follow one another are answered from a read-ahead window; every
// answer must be the file's bytes, across windows, after jumps, at the end, and
// after the file grew past a window that met its end.
TEST_F(FileSourceTest, ReadsAnswerTheFileBytesThroughTheReadAheadWindow)
{
    constexpr LONG kBlock = 16384;
    Bytes bytes = Counting(600 * 1024 + 123);
    Load(bytes);
    const auto size = static_cast<LONGLONG>(bytes.size());
    struct Read {
        LONGLONG llAt;
        LONG cb;
    };
    std::vector<Read> reads;
    for (LONGLONG at = 0; at < size; at += kBlock)
        reads.push_back({at, kBlock});                 // block after block, the last one short
    reads.push_back({5000, 300});                  // back to an earlier spot
    reads.push_back({5300, 2 * kBlock});           // on from there: a new window
    reads.push_back({5300 + 2 * kBlock, 30000});   // inside it
    reads.push_back({5300 + 2 * kBlock + 30000, kBlock});  // on past its end
    reads.push_back({300 * 1024, 100 * 1024});     // longer than a window
    reads.push_back({400 * 1024, 20});             // on from there
    reads.push_back({size - 5, kBlock});           // at the end
    Bytes buffer(300 * 1024);
    for (const Read& r : reads) {
        const LONG cbThere = static_cast<LONG>(std::min<LONGLONG>(r.cb, size - r.llAt));
        std::fill(buffer.begin(), buffer.end(), BYTE{0xEE});
        EXPECT_EQ(cbThere == r.cb ? S_OK : S_FALSE, m_pReader->SyncRead(r.llAt, r.cb, buffer.data()))
            << "at " << r.llAt;
        EXPECT_EQ(0, std::memcmp(buffer.data(), bytes.data() + r.llAt, static_cast<std::size_t>(cbThere)))
            << "at " << r.llAt;
    }

    // The window that met the end holds less than a block; the file grows.
    const LONGLONG llLastBlock = (size / kBlock) * kBlock;
    EXPECT_EQ(S_OK, m_pReader->SyncRead(llLastBlock - kBlock, kBlock, buffer.data()));
    EXPECT_EQ(S_FALSE, m_pReader->SyncRead(llLastBlock, kBlock, buffer.data()));
    const Bytes more = Counting(3 * kBlock);
    {
        std::ofstream file(m_file.Path(), std::ios::binary | std::ios::app);
        file.write(reinterpret_cast<const char*>(more.data()), static_cast<std::streamsize>(more.size()));
    }
    bytes.insert(bytes.end(), more.begin(), more.end());
    for (LONGLONG at = llLastBlock; at + kBlock <= static_cast<LONGLONG>(bytes.size()); at += kBlock) {
        EXPECT_EQ(S_OK, m_pReader->SyncRead(at, kBlock, buffer.data())) << "at " << at;
        EXPECT_EQ(0, std::memcmp(buffer.data(), bytes.data() + at, kBlock)) << "at " << at;
    }
}

TEST_F(FileSourceTest, RequestQueueTimesOutEmptyAndFlushCancelsWhatIsPending)
{
    const Bytes bytes = Counting(40000);
    Load(bytes);
    AgreeAllocator();
    ASSERT_EQ(S_OK, m_pAllocator->Commit());
    IMediaSample* pOut = nullptr;
    DWORD_PTR dwUser = 0;
    EXPECT_EQ(VFW_E_TIMEOUT, m_pReader->WaitForNext(0, &pOut, &dwUser));
    EXPECT_EQ(nullptr, pOut);

    IMediaSample* pFirst = SampleFor(0, 16384);
    ASSERT_EQ(S_OK, m_pReader->Request(pFirst, 7));
    ASSERT_EQ(S_OK, m_pReader->WaitForNext(0, &pOut, &dwUser));
    EXPECT_EQ(pFirst, pOut);
    EXPECT_EQ(7u, dwUser);
    BYTE* p = nullptr;
    pOut->GetPointer(&p);
    EXPECT_EQ(0, std::memcmp(p, bytes.data(), 16384));

    IMediaSample* pSecond = SampleFor(16384, 32768);
    ASSERT_EQ(S_OK, m_pReader->Request(pSecond, 8));
    ASSERT_EQ(S_OK, m_pReader->BeginFlush());
    EXPECT_EQ(VFW_E_WRONG_STATE, m_pReader->Request(pFirst, 9));
    EXPECT_EQ(VFW_E_WRONG_STATE, m_pReader->WaitForNext(0, &pOut, &dwUser));
    EXPECT_EQ(pSecond, pOut);
    EXPECT_EQ(8u, dwUser);
    EXPECT_EQ(VFW_E_WRONG_STATE, m_pReader->WaitForNext(INFINITE, &pOut, &dwUser));
    EXPECT_EQ(nullptr, pOut);
    ASSERT_EQ(S_OK, m_pReader->EndFlush());
    EXPECT_EQ(VFW_E_TIMEOUT, m_pReader->WaitForNext(0, &pOut, &dwUser));
    pFirst->Release();
    pSecond->Release();
    m_pAllocator->Decommit();
}

TEST(FileSourceFlush, BeginFlushReleasesABlockedReadAndFlushesNest)
{
    TempFile file("stall");
    file.Write(Counting(100));
    // Its first read waits for a flush, as a stalled device's would.
    auto* pSource = new testkit::CFaultyFileSource();
    pSource->BlockReadAt(0);
    ASSERT_EQ(S_OK, pSource->Load(file.Path().c_str()));
    pSource->Arm();
    IAsyncReader* pReader = nullptr;
    ASSERT_EQ(S_OK, pSource->OutputPin()->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&pReader)));
    HRESULT hrRead = S_OK;
    std::thread reader([&] {
        BYTE buffer[10];
        hrRead = pReader->SyncRead(0, 10, buffer);
    });
    ASSERT_TRUE(pSource->Blocked().Wait(INFINITE));
    // Two flushers at once (the reader thread and its control thread).
    pReader->BeginFlush();
    pReader->BeginFlush();
    reader.join();
    EXPECT_EQ(VFW_E_WRONG_STATE, hrRead);
    pReader->EndFlush();
    EXPECT_TRUE(pSource->IsFlushing());
    pReader->EndFlush();
    EXPECT_FALSE(pSource->IsFlushing());
    pReader->Release();
    pSource->Release();
}

struct OpenCase {
    const char* name;
    std::string (*path)(const std::string& existingFile);
    HRESULT hr;
};

TEST(FileSourceLoad, OpenFailuresGiveTheMatchingWin32Error)
{
    TempFile file("exists");
    file.Write(Counting(10));
    const OpenCase cases[] = {
        {"missing file", [](const std::string& f) { return f + ".missing"; }, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"directory", [](const std::string&) { return std::filesystem::temp_directory_path().string(); },
         HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
        {"file used as a folder", [](const std::string& f) { return f + "/inner"; },
         HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
    };
    for (const OpenCase& c : cases) {
        auto* pSource = new CFileSource();
        EXPECT_EQ(c.hr, pSource->Load(c.path(file.Path()).c_str())) << c.name;
        EXPECT_FALSE(pSource->IsLoaded()) << c.name;
        pSource->Release();
    }
    auto* pSource = new CFileSource();
    EXPECT_EQ(E_POINTER, pSource->Load(nullptr));
    pSource->Release();
}

struct TypeCase {
    const char* file;
    const GUID* subtype;
    double dByteRate;
};

TEST(FileSourceLoad, ByteRateIsMeasuredFromTheClockReferencesNotTheMuxRate)
{
    // Bytes between the first and the last pack over the time between their SCRs.
    // The first pack headers claim far more (program_mux_rate × 50: 55080900,
    // 1260000 and 36751850 bytes per second), a ceiling and not the rate.
    const TypeCase cases[] = {
        {"mpeg1_sys.mpg", &MEDIASUBTYPE_MPEG1System, 671744.0 * 90000 / 757031},
        {"dvd_target.vob", &MEDIASUBTYPE_MPEG2_PROGRAM, 1007616.0 * 90000 / 583801},
        {"dvd_ac3_mp2.vob", &MEDIASUBTYPE_MPEG2_PROGRAM, 1552384.0 * 90000 / 937444},
    };
    for (const TypeCase& c : cases) {
        auto* pSource = new CFileSource();
        ASSERT_EQ(S_OK, pSource->Load(SamplePath(c.file).c_str()));
        CMediaType mt;
        ASSERT_EQ(S_OK, pSource->OutputPin()->GetMediaType(0, &mt));
        EXPECT_EQ(MEDIATYPE_Stream, mt.majortype) << c.file;
        EXPECT_EQ(*c.subtype, mt.subtype) << c.file;
        EXPECT_EQ(VFW_S_NO_MORE_ITEMS, pSource->OutputPin()->GetMediaType(1, &mt));
        EXPECT_NEAR(c.dByteRate, pSource->ByteRate(), 0.01) << c.file;
        pSource->Release();
    }
}

TEST(FileSourceProperties, GrowingFileIsMeasuredAgainAsItIsNow)
{
    // 300 packs at 204800 bytes per second, then 300 more at twice that.
    auto clock = [](std::size_t i) -> std::optional<ULONGLONG> {
        return i < 300 ? i * 900 : 299 * 900 + (i - 299) * 450;
    };
    auto noPts = [](std::size_t) -> std::optional<ULONGLONG> { return std::nullopt; };
    const Bytes whole = timed_stream::TimedStream{clock, noPts}.Build(600);
    TempFile file("growing");
    file.Write(Bytes(whole.begin(), whole.begin() + 300 * timed_stream::kPack));
    auto* pSource = new CFileSource();
    ASSERT_EQ(S_OK, pSource->Load(file.Path().c_str()));
    double dRate = 0.0;
    DWORD cbReturned = 0;
    ASSERT_EQ(S_OK, pSource->Get(GUID_NULL, 6, &dRate, 8, nullptr, 0, &cbReturned));
    EXPECT_NEAR(dRate, 204800.0, 1.0);
    file.Write(whole);
    ASSERT_EQ(S_OK, pSource->Get(GUID_NULL, 6, &dRate, 8, nullptr, 0, &cbReturned));
    EXPECT_NEAR(dRate, 599.0 * 2048 * 90000 / (299 * 900 + 300 * 450), 1.0);
    pSource->Release();
}

TEST(FileSourceLoad, PackHeaderReaderTellsTheLayoutsApartAndNeedsTheWholeHeader)
{
    // MPEG-1: '0010' SCR, then marker, mux_rate 3500 (0x0DAC), marker.
    const BYTE mpeg1[] = {0x47, 0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x59};
    // MPEG-2: '01' SCR and extension, program_mux_rate 25200 (0x6270), markers.
    const BYTE mpeg2[] = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
    PackHeaderInfo info{};
    ASSERT_TRUE(FindFirstPackHeader(mpeg1, sizeof(mpeg1), &info));
    EXPECT_TRUE(info.bMpeg1);
    EXPECT_EQ(3500u, info.dwMuxRate);
    EXPECT_EQ(1u, info.dwOffset);
    EXPECT_FALSE(FindFirstPackHeader(mpeg1, sizeof(mpeg1) - 1, &info));
    ASSERT_TRUE(FindFirstPackHeader(mpeg2, sizeof(mpeg2), &info));
    EXPECT_FALSE(info.bMpeg1);
    EXPECT_EQ(25200u, info.dwMuxRate);
    EXPECT_FALSE(FindFirstPackHeader(mpeg2, sizeof(mpeg2) - 1, &info));
}

TEST(FileSourceProperties, ValuesAreWrittenIntoTheInstanceBuffer)
{
    auto* pSource = new CFileSource();
    ASSERT_EQ(S_OK, pSource->Load(SamplePath("dvd_target.vob").c_str()));
    IKsPropertySet* pProps = nullptr;
    ASSERT_EQ(S_OK, pSource->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&pProps)));

    // The splitter's form: the value's address as instance data, length 8, no
    // property data.
    double dRate = 0.0;
    DWORD cbReturned = 0;
    EXPECT_EQ(S_OK, pProps->Get(GUID_NULL, 6, &dRate, 8, nullptr, 0, &cbReturned));
    EXPECT_NEAR(1007616.0 * 90000 / 583801, dRate, 0.01);
    EXPECT_EQ(8u, cbReturned);
    LONGLONG llLimit = -1;
    EXPECT_EQ(S_OK, pProps->Get(GUID_NULL, 7, &llLimit, 8, nullptr, 0, &cbReturned));
    EXPECT_EQ(0, llLimit);
    double dClockRate = 0.0;
    EXPECT_EQ(S_OK, pProps->Get(GUID_NULL, 8, &dClockRate, 8, nullptr, 0, &cbReturned));
    EXPECT_DOUBLE_EQ(1.0, dClockRate);

    DWORD dwSupport = 0;
    EXPECT_EQ(S_OK, pProps->QuerySupported(GUID_NULL, 6, &dwSupport));
    EXPECT_EQ(KSPROPERTY_SUPPORT_GET, dwSupport);
    double dUntouched = 5.0;
    EXPECT_EQ(E_PROP_ID_UNSUPPORTED, pProps->Get(GUID_NULL, 9, &dUntouched, 8, nullptr, 0, &cbReturned));
    EXPECT_EQ(E_PROP_SET_UNSUPPORTED, pProps->Get(IID_IPin, 6, &dUntouched, 8, nullptr, 0, &cbReturned));
    EXPECT_EQ(E_INVALIDARG, pProps->Get(GUID_NULL, 6, &dUntouched, 4, nullptr, 0, &cbReturned));
    EXPECT_DOUBLE_EQ(5.0, dUntouched);
    pProps->Release();

    // A file without a pack header has no byte rate to report.
    TempFile plain("plain");
    plain.Write(Counting(5000));
    auto* pPlain = new CFileSource();
    ASSERT_EQ(S_OK, pPlain->Load(plain.Path().c_str()));
    EXPECT_EQ(E_PROP_ID_UNSUPPORTED, pPlain->Get(GUID_NULL, 6, &dUntouched, 8, nullptr, 0, &cbReturned));
    EXPECT_DOUBLE_EQ(5.0, dUntouched);
    pPlain->Release();
    pSource->Release();
}

// Every failure of the file system reaches the user by name, not as a bare code.
TEST(HResultFromErrnoTest, EveryResultHasAName)
{
    for (const int err : {ENOENT, ENOTDIR, ELOOP, EACCES, EPERM, EISDIR, EROFS, ENOMEM, EMFILE, ENFILE, ENAMETOOLONG,
                          EBADF, EINVAL, ESPIPE, EOVERFLOW, EIO, ENOSPC, ETXTBSY, EBUSY, EDQUOT, EFBIG}) {
        const HRESULT hr = HResultFromErrno(err);
        EXPECT_NE(HResultName(hr), nullptr) << std::strerror(err) << " gives " << HResultMeaning(hr);
    }
}

}  // namespace
