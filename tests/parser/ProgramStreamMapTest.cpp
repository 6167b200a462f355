/*
 * Checks the reading of a program stream map: the CRC that seals it, the table of stream types it
 * fills, and the refusal of maps that are cut, inconsistent or not yet current. Packets come from
 * MapBuilder or from literal bytes, pass through ReadProgramStreamMap, and the resulting table is
 * compared id by id. Refusals are tried against a table that already holds an entry, so that a
 * partial write would show. Two helpers change the length field of a finished packet, and one of
 * them also renews the CRC.
 */
#include "parser/ProgramStreamMap.h"

#include <gtest/gtest.h>

#include <string>

#include "parser/Crc32Mpeg2.h"
#include "parser/SystemStreamBuilder.h"
#include "tests/parser/MapBuilder.h"

namespace {

// The map a camcorder-style muxer writes: H.264 video with a registration
// descriptor, AAC audio.
Bytes CamcorderMap()
{
    return MapBuilder()
        .Version(3)
        .Entry(STREAM_TYPE_AAC_ADTS, 0xC0)
        .Entry(STREAM_TYPE_H264, 0xE0, {0x05, 0x04, 'H', 'D', 'M', 'V'})
        .Build();
}

// Gives a table as an earlier map would have left it, with video 0xE0 listed alone; the other ids
// stay 0, which means unmapped.
ProgramStreamMap MapWithVideoType(BYTE bType)
{
    ProgramStreamMap map{};
    map.abStreamType[0xE0] = bType;
    map.bValid = TRUE;
    return map;
}

TEST(Crc32Mpeg2, CheckValueAndZeroOverItsOwnField)
{
    const std::string check = "123456789";
    EXPECT_EQ(Crc32Mpeg2(reinterpret_cast<const BYTE*>(check.data()), 9), 0x0376E6E7u);
    const Bytes map = CamcorderMap();
    // There is no final inversion and the map stores its CRC high byte first, so running on over
    // the stored four bytes brings the result to 0. A reader can check a whole map without cutting
    // the CRC off.
    EXPECT_EQ(Crc32Mpeg2(map.data(), static_cast<DWORD>(map.size())), 0u);
    // With no bytes the start value comes back, and the null pointer is not read.
    EXPECT_EQ(Crc32Mpeg2(nullptr, 0), 0xFFFFFFFFu);
}

TEST(ReadProgramStreamMap, GivesEachListedIdItsStreamType)
{
    const CExactSpan map(CamcorderMap());
    ProgramStreamMap psm{};
    ASSERT_TRUE(ReadProgramStreamMap(map.data(), map.size(), &psm));
    EXPECT_TRUE(psm.bValid);
    EXPECT_EQ(psm.bVersion, 3);
    EXPECT_EQ(psm.abStreamType[0xE0], STREAM_TYPE_H264);
    EXPECT_EQ(psm.abStreamType[0xC0], STREAM_TYPE_AAC_ADTS);
    EXPECT_EQ(psm.abStreamType[0xE1], 0);
    EXPECT_EQ(psm.abStreamType[0xBD], 0);
}

TEST(ReadProgramStreamMap, ProgramDescriptorsAndAnEmptyEntryLoopAreSound)
{
    const CExactSpan map(MapBuilder().InfoDescriptors({0x05, 0x04, 'H', 'D', 'M', 'V'}).Build());
    // Starting with HEVC at 0xE0 makes the 0 below prove that the entry was cleared.
    ProgramStreamMap psm = MapWithVideoType(STREAM_TYPE_HEVC);
    ASSERT_TRUE(ReadProgramStreamMap(map.data(), map.size(), &psm));
    // A sound map replaces the whole table: ids it does not list are unmapped.
    EXPECT_EQ(psm.abStreamType[0xE0], 0);
}

// The first map of the sample h264_aac_psm.mpg, as a muxer wrote it.
TEST(ReadProgramStreamMap, MapWrittenByGStreamerMuxer)
{
    // The length field 0x001C is 28, so the map has 6 + 28 = 34 bytes. The low five bits of 0xE1
    // give version 1. The entry loop is 0x0012 = 18 bytes: 4 for audio 0xC0, then 4 plus 10
    // descriptor bytes for video 0xE0.
    const CExactSpan map(Bytes{0x00, 0x00, 0x01, 0xBC, 0x00, 0x1C, 0xE1, 0xFF, 0x00, 0x00, 0x00, 0x12,
                               0x0F, 0xC0, 0x00, 0x00, 0x1B, 0xE0, 0x00, 0x0A, 0x05, 0x08, 0x48, 0x44,
                               0x4D, 0x56, 0xFF, 0x1B, 0x44, 0x3F, 0xA3, 0x7E, 0xCB, 0x41});
    ProgramStreamMap psm{};
    ASSERT_TRUE(ReadProgramStreamMap(map.data(), map.size(), &psm));
    EXPECT_EQ(psm.bVersion, 1);
    EXPECT_EQ(psm.abStreamType[0xE0], STREAM_TYPE_H264);
    EXPECT_EQ(psm.abStreamType[0xC0], STREAM_TYPE_AAC_ADTS);
}

struct UnsoundMap {
    const char* name;
    Bytes packet;
};

class UnsoundMapIsIgnored : public testing::TestWithParam<UnsoundMap> {};

// A map that fails any check leaves the one already held untouched.
TEST_P(UnsoundMapIsIgnored, EarlierMapStays)
{
    const CExactSpan packet(GetParam().packet);
    ProgramStreamMap psm = MapWithVideoType(STREAM_TYPE_HEVC);
    EXPECT_FALSE(ReadProgramStreamMap(packet.data(), packet.size(), &psm));
    EXPECT_TRUE(psm.bValid);
    EXPECT_EQ(psm.abStreamType[0xE0], STREAM_TYPE_HEVC);
    // The packets that carry an entry list 0xC0 as AAC, so a value here would mean the table was
    // written before the checks were finished.
    EXPECT_EQ(psm.abStreamType[0xC0], 0);
}

// Writes the length high byte first into bytes 4 and 5 and leaves the CRC as it was; 1019 becomes
// 03 FB. The packet needs at least 6 bytes.
Bytes WithLengthField(Bytes packet, DWORD cbLength)
{
    packet[4] = static_cast<BYTE>(cbLength >> 8);
    packet[5] = static_cast<BYTE>(cbLength);
    return packet;
}

// A map whose CRC checks but whose program_stream_map_length is cbLength.
Bytes ResealedWithLength(Bytes packet, DWORD cbLength)
{
    // The old CRC is dropped first because the new one must cover the changed length field.
    // Without the renewal a wrong CRC alone could explain the refusal.
    packet = WithLengthField(Head(packet, packet.size() - 4), cbLength);
    const DWORD crc = BitwiseCrc32Mpeg2(packet);
    AppendBytes(packet, {static_cast<BYTE>(crc >> 24), static_cast<BYTE>(crc >> 16), static_cast<BYTE>(crc >> 8),
                         static_cast<BYTE>(crc)});
    return packet;
}

// One AAC entry takes 4 bytes, so a loop length off by -1 ends inside it and one off by 4 takes in
// the CRC. With two descriptor bytes, an info length of 5 runs past the loop and one of 1 leaves a
// byte over. That one-entry map has a true length of 14, where the span case claims 19; 1005
// descriptor bytes give 10 + 4 + 1005 = 1019, one above the limit.
INSTANTIATE_TEST_SUITE_P(
    ProgramStreamMap, UnsoundMapIsIgnored,
    testing::Values(
        UnsoundMap{"BadCrc", MapBuilder().Entry(STREAM_TYPE_AAC_ADTS, 0xC0).BadCrc().Build()},
        UnsoundMap{"NotYetCurrent", MapBuilder().Entry(STREAM_TYPE_AAC_ADTS, 0xC0).NotYetCurrent().Build()},
        UnsoundMap{"EntryLoopShorterThanEntries", MapBuilder().Entry(STREAM_TYPE_AAC_ADTS, 0xC0).EntryLoopLengthOff(-1).Build()},
        UnsoundMap{"EntryLoopPastTheCrc", MapBuilder().Entry(STREAM_TYPE_AAC_ADTS, 0xC0).EntryLoopLengthOff(4).Build()},
        UnsoundMap{"EntryInfoPastItsLoop",
                   MapBuilder().Entry(STREAM_TYPE_AAC_ADTS, 0xC0, {0x05, 0x00}).LastEntryInfoLengthOff(3).Build()},
        UnsoundMap{"EntryInfoShortOfItsLoop",
                   MapBuilder().Entry(STREAM_TYPE_AAC_ADTS, 0xC0, {0x05, 0x00}).LastEntryInfoLengthOff(-1).Build()},
        UnsoundMap{"ProgramInfoPastTheMap",
                   ResealedWithLength(Concat({Head(MapBuilder().Build(), 8), {0x00, 0x40, 0x00, 0x00}, {0, 0, 0, 0}}), 10)},
        UnsoundMap{"LengthBelowTheFixedFields", ResealedWithLength(Head(MapBuilder().Build(), 13), 8)},
        UnsoundMap{"LengthPastTheSpan", WithLengthField(MapBuilder().Entry(STREAM_TYPE_AAC_ADTS, 0xC0).Build(), 19)},
        UnsoundMap{"LongerThanTheLargestMap",
                   ResealedWithLength(MapBuilder().Entry(STREAM_TYPE_AAC_ADTS, 0xC0, Bytes(1005, 0xFF)).Build(), 1019)},
        UnsoundMap{"NotAMapStartCode", PesBuilder(0xBE).Filler(20).Build()},
        UnsoundMap{"HeaderCutShort", Head(MapBuilder().Build(), 5)}),
    [](const testing::TestParamInfo<UnsoundMap>& info) { return std::string(info.param.name); });

TEST(ReadProgramStreamMap, LargestAllowedMapIsRead)
{
    // program_stream_map_length 1018: 10 fixed bytes, one 4-byte entry, 1004 descriptor bytes.
    const CExactSpan map(MapBuilder().Entry(STREAM_TYPE_H264, 0xE0, Bytes(1004, 0xFF)).Build());
    // The 6 bytes up to the length field plus 1018 make 1024; asserting it keeps the test at the
    // limit.
    ASSERT_EQ(map.size(), 1024u);
    ProgramStreamMap psm{};
    EXPECT_TRUE(ReadProgramStreamMap(map.data(), map.size(), &psm));
    EXPECT_EQ(psm.abStreamType[0xE0], STREAM_TYPE_H264);
}

TEST(ReadProgramStreamMap, EveryCutOfASoundMapIsRefusedWithoutReadingPastIt)
{
    const Bytes map = CamcorderMap();
    // Stops one short of the full size, so the complete map, which would be accepted, is not among
    // the cuts. The table is new on each turn, and the cut's length is printed on failure.
    for (std::size_t cb = 0; cb < map.size(); ++cb) {
        const CExactSpan cut(Head(map, cb));
        ProgramStreamMap psm{};
        EXPECT_FALSE(ReadProgramStreamMap(cut.data(), cut.size(), &psm)) << cb;
        EXPECT_FALSE(psm.bValid);
    }
}

}  // namespace
