/*
 * Tests CMediaSample directly, without a working buffer pool: the fixture places one sample over a
 * 64-byte array and gives it an allocator that merely records what comes back. Releasing the last
 * reference makes the sample reset its properties and call ReleaseBuffer on that allocator.
 * Because the sample is a fixture member and is not deleted at a count of zero, tests can go on
 * inspecting it after that.
 */
#include <gtest/gtest.h>

#include "baseclasses/CBaseAllocator.h"
#include "baseclasses/CMediaSample.h"
#include "baseclasses/MediaType.h"

namespace {

// Owns nothing; records what its samples hand back.
class CRecordingAllocator : public CBaseAllocator {
public:
    explicit CRecordingAllocator(HRESULT* phr) : CBaseAllocator(L"recording", nullptr, phr) {}
    // Keeps the sample out of any free list, so its state after the last Release can still be
    // examined.
    HRESULT ReleaseBuffer(IMediaSample* pBuffer) override
    {
        ++m_cReleased;
        m_pLastReleased = pBuffer;
        return S_OK;
    }
    int m_cReleased = 0;
    IMediaSample* m_pLastReleased = nullptr;

protected:
    // There is nothing to free, as the fixture owns the memory.
    void Free() override {}
};

class MediaSampleTest : public ::testing::Test {
protected:
    // Declaration order matters: members are built from top to bottom, and the sample at the end
    // uses the result code, the allocator and the data array.
    HRESULT m_hr = S_OK;
    CRecordingAllocator m_allocator{&m_hr};
    BYTE m_data[64] = {};
    CMediaSample m_sample{L"sample", &m_allocator, &m_hr, m_data, sizeof(m_data)};
};

// One combination of arguments to SetTime and what GetTime then answers. expectedStop is compared
// only when a start was set.
struct TimeCase {
    const char* name;
    bool setStart, setStop;
    HRESULT expected;
    REFERENCE_TIME expectedStop;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class SampleTimeTest : public MediaSampleTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(SampleTimeTest, GetTimeReportsWhatWasSet)
{
    const TimeCase& c = GetParam();
    REFERENCE_TIME start = 1000, stop = 5000;
    // An earlier full setting must not leak into the case under test.
    ASSERT_EQ(m_sample.SetTime(&start, &stop), S_OK);
    ASSERT_EQ(m_sample.SetTime(c.setStart ? &start : nullptr, c.setStop ? &stop : nullptr), S_OK);

    // Values that no case expects, so an output left unwritten is noticed.
    REFERENCE_TIME gotStart = -1, gotStop = -1;
    EXPECT_EQ(m_sample.GetTime(&gotStart, &gotStop), c.expected);
    if (c.setStart) {
        EXPECT_EQ(gotStart, 1000);
        EXPECT_EQ(gotStop, c.expectedStop);
    }
}

// With a start alone, GetTime reports a stop one unit later: 1000 gives 1001. A result of 5000
// there would mean that the stop of the earlier setting had survived. The last argument turns each
// case's name into part of the test name.
INSTANTIATE_TEST_SUITE_P(
    Times, SampleTimeTest,
    ::testing::Values(TimeCase{"NullStartClearsTimes", false, false, VFW_E_SAMPLE_TIME_NOT_SET, 0},
                      TimeCase{"StartOnlyHasNoStop", true, false, VFW_S_NO_STOP_TIME, 1001},
                      TimeCase{"StartAndStop", true, true, S_OK, 5000}),
    [](const ::testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

TEST_F(MediaSampleTest, FreshSampleHasNoTimesAndNoMarks)
{
    EXPECT_EQ(m_hr, S_OK);
    REFERENCE_TIME a, b;
    EXPECT_EQ(m_sample.GetTime(&a, &b), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(m_sample.GetMediaTime(&a, &b), VFW_E_MEDIA_TIME_NOT_SET);
    EXPECT_EQ(m_sample.IsSyncPoint(), S_FALSE);
    EXPECT_EQ(m_sample.IsPreroll(), S_FALSE);
    EXPECT_EQ(m_sample.IsDiscontinuity(), S_FALSE);
    // An arbitrary non-null value, never dereferenced, so that the null check below proves
    // GetMediaType wrote to it.
    AM_MEDIA_TYPE* pmt = reinterpret_cast<AM_MEDIA_TYPE*>(1);
    EXPECT_EQ(m_sample.GetMediaType(&pmt), S_FALSE);
    EXPECT_EQ(pmt, nullptr);
    EXPECT_EQ(m_sample.GetSize(), 64);
    // Until a length is set, the whole buffer counts as data.
    EXPECT_EQ(m_sample.GetActualDataLength(), 64);
}

TEST_F(MediaSampleTest, MarksSetAndClearIndependently)
{
    using Set = HRESULT (CMediaSample::*)(BOOL);
    using Is = HRESULT (CMediaSample::*)();
    // Setter and getter are paired as member pointers, so that one loop can check every mark
    // against the others.
    const std::pair<Set, Is> marks[] = {
        {&CMediaSample::SetSyncPoint, &CMediaSample::IsSyncPoint},
        {&CMediaSample::SetPreroll, &CMediaSample::IsPreroll},
        {&CMediaSample::SetDiscontinuity, &CMediaSample::IsDiscontinuity},
    };
    for (const auto& [set, is] : marks) {
        EXPECT_EQ((m_sample.*set)(TRUE), S_OK);
        // With one mark set, its own getter must say S_OK and the other two S_FALSE, which would
        // fail if two marks shared a flag.
        for (const auto& [otherSet, otherIs] : marks)
            EXPECT_EQ((m_sample.*otherIs)(), otherIs == is ? S_OK : S_FALSE);
        // Cleared before the next round, which expects to find no other mark set.
        EXPECT_EQ((m_sample.*set)(FALSE), S_OK);
        EXPECT_EQ((m_sample.*is)(), S_FALSE);
    }
}

TEST_F(MediaSampleTest, ActualLengthOutsideTheBufferIsRefused)
{
    const struct {
        LONG length;
        HRESULT expected;
    } cases[] = {{0, S_OK}, {64, S_OK}, {65, VFW_E_BUFFER_OVERFLOW}, {-1, VFW_E_BUFFER_OVERFLOW}};
    for (const auto& c : cases) {
        // A known length to fall back on: after the refused 65 or -1 the sample must still report
        // 10, while 0 and 64, the two ends of the range, are accepted.
        ASSERT_EQ(m_sample.SetActualDataLength(10), S_OK);
        EXPECT_EQ(m_sample.SetActualDataLength(c.length), c.expected) << c.length;
        EXPECT_EQ(m_sample.GetActualDataLength(), c.expected == S_OK ? c.length : 10) << c.length;
    }
}

TEST_F(MediaSampleTest, SetPointerRepointsSizeAndLength)
{
    BYTE other[10];
    // Replaces pointer, size and data length together, so later length checks use 10 and no longer
    // 64.
    EXPECT_EQ(m_sample.SetPointer(other, 10), S_OK);
    BYTE* p = nullptr;
    EXPECT_EQ(m_sample.GetPointer(&p), S_OK);
    EXPECT_EQ(p, other);
    EXPECT_EQ(m_sample.GetSize(), 10);
    EXPECT_EQ(m_sample.GetActualDataLength(), 10);
    EXPECT_EQ(m_sample.SetActualDataLength(11), VFW_E_BUFFER_OVERFLOW);
    // A negative size is refused without touching the current one, as the unchanged 10 shows.
    EXPECT_EQ(m_sample.SetPointer(other, -1), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(m_sample.GetSize(), 10);
}

TEST_F(MediaSampleTest, NegativeLengthAtConstructionFails)
{
    HRESULT hr = S_OK;
    // The constructor can report failure only through hr. The sample exists all the same and must
    // hold size 0, not -5.
    CMediaSample sample(nullptr, &m_allocator, &hr, m_data, -5);
    EXPECT_EQ(hr, VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(sample.GetSize(), 0);
}

TEST_F(MediaSampleTest, MediaTypeIsAnOwnedCopy)
{
    BYTE format[3] = {1, 2, 3};
    CMediaType mt(&MEDIATYPE_Video);
    ASSERT_TRUE(mt.SetFormat(format, sizeof(format)));
    ASSERT_EQ(m_sample.SetMediaType(&mt), S_OK);
    mt.Format()[0] = 9;  // the sample's copy must not follow

    AM_MEDIA_TYPE* pmt = nullptr;
    ASSERT_EQ(m_sample.GetMediaType(&pmt), S_OK);
    ASSERT_NE(pmt, nullptr);
    EXPECT_EQ(pmt->majortype, MEDIATYPE_Video);
    ASSERT_EQ(pmt->cbFormat, 3u);
    EXPECT_EQ(pmt->pbFormat[0], 1);
    // GetMediaType gave out a separate copy, which the caller has to free.
    DeleteMediaType(pmt);

    // Passing null removes the stored type.
    EXPECT_EQ(m_sample.SetMediaType(nullptr), S_OK);
    EXPECT_EQ(m_sample.GetMediaType(&pmt), S_FALSE);
}

TEST_F(MediaSampleTest, MediaTimeNeedsBothEnds)
{
    LONGLONG start = 7, stop = 9;
    // A media time is a pair: one end alone is an error, and two nulls clear it. SetTime differs
    // in accepting a start without a stop.
    EXPECT_EQ(m_sample.SetMediaTime(&start, nullptr), E_POINTER);
    EXPECT_EQ(m_sample.SetMediaTime(&start, &stop), S_OK);
    LONGLONG a = 0, b = 0;
    EXPECT_EQ(m_sample.GetMediaTime(&a, &b), S_OK);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 9);
    EXPECT_EQ(m_sample.SetMediaTime(nullptr, nullptr), S_OK);
    EXPECT_EQ(m_sample.GetMediaTime(&a, &b), VFW_E_MEDIA_TIME_NOT_SET);
}

TEST_F(MediaSampleTest, LastReleaseReturnsSampleToAllocatorOnceWithMarksCleared)
{
    REFERENCE_TIME start = 1, stop = 2;
    m_sample.SetTime(&start, &stop);
    m_sample.SetSyncPoint(TRUE);
    m_sample.SetDiscontinuity(TRUE);
    CMediaType mt(&MEDIATYPE_Audio);
    m_sample.SetMediaType(&mt);

    // The count starts at zero, so this is the first reference.
    EXPECT_EQ(m_sample.AddRef(), 1u);
    EXPECT_EQ(m_sample.AddRef(), 2u);
    EXPECT_EQ(m_sample.Release(), 1u);
    // One reference is still out, so the sample must not have gone back yet.
    EXPECT_EQ(m_allocator.m_cReleased, 0);
    EXPECT_EQ(m_sample.Release(), 0u);
    EXPECT_EQ(m_allocator.m_cReleased, 1);
    // Compared as IMediaSample, the interface type in which the allocator received it.
    EXPECT_EQ(m_allocator.m_pLastReleased, static_cast<IMediaSample*>(&m_sample));

    // A reused sample starts clean, but still points at its memory.
    REFERENCE_TIME a, b;
    EXPECT_EQ(m_sample.GetTime(&a, &b), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(m_sample.IsSyncPoint(), S_FALSE);
    EXPECT_EQ(m_sample.IsDiscontinuity(), S_FALSE);
    AM_MEDIA_TYPE* pmt = nullptr;
    EXPECT_EQ(m_sample.GetMediaType(&pmt), S_FALSE);
    BYTE* p = nullptr;
    m_sample.GetPointer(&p);
    EXPECT_EQ(p, m_data);
}

TEST_F(MediaSampleTest, QueryInterfaceAnswersMediaSampleOnly)
{
    void* pv = nullptr;
    EXPECT_EQ(m_sample.QueryInterface(IID_IMediaSample, &pv), S_OK);
    EXPECT_EQ(pv, static_cast<IMediaSample*>(&m_sample));
    EXPECT_EQ(m_sample.QueryInterface(IID_IMemAllocator, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    // The successful query took the one reference and the refused one took none, so a single
    // Release sends the sample back to the allocator.
    m_sample.Release();
    EXPECT_EQ(m_allocator.m_cReleased, 1);
}

}  // namespace
