/*
 * Checks the readers of MPEG packet and pack headers against hand-built bytes: where a packet
 * ends, where its payload starts and which time stamp it carries. The packet readers return a
 * length, or a code for data that is still too short or is no packet, and put the rest into
 * PesPacketInfo. Many inputs are sized to the byte, since one byte more or less changes the
 * answer. Time stamp fields, start code search and pack headers are tested on their own at the
 * end.
 */
#include "parser/PacketHeaders.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "parser/SystemStreamBuilder.h"

namespace {

// ISO/IEC 13818-1 PES packet: PTS-only header with the given header data length
// and payload; total length = 9 + headerDataLength + payload.
Bytes Mpeg2PesPacket(BYTE id, std::size_t cbTotal, std::optional<ULONGLONG> pts = {}, BYTE headerDataLength = 5)
{
    // The length field leaves out the six bytes up to its own end: a total of 2048 gives 2042,
    // written as 0x07 and 0xFA. A cbTotal below 6 would wrap.
    const std::size_t cbPesLength = cbTotal - 6;
    Bytes p = {0x00, 0x00, 0x01, id, static_cast<BYTE>(cbPesLength >> 8), static_cast<BYTE>(cbPesLength),
               0x80, static_cast<BYTE>(pts ? 0x80 : 0x00), headerDataLength};
    if (pts)
        p = Concat({p, TimestampField(0x2, *pts)});
    p.resize(cbTotal, 0xAA);
    return p;
}

using Reader = DWORD (*)(const BYTE*, DWORD, PesPacketInfo*);

TEST(ParsePesPacket, CompletePacketLastInSpanWaitsForFourLookAheadBytes)
{
    const Bytes packet = Mpeg2PesPacket(0xE0, 2048, 900000);
    PesPacketInfo info;
    // The packet is whole, but four bytes past its end are required too, so neither zero nor three
    // of them is enough.
    EXPECT_EQ(ParsePesPacket(CExactSpan(packet).data(), 2048, &info), PACKET_NEED_MORE_DATA);
    EXPECT_EQ(ParsePesPacket(CExactSpan(Concat({packet, {1, 2, 3}})).data(), 2051, &info), PACKET_NEED_MORE_DATA);

    const CExactSpan withLookAhead(Concat({packet, {1, 2, 3, 4}}));
    ASSERT_EQ(ParsePesPacket(withLookAhead.data(), withLookAhead.size(), &info), 2048u);
    EXPECT_EQ(info.dwPacketLength, 2048u);
    // Nine fixed header bytes plus the five of the PTS field.
    EXPECT_EQ(info.dwPayloadOffset, 14u);
    EXPECT_TRUE(info.bHasPts);
    EXPECT_EQ(info.llPts, 900000u);
}

TEST(ParsePesPacketAtEnd, PacketEndingExactlyAtTheSpanIsComplete)
{
    const CExactSpan packet(Mpeg2PesPacket(0xC0, 300, 1234));
    PesPacketInfo info;
    ASSERT_EQ(ParsePesPacketAtEnd(packet.data(), packet.size(), &info), 300u);
    EXPECT_EQ(info.llPts, 1234u);
    EXPECT_EQ(ParsePesPacketAtEnd(packet.data(), packet.size() - 1, &info), PACKET_NEED_MORE_DATA);
}

TEST(ParsePesPacket, IdsWithoutPesHeaderHavePayloadAtSix)
{
    for (BYTE id : {0xBC, 0xBE, 0xBF, 0xF0, 0xF1, 0xF2, 0xF8, 0xFF}) {
        // Length 4 makes a packet of 10 bytes, and the last four are look-ahead. The 0x80 0x80 at
        // offset 6 would pass for header flags announcing a PTS if the id were not checked first.
        Bytes packet = {0x00, 0x00, 0x01, id, 0x00, 0x04, 0x80, 0x80, 0xFF, 0xFF, 0, 0, 0, 0};
        PesPacketInfo info;
        EXPECT_EQ(ParsePesPacket(packet.data(), static_cast<DWORD>(packet.size()), &info), 10u) << int(id);
        EXPECT_EQ(info.dwPayloadOffset, 6u) << int(id);
        EXPECT_FALSE(info.bHasPts) << int(id);
    }
}

TEST(ParsePesPacket, PtsWithClearedMarkerIsFlaggedWithAllOnes)
{
    Bytes packet = Mpeg2PesPacket(0xE0, 100, 900000);
    packet[11] &= 0xFE;  // marker after PTS[29..15]
    packet.resize(104);
    PesPacketInfo info;
    ASSERT_EQ(ParsePesPacket(packet.data(), 104, &info), 100u);
    // bHasPts reports what the header claims, not that the value is usable. A real time stamp has
    // 33 bits and cannot be all ones, so a caller has to test for that value.
    EXPECT_TRUE(info.bHasPts);
    EXPECT_EQ(info.llPts, ~ULONGLONG{0});
}

TEST(ParsePesPacket, HeaderLongerThanPacketGivesOffsetBeyondLength)
{
    Bytes packet = Mpeg2PesPacket(0xE0, 100, {}, 200);
    packet.resize(104);
    PesPacketInfo info;
    ASSERT_EQ(ParsePesPacket(packet.data(), 104, &info), 100u);
    // This is 9 + 200, as the header states it. Code that subtracts the offset from the length has
    // to compare them first, or 100 - 209 wraps as unsigned.
    EXPECT_EQ(info.dwPayloadOffset, 209u);
    EXPECT_EQ(info.dwPacketLength, 100u);
}

TEST(ParsePesPacket, PtsFieldPastThePacketIsNotReadFromTheNextBytes)
{
    // A 12-byte packet claims a PTS; the look-ahead bytes after it would read as one.
    Bytes packet = Mpeg2PesPacket(0xE0, 12, {}, 5);
    packet[7] = 0x80;
    const CExactSpan span(Concat({packet, TimestampField(0x2, 5000)}));
    PesPacketInfo info;
    ASSERT_EQ(ParsePesPacket(span.data(), span.size(), &info), 12u);
    EXPECT_TRUE(info.bHasPts);
    EXPECT_EQ(info.llPts, ~ULONGLONG{0});
    ASSERT_EQ(ParsePesPacketAtEnd(span.data(), 12, &info), 12u);
    EXPECT_EQ(info.llPts, ~ULONGLONG{0});
}

TEST(ParsePesPacket, TooShortForPesHeaderIsNotAPacket)
{
    // Length 2 gives 8 bytes in all, one short of the nine fixed header bytes. The four look-ahead
    // bytes are present, so the answer cannot be a call for more data.
    const Bytes packet = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x02, 0x80, 0x80, 0, 0, 0, 0};
    PesPacketInfo info;
    EXPECT_EQ(ParsePesPacket(packet.data(), static_cast<DWORD>(packet.size()), &info), PACKET_NOT_A_PACKET);
}

