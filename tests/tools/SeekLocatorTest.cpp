// The seek locator on small program streams of one video packet per 2048-byte
// pack, 25 pictures per second: which packet it takes as the entry point, how
// far it reads back for one, and what it says of a clock that restarts.
#include "analysis/SeekLocator.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "parser/NalStreams.h"
#include "parser/PesBuilder.h"
#include "common/MemoryByteSource.h"

namespace {

constexpr std::size_t kPack = 2048;
constexpr ULONGLONG kTicksPerPicture = 3600;
constexpr ULONGLONG kStartPts = 90000;

Bytes Unit(std::initializer_list<BYTE> nal)
{
    Bytes b = {0x00, 0x00, 0x00, 0x01};
    b.insert(b.end(), nal);
    return b;
}
Bytes Unit(const Bytes& nal)
{
    Bytes b = {0x00, 0x00, 0x00, 0x01};
    AppendBytes(b, nal);
    return b;
}
Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        AppendBytes(b, p);
    return b;
}

const Bytes kAud = Unit({0x09, 0xF0});
// Slice headers: first_mb_in_slice 0 / first_slice_segment_in_pic_flag 1, then filler.
const Bytes kH264Idr = Unit({0x65, 0x88, 0x84, 0x00, 0x21, 0xFF, 0xFE});
const Bytes kH264P = Unit({0x41, 0x9A, 0x24, 0x18, 0x8A, 0xFF});
// SEI: recovery_point (payloadType 6, 1 byte), rbsp trailing bits.
const Bytes kRecoverySei = Unit({0x06, 0x06, 0x01, 0xC4, 0x80});
const Bytes kH264Sets = Join({Unit(nal::H264Sps()), Unit(nal::H264Pps())});
const Bytes kHevcSets = Join({Unit(nal::HevcVps()), Unit(nal::HevcSps()), Unit(nal::HevcPps())});
const Bytes kHevcCra = Unit({0x2A, 0x01, 0xAF, 0x1D, 0x20});
const Bytes kHevcTrail = Unit({0x02, 0x01, 0xAF, 0x1D, 0x20});
const Bytes kSequenceHeader = {0x00, 0x00, 0x01, 0xB3, 0x16, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
const Bytes kPicture = {0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8};

// Picture i's access unit; what follows it in the pack in a packet without a PTS.
struct Picture {
    Bytes unit;
    Bytes tail;
};

Bytes BuildStream(std::size_t cPictures, const std::function<Picture(std::size_t)>& pictureOf,
                  const std::function<ULONGLONG(std::size_t)>& ptsOf = {})
{
    PackBuilder b;
    for (std::size_t i = 0; i < cPictures; ++i) {
        const Picture pic = pictureOf(i);
        const ULONGLONG pts = ptsOf ? ptsOf(i) : kStartPts + i * kTicksPerPicture;
        b.Pack().Add(PesBuilder(0xE0).Pts(pts).Payload(pic.unit).Filler(600, 0x5A));
        if (!pic.tail.empty())
            b.Add(PesBuilder(0xE0).Payload(pic.tail).Filler(300, 0x5A));
        b.PadPackTo(kPack);
    }
    return b.Build();
}

struct LandingCase {
    const char* name;
    SeekEntry entry;
    std::function<Picture(std::size_t)> pictureOf;
    double seconds;
    std::size_t expected;  // the picture whose pack the run starts at
};

void PrintTo(const LandingCase& c, std::ostream* os) { *os << c.name; }

Picture EveryTwentyFifth(std::size_t i, const Bytes& entry, const Bytes& other)
{
    return {i % 25 == 0 ? entry : other, {}};
}

const LandingCase kLandings[] = {
    {"H264IdrPicture", SeekEntry::H264,
     [](std::size_t i) { return EveryTwentyFifth(i, Join({kAud, kH264Sets, kH264Idr}), Join({kAud, kH264P})); }, 5.5,
     125},
    {"H264RecoveryPoint", SeekEntry::H264,
     [](std::size_t i) {
         return EveryTwentyFifth(i, Join({kAud, kH264Sets, kRecoverySei, kH264P}), Join({kAud, kH264P}));
     },
     5.5, 125},
    {"H264EntryAtTheTimeItself", SeekEntry::H264,
     [](std::size_t i) { return EveryTwentyFifth(i, Join({kH264Sets, kH264Idr}), kH264P); }, 5.0, 125},
    // An IDR picture without its SPS and PPS cannot start a decoder.
    {"H264IdrWithoutParameterSetsIsNoEntry", SeekEntry::H264,
     [](std::size_t i) {
         return EveryTwentyFifth(i, i == 0 ? Join({kH264Sets, kH264Idr}) : kH264Idr, kH264P);
     },
     5.5, 0},
    // A P picture after parameter sets is no entry either.
    {"H264PPictureWithParameterSetsIsNoEntry", SeekEntry::H264,
     [](std::size_t i) {
         return EveryTwentyFifth(i, Join({kH264Sets, i == 0 ? kH264Idr : kH264P}), kH264P);
     },
     5.5, 0},
    // The packet with the PTS holds the parameter sets, the next one the slice.
    {"H264IdrSliceInTheNextPacket", SeekEntry::H264,
     [](std::size_t i) { return i % 25 == 0 ? Picture{Join({kAud, kH264Sets}), kH264Idr} : Picture{kH264P, {}}; },
     5.5, 125},
    {"HevcCraPicture", SeekEntry::Hevc,
     [](std::size_t i) { return EveryTwentyFifth(i, Join({kHevcSets, kHevcCra}), kHevcTrail); }, 5.5, 125},
    {"HevcTrailingPictureWithParameterSetsIsNoEntry", SeekEntry::Hevc,
     [](std::size_t i) { return EveryTwentyFifth(i, Join({kHevcSets, i == 0 ? kHevcCra : kHevcTrail}), kHevcTrail); },
     5.5, 0},
    {"Mpeg2SequenceHeader", SeekEntry::SequenceHeader,
     [](std::size_t i) { return EveryTwentyFifth(i, Join({kSequenceHeader, kPicture}), kPicture); }, 5.5, 125},
    // Before the first entry: the stream's first entry.
    {"TimeBeforeTheFirstEntry", SeekEntry::H264,
     [](std::size_t i) { return Picture{i == 3 ? Join({kH264Sets, kH264Idr}) : kH264P, {}}; }, 0.0, 3},
};

class LocatorLands : public ::testing::TestWithParam<LandingCase> {};

TEST_P(LocatorLands, OnTheLastEntryPointAtOrBeforeTheTime)
{
    const LandingCase& c = GetParam();
    const Bytes stream = BuildStream(300, c.pictureOf);
    CMemoryRangeReader reader(stream);
    SeekSearch search;
    search.entry = c.entry;
    search.llResolution = 16384;
    SeekPoint point;
    ASSERT_EQ(LocateSeekPoint(&reader, static_cast<LONGLONG>(stream.size()), kStartPts,
                              std::llround(c.seconds * 90000), 0xE0, search, &point),
              S_OK);
    ASSERT_TRUE(point.bFound);
    EXPECT_EQ(point.llOffset, static_cast<LONGLONG>(c.expected * kPack));
    EXPECT_EQ(point.llEntryTicks, static_cast<LONGLONG>(c.expected * kTicksPerPicture));
    EXPECT_FALSE(point.bFallback);
    EXPECT_FALSE(point.bClockRestart);
}

INSTANTIATE_TEST_SUITE_P(Entries, LocatorLands, ::testing::ValuesIn(kLandings),
                         [](const ::testing::TestParamInfo<LandingCase>& info) { return info.param.name; });

// Video packets without a PTS beside audio packets with one, in every other
// pack: an entry takes the time of the last audio packet before it, and the run
// starts at that packet's pack, since the splitter delivers nothing before its
// first timestamp.
TEST(SeekLocatorUntimedVideo, EntryTakesTheTimeAndPackOfTheTimestampBeforeIt)
{
    PackBuilder b;
    for (std::size_t i = 0; i < 300; ++i) {
        b.Pack();
        if (i % 2 == 0)
            b.Add(PesBuilder(0xC0).Pts(kStartPts + i * kTicksPerPicture).Filler(200, 0x5A));
        b.Add(PesBuilder(0xE0).Payload(i % 25 == 0 ? Join({kAud, kH264Sets, kH264Idr}) : Join({kAud, kH264P}))
                  .Filler(600, 0x5A));
        b.PadPackTo(kPack);
    }
    const Bytes stream = b.Build();
    SeekSearch search;
    search.entry = SeekEntry::H264;
    search.llResolution = 16384;
    search.bTimedByOtherStreams = true;
    CMemoryRangeReader reader(stream);
    SeekPoint point;
    ASSERT_EQ(LocateSeekPoint(&reader, static_cast<LONGLONG>(stream.size()), kStartPts, 5 * 90000 + 45000, 0xE0,
                              search, &point),
              S_OK);
    ASSERT_TRUE(point.bFound);
    EXPECT_EQ(point.llOffset, static_cast<LONGLONG>(124 * kPack));
    EXPECT_EQ(point.llEntryTicks, static_cast<LONGLONG>(124 * kTicksPerPicture));

    // Without the other streams' times the video has none to land by.
    search.bTimedByOtherStreams = false;
    ASSERT_EQ(LocateSeekPoint(&reader, static_cast<LONGLONG>(stream.size()), kStartPts, 5 * 90000 + 45000, 0xE0,
                              search, &point),
              S_OK);
    EXPECT_FALSE(point.bFound);
}

// Entries 116 s apart in a 6 MB stream: with a 64 KiB look-back the search
// reads well under a megabyte and falls back to the stream's first entry,
// saying so; without a bound it would read back the whole way.
Picture FarApart(std::size_t i)
{
    return {i == 0 || i == 2900 ? Join({kH264Sets, kH264Idr}) : kH264P, {}};
}

TEST(SeekLocatorBound, FarEntryIsAFallbackFoundWithBoundedReads)
{
    const Bytes stream = BuildStream(3000, FarApart);
    SeekSearch search;
    search.entry = SeekEntry::H264;
    search.llMaxLookBack = 65536;
    CMemoryRangeReader bounded(stream);
    SeekPoint point;
    ASSERT_EQ(LocateSeekPoint(&bounded, static_cast<LONGLONG>(stream.size()), kStartPts, 100 * 90000, 0xE0, search,
                              &point),
              S_OK);
    EXPECT_TRUE(point.bFound);
    EXPECT_TRUE(point.bFallback);
    EXPECT_EQ(point.llOffset, 0);
    EXPECT_LT(bounded.m_cbRead, 1 << 20);

    search.llMaxLookBack = DEFAULT_SEEK_LOOK_BACK;
    CMemoryRangeReader unbounded(stream);
    ASSERT_EQ(LocateSeekPoint(&unbounded, static_cast<LONGLONG>(stream.size()), kStartPts, 100 * 90000, 0xE0, search,
                              &point),
              S_OK);
    EXPECT_TRUE(point.bFound);
    EXPECT_FALSE(point.bFallback);
    EXPECT_EQ(point.llOffset, 0);
    EXPECT_GT(unbounded.m_cbRead, 4 << 20);
}

TEST(SeekLocatorBound, NoEntryWithinTheBoundNorBeforeItIsNotFound)
{
    const Bytes stream =
        BuildStream(3000, [](std::size_t i) { return Picture{i == 2900 ? Join({kH264Sets, kH264Idr}) : kH264P, {}}; });
    SeekSearch search;
    search.entry = SeekEntry::H264;
    search.llMaxLookBack = 65536;
    CMemoryRangeReader reader(stream);
    SeekPoint point;
    ASSERT_EQ(LocateSeekPoint(&reader, static_cast<LONGLONG>(stream.size()), kStartPts, 100 * 90000, 0xE0, search,
                              &point),
              S_OK);
    EXPECT_FALSE(point.bFound);
}

// The clock starts again from the stream's start time half way: the search
// sees the times step back and says so, so the caller can refuse the time.
TEST(SeekLocatorClock, ATimeAfterARestartIsFlagged)
{
    const Bytes stream = BuildStream(
        600, [](std::size_t i) { return EveryTwentyFifth(i, Join({kH264Sets, kH264Idr}), kH264P); },
        [](std::size_t i) { return kStartPts + (i % 300) * kTicksPerPicture; });
    SeekSearch search;
    search.entry = SeekEntry::H264;
    search.llResolution = 16384;
    CMemoryRangeReader reader(stream);
    SeekPoint point;
    ASSERT_EQ(LocateSeekPoint(&reader, static_cast<LONGLONG>(stream.size()), kStartPts, 11 * 90000, 0xE0, search,
                              &point),
              S_OK);
    EXPECT_TRUE(point.bClockRestart);
}

// Streams whose times are sparse or whose bytes are spoilt, and a search kept to
// one run of a clock that restarts: each lands on the pack of the last entry at
// or before the time.
struct WaywardCase {
    const char* name;
    std::function<Bytes()> build;
    std::size_t fromPack;  // the searched run: from this pack ...
    std::size_t toPack;    // ... up to this one (0: the end)
    double seconds;        // after the run's start
    std::size_t expected;  // the pack the run starts at
    double spanSeconds;    // of the run's times
};

void PrintTo(const WaywardCase& c, std::ostream* os) { *os << c.name; }

// An mplex -f 8 multiplex: a picture per pack, a sequence header and a PTS only
// at each GOP's start (every 100 pictures), beside audio packets with a PTS in
// every fourth pack when bAudio.
Bytes TimedOnceAGop(bool bAudio)
{
    PackBuilder b;
    for (std::size_t i = 0; i < 1000; ++i) {
        b.Pack();
        if (bAudio && i % 4 == 0)
            b.Add(PesBuilder(0xC0).Pts(kStartPts + i * kTicksPerPicture).Filler(200, 0x5A));
        PesBuilder video(0xE0);
        if (i % 100 == 0)
            video.Pts(kStartPts + i * kTicksPerPicture).Payload(Join({kSequenceHeader, kPicture}));
        else
            video.Payload(kPicture);
        b.Add(video.Filler(600, 0x5A));
        b.PadPackTo(kPack);
    }
    return b.Build();
}

// Pictures of 25 a GOP with 64 KiB of zeros (or garbage with a stray video
// packet) over the middle, where the bisection looks first: its window holds no whole
// packet after them.
Bytes Spoilt(BYTE bFill)
{
    Bytes stream =
        BuildStream(300, [](std::size_t i) { return EveryTwentyFifth(i, Join({kSequenceHeader, kPicture}), kPicture); });
    const auto at = stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2 - 1000);
    std::fill(at, at + 65536, bFill);
    if (bFill != 0) {
        // A video packet in the garbage with a time of no clock, 100 s in.
        const Bytes stray = PesBuilder(0xE0).Pts(kStartPts + 100 * 90000).Filler(100, bFill).Build();
        std::copy(stray.begin(), stray.end(), at + 2000);
    }
    return stream;
}