// Every reader, given a length field that points past the data it may read,
// waits for more data and touches nothing beyond it.
struct PastTheDataCase {
    const char* name;
    Reader reader;
    Bytes bytes;
};

// How the case reads in test output, in place of its bytes.
void PrintTo(const PastTheDataCase& c, std::ostream* os) { *os << c.name; }

class LengthPastTheData : public testing::TestWithParam<PastTheDataCase> {};

TEST_P(LengthPastTheData, NeedsMoreDataAndStaysInBounds)
{
    const CExactSpan span(GetParam().bytes);
    PesPacketInfo info;
    EXPECT_EQ(GetParam().reader(span.data(), span.size(), &info), PACKET_NEED_MORE_DATA);
    // Fewer than six bytes do not hold the whole length field, so no packet size can be worked out
    // yet.
    for (DWORD cb = 0; cb < 6; ++cb)
        EXPECT_EQ(GetParam().reader(span.data(), cb, &info), PACKET_NEED_MORE_DATA) << cb;
}

// PesAtEndByOne is the tight case: 39 of 40 bytes and no look-ahead rule, so the one missing byte
// decides. PesMaximumLength claims 0xFFFF + 6 = 65541 bytes and supplies nine.
INSTANTIATE_TEST_SUITE_P(
    Readers, LengthPastTheData,
    testing::Values(
        PastTheDataCase{"PesHeaderLengthByOne", &ParsePesPacket, Head(Mpeg2PesPacket(0xE0, 40, 7), 39)},
        PastTheDataCase{"PesAtEndByOne", &ParsePesPacketAtEnd, Head(Mpeg2PesPacket(0xE0, 40, 7), 39)},
        PastTheDataCase{"PesMaximumLength", &ParsePesPacket, {0x00, 0x00, 0x01, 0xE0, 0xFF, 0xFF, 0x80, 0x80, 0xFF}},
        PastTheDataCase{"SystemByOne", &ParseSystemPacket, SystemPacket(0xC0, Bytes(20, 0x11), Fields().Pts(90), 1)},
        PastTheDataCase{"SystemStuffingOnly", &ParseSystemPacket,
                        SystemPacket(0xE0, {}, Fields().Stuffing(16).Std(), 100)},
        PastTheDataCase{"SystemPrivate2", &ParseSystemPacket, SystemPacket(0xBF, Bytes(8, 0), {}, 2)}),
    [](const testing::TestParamInfo<PastTheDataCase>& info) { return std::string(info.param.name); });