// Two programs of 300 pictures one after the other, both clocks from kStartPts.
Bytes TwoPrograms()
{
    return BuildStream(
        600, [](std::size_t i) { return EveryTwentyFifth(i % 300, Join({kSequenceHeader, kPicture}), kPicture); },
        [](std::size_t i) { return kStartPts + (i % 300) * kTicksPerPicture; });
}

const WaywardCase kWayward[] = {
    {"VideoTimedOnceAGopBesideAudio", [] { return TimedOnceAGop(true); }, 0, 0, 29.0, 700, 40.0},
    {"VideoAloneTimedOnceAGop", [] { return TimedOnceAGop(false); }, 0, 0, 29.0, 700, 40.0},
    {"VideoTimedOnceAGopEarly", [] { return TimedOnceAGop(true); }, 0, 0, 5.0, 100, 40.0},
    {"AfterAHoleOfZeros", [] { return Spoilt(0x00); }, 0, 0, 9.5, 225, 12.0},
    {"AfterGarbage", [] { return Spoilt(0xA5); }, 0, 0, 9.5, 225, 12.0},
    {"BeforeAHoleOfZeros", [] { return Spoilt(0x00); }, 0, 0, 4.5, 100, 12.0},
    {"InTheFirstOfTwoPrograms", TwoPrograms, 0, 300, 11.5, 275, 12.0},
    {"InTheSecondOfTwoPrograms", TwoPrograms, 300, 0, 5.5, 425, 12.0},
};

class LocatorLandsOnWayward : public ::testing::TestWithParam<WaywardCase> {};

TEST_P(LocatorLandsOnWayward, OnTheLastEntryPointAtOrBeforeTheTime)
{
    const WaywardCase& c = GetParam();
    const Bytes stream = c.build();
    CMemoryRangeReader reader(stream);
    SeekSearch search;
    search.entry = SeekEntry::SequenceHeader;
    search.llResolution = 16384;
    search.llFrom = static_cast<LONGLONG>(c.fromPack * kPack);
    search.llTo = c.toPack ? static_cast<LONGLONG>(c.toPack * kPack) : -1;
    search.llSpanTicks = std::llround(c.spanSeconds * 90000);
    SeekPoint point;
    ASSERT_EQ(LocateSeekPoint(&reader, static_cast<LONGLONG>(stream.size()), kStartPts,
                              std::llround(c.seconds * 90000), 0xE0, search, &point),
              S_OK);
    ASSERT_TRUE(point.bFound);
    EXPECT_EQ(point.llOffset, static_cast<LONGLONG>(c.expected * kPack));
    EXPECT_EQ(point.llEntryTicks, static_cast<LONGLONG>((c.expected - c.fromPack) * kTicksPerPicture));
    EXPECT_FALSE(point.bFallback);
    EXPECT_FALSE(point.bClockRestart);
}