TEST(ParseSystemPacket, StuffingStdAndPtsDtsGivePayloadAtTwentyEight)
{
    // This PTS needs bit 32, so a reader that kept only 32 bits would fail here.
    const Bytes packet = SystemPacket(0xE0, Bytes(50, 0x22), Fields().Stuffing(10).Std().Pts(0x123456789).Dts(7));
    const CExactSpan span(packet);
    PesPacketInfo info;
    ASSERT_EQ(ParseSystemPacket(span.data(), span.size(), &info), packet.size());
    // The sum of 6 bytes of packet header, 10 of stuffing, 2 of STD, 5 of PTS and 5 of DTS.
    EXPECT_EQ(info.dwPayloadOffset, 28u);
    EXPECT_EQ(info.dwPacketLength, packet.size());
    EXPECT_TRUE(info.bHasPts);
    EXPECT_EQ(info.llPts, 0x123456789u);
}

TEST(ParseSystemPacket, ReadsEachHeaderForm)
{
    struct Case {
        Bytes packet;
        DWORD result;  // 0: the packet's own length
        DWORD offset;
        bool hasPts;
    };
    Bytes badMarker = SystemPacket(0xC0, Bytes(8, 0), Fields().Pts(1));
    badMarker[10] &= 0xFE;
    Bytes after0x8F = SystemPacket(0xC0, Bytes(8, 0), Fields().Stuffing(3));
    after0x8F[9] = 0x8F;
    // Length 4 ends the packet at byte 9, while the PTS field runs to byte 10. That byte is in the
    // buffer and well formed, so only the packet's own length rules it out.
    Bytes ptsPastPacket = {0x00, 0x00, 0x01, 0xC0, 0x00, 0x04, 0x21, 0x00, 0x01, 0x00, 0x01};
    // Offsets count from the six-byte packet header: a lone closing byte gives 7; stuffing, STD
    // and the closing byte (2 + 2 + 1) give 11; a five-byte PTS with no closing byte also gives
    // 11; id 0xBF has no further header.
    const Case cases[] = {
        {SystemPacket(0xC0, Bytes(8, 0)), 0, 7, false},
        {SystemPacket(0xC0, Bytes(8, 0), Fields().Stuffing(2).Std()), 0, 11, false},
        {SystemPacket(0xC0, Bytes(8, 0), Fields().Pts(90000)), 0, 11, true},
        {SystemPacket(0xBF, Bytes(8, 0x0F)), 0, 6, false},
        {after0x8F, PACKET_NOT_A_PACKET, 0, false},
        {badMarker, PACKET_NOT_A_PACKET, 0, false},
        {ptsPastPacket, PACKET_NOT_A_PACKET, 0, false},
        {{0x00, 0x00, 0x01, 0xC0, 0x00, 0x03, 0xFF, 0xFF, 0xFF}, PACKET_NOT_A_PACKET, 0, false},
        {{0x00, 0x00, 0x01, 0xC0, 0x00, 0x00}, PACKET_NOT_A_PACKET, 0, false},
        {{0x00, 0x00, 0x01, 0xC0, 0x00, 0x02, 0x40, 0x00}, PACKET_NOT_A_PACKET, 0, false},
        {{0x00, 0x00, 0x01, 0xC0, 0x00, 0x01, 0x10}, PACKET_NOT_A_PACKET, 0, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const CExactSpan span(c.packet);
        PesPacketInfo info;
        const DWORD expected = c.result ? c.result : span.size();
        ASSERT_EQ(ParseSystemPacket(span.data(), span.size(), &info), expected) << i;
        if (expected > PACKET_NOT_A_PACKET) {
            EXPECT_EQ(info.dwPayloadOffset, c.offset) << i;
            EXPECT_EQ(info.bHasPts != FALSE, c.hasPts) << i;
        }
    }
}

TEST(ReadTimestamp, DecodesAndRejectsByPrefixAndMarkers)
{
    struct Case {
        Bytes field;
        bool ok;
        ULONGLONG value;
    };
    // The upper four bits must be 2 or 3, and bit 0 of bytes 2 and 4 must be set. 0x155555555
    // alternates ones and zeros, so a part shifted by one bit would show.
    const Case cases[] = {
        {{0x21, 0x00, 0x01, 0x00, 0x01}, true, 0},
        {{0x2F, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0x1FFFFFFFF},
        {{0x3F, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0x1FFFFFFFF},
        {{0x20, 0x00, 0x01, 0x00, 0x01}, true, 0},  // marker bit 0 of q[0] is not checked
        {TimestampField(0x2, 0x155555555), true, 0x155555555},
        {{0x11, 0x00, 0x01, 0x00, 0x01}, false, 0},
        {{0x41, 0x00, 0x01, 0x00, 0x01}, false, 0},
        {{0x21, 0x00, 0x00, 0x00, 0x01}, false, 0},
        {{0x21, 0x00, 0x01, 0x00, 0x00}, false, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ULONGLONG value = 12345;
        EXPECT_EQ(ReadTimestamp(cases[i].field.data(), &value), cases[i].ok) << i;
        if (cases[i].ok) {
            EXPECT_EQ(value, cases[i].value) << i;
        }
    }
}

TEST(FindStartCode, StopsAtPrefixOrWithFourBytesLeft)
{
    // Three zeros precede the 0x01, and the prefix takes the last two of them, so the search has
    // to stop at offset 2.
    const Bytes data = {0x12, 0x00, 0x00, 0x00, 0x01, 0xB3, 0x00, 0x00};
    const CExactSpan span(data);
    const BYTE* p = span.data();
    LONG cb = static_cast<LONG>(span.size());
    EXPECT_TRUE(FindStartCode(&p, &cb));
    EXPECT_EQ(p - span.data(), 2);
    EXPECT_EQ(cb, 6);

    // A true result does not promise a start code: the caller has to look at the bytes it is left
    // with.
    const CExactSpan noCode(Bytes(9, 0x47));
    p = noCode.data();
    cb = 9;
    EXPECT_TRUE(FindStartCode(&p, &cb));  // true with 4 bytes left, no code found
    EXPECT_EQ(cb, 4);

    p = noCode.data();
    cb = 3;
    EXPECT_FALSE(FindStartCode(&p, &cb));
    EXPECT_EQ(p, noCode.data());
}

TEST(PackHeaderLength, MarkerStuffingAndBounds)
{
    Bytes pack(20, 0);
    pack[2] = 0x01;
    pack[3] = 0xBA;
    // Bit 0 of byte 9 tells the two pack forms apart; here it is set for MPEG-2.
    pack[9] = 0x01;
    pack[13] = 0xFA;  // pack_stuffing_length 2
    EXPECT_EQ(PackHeaderLength(CExactSpan(pack).data(), 20), 16u);
    EXPECT_EQ(PackHeaderLength(CExactSpan(Head(pack, 16)).data(), 16), 16u);
    // Zero stands for a header that is not whole: 15 bytes lack one of stuffing, 13 lack the byte
    // with the stuffing length, and 9 lack the byte that tells the forms apart.
    EXPECT_EQ(PackHeaderLength(CExactSpan(Head(pack, 15)).data(), 15), 0u);
    EXPECT_EQ(PackHeaderLength(CExactSpan(Head(pack, 13)).data(), 13), 0u);
    EXPECT_EQ(PackHeaderLength(CExactSpan(Head(pack, 9)).data(), 9), 0u);

    const Bytes mpeg1 = PackHeader(1000);  // MPEG-1 pack: bit 0 of byte 9 is clear
    ASSERT_EQ(mpeg1[9] & 1, 0);
    EXPECT_EQ(PackHeaderLength(CExactSpan(Head(mpeg1, 10)).data(), 10), 10u);
}

TEST(PackHeaderFreeOfStartCodes, WellFormedHeadersOnlyAndWhole)
{
    Bytes mpeg2 = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xFA, 0xFF, 0xFF};
    EXPECT_EQ(PackHeaderFreeOfStartCodes(CExactSpan(mpeg2).data(), 16), 16u);
    EXPECT_EQ(PackHeaderFreeOfStartCodes(CExactSpan(Head(mpeg2, 15)).data(), 15), 0u);  // stuffing cut off
    Bytes noStuffing = Head(mpeg2, 14);
    noStuffing[13] = 0xF8;
    EXPECT_EQ(PackHeaderFreeOfStartCodes(CExactSpan(noStuffing).data(), 14), 14u);

    const Bytes mpeg1 = PackHeader(1000);
    ASSERT_EQ(mpeg1.size(), 12u);
    EXPECT_EQ(PackHeaderFreeOfStartCodes(CExactSpan(mpeg1).data(), 12), 12u);
    EXPECT_EQ(PackHeaderFreeOfStartCodes(CExactSpan(Head(mpeg1, 11)).data(), 11), 0u);

    // Each broken marker alone makes the header one to scan byte by byte.
    for (const auto& [index, mask] : std::vector<std::pair<std::size_t, BYTE>>{
             {4, 0x04}, {6, 0x04}, {8, 0x04}, {9, 0x01}, {12, 0x01}}) {
        // A fresh copy each round keeps the other markers intact, so the refusal can be traced to
        // this one.
        Bytes broken = mpeg2;
        broken[index] &= static_cast<BYTE>(~mask);
        EXPECT_EQ(PackHeaderFreeOfStartCodes(CExactSpan(broken).data(), 16), 0u) << "byte " << index;
    }
    for (const auto& [index, mask] : std::vector<std::pair<std::size_t, BYTE>>{
             {4, 0x01}, {6, 0x01}, {8, 0x01}, {9, 0x80}, {11, 0x01}}) {
        Bytes broken = mpeg1;
        broken[index] &= static_cast<BYTE>(~mask);
        EXPECT_EQ(PackHeaderFreeOfStartCodes(CExactSpan(broken).data(), 12), 0u) << "MPEG-1 byte " << index;
    }
}

}  // namespace