INSTANTIATE_TEST_SUITE_P(Streams, LocatorLandsOnWayward, ::testing::ValuesIn(kWayward),
                         [](const ::testing::TestParamInfo<WaywardCase>& info) { return info.param.name; });

// The first time of the other streams after a start, and the timestamped
// packets of one stream before them, found where the other stream's first
// packet lies: in the first piece the walk reads, straddling two pieces, far
// on, or not within the window at all.
struct FollowingCase {
    const char* name;
    std::size_t cLeading;  // audio packets before the first video packet
    bool bVideoFound;      // within the window the search reads
};

class FollowingPackets : public ::testing::TestWithParam<FollowingCase> {};

TEST_P(FollowingPackets, FirstTimeAndLeadingCountSpanThePiecesOfTheWindow)
{
    const FollowingCase& c = GetParam();
    PackBuilder packs;
    for (std::size_t i = 0; i < c.cLeading; ++i)  // about 3 KiB each, varied so packets straddle pieces
        packs.Pack().Add(PesBuilder(0xC0).Pts(kStartPts + i).Filler(2900 + (i * 53) % 400));
    packs.Pack().Add(PesBuilder(0xE0).Pts(kStartPts + 777777).Filler(4000));
    const Bytes stream = packs.Build();

    CMemoryRangeReader reader(stream);
    const LONGLONG llLength = static_cast<LONGLONG>(stream.size());
    const StreamKey video{0xE0, false, 0};
    const StreamKey audio{0xC0, false, 0};
    ULONGLONG llPts = 0;
    EXPECT_EQ(FirstPtsFrom(&reader, llLength, 0, &video, 1, &llPts), c.bVideoFound);
    if (c.bVideoFound) {
        EXPECT_EQ(llPts, kStartPts + 777777);
    }
    const ULONGLONG cCounted = CountLeadingPackets(&reader, llLength, 0, audio, &video, 1);
    if (c.bVideoFound) {
        EXPECT_EQ(cCounted, c.cLeading);
    } else {
        EXPECT_GT(cCounted, 1000u);  // every audio packet of the window
    }
    // A search that finds its packet early reads little of the window.
    if (c.cLeading == 0) {
        EXPECT_LE(reader.m_cbRead, 2 * (128 << 10));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, FollowingPackets,
    ::testing::Values(FollowingCase{"InTheFirstPiece", 0, true}, FollowingCase{"AcrossTheFirstPieces", 43, true},
                      FollowingCase{"FarOn", 700, true}, FollowingCase{"BeyondTheWindow", 1500, false}),
    [](const ::testing::TestParamInfo<FollowingCase>& info) { return std::string(info.param.name); });

}  // namespace
