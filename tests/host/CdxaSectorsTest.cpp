// The Video CD track reader: the RIFF CDXA header names where the sectors
// start, and a read blanks exactly the sectors that are not real-time data,
// also those whose subheader lies before the read.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "host/CdxaSectors.h"
#include "host/InputIdentification.h"
#include "tests/common/CdxaBuilder.h"

namespace {

using namespace cdxa_test;

// The whole file as the source of subheaders before a read.
class CStringSubmodes final : public ISubmodeSource {
public:
    explicit CStringSubmodes(const std::string& bytes) : m_bytes(bytes) {}
    HRESULT ReadByteAt(LONGLONG llPosition, BYTE* pb) override
    {
        ++m_cLookups;
        if (llPosition < 0 || static_cast<std::size_t>(llPosition) >= m_bytes.size())
            return S_FALSE;
        *pb = static_cast<BYTE>(m_bytes[static_cast<std::size_t>(llPosition)]);
        return S_OK;
    }
    int m_cLookups = 0;

private:
    const std::string& m_bytes;
};

std::string Dat()
{
    std::vector<Sector> sectors;
    for (int i = 0; i < 6; ++i)
        sectors.push_back(
            {std::string(kPayloadBytes, static_cast<char>('a' + i)), i == 2 || i == 4 ? kDataSubmode : kVideoSubmode});
    return BuildDat(sectors);
}

TEST(CdxaSectorsTest, IdentifiedWithTheStartOfItsSectors)
{
    const std::string dat = Dat();
    const InputIdentity id = IdentifyInput(reinterpret_cast<const BYTE*>(dat.data()), dat.size());
    EXPECT_EQ(id.kind, InputKind::Cdxa);
    EXPECT_EQ(id.dwOffset, kHeaderBytes);
    EXPECT_TRUE(IsSplitterInput(InputKind::Cdxa));
}

// Reads of every length and phase blank the same bytes as one read of all.
TEST(CdxaSectorsTest, ReadsAtAnyPositionBlankTheSameSectors)
{
    const std::string dat = Dat();
    std::string whole = dat;
    CStringSubmodes source(dat);
    ASSERT_EQ(BlankNonRealTimeSectors(kHeaderBytes, 0, reinterpret_cast<BYTE*>(whole.data()),
                                      static_cast<LONG>(whole.size()), &source),
              S_OK);
    EXPECT_EQ(source.m_cLookups, 0);  // every submode lies in the one read
    for (std::size_t i = 0; i < 6; ++i) {
        const std::string sector = whole.substr(kHeaderBytes + i * kSectorBytes, kSectorBytes);
        const bool bBlank = sector == std::string(kSectorBytes, '\0');
        EXPECT_EQ(bBlank, i == 2 || i == 4) << i;
    }
    EXPECT_EQ(whole.substr(0, kHeaderBytes), dat.substr(0, kHeaderBytes));
    for (LONG cbRead : {1, 7, 2000, 4096, 16384}) {
        std::string pieces = dat;
        for (std::size_t at = 0; at < pieces.size(); at += static_cast<std::size_t>(cbRead)) {
            const LONG cb = static_cast<LONG>(std::min<std::size_t>(cbRead, pieces.size() - at));
            ASSERT_EQ(BlankNonRealTimeSectors(kHeaderBytes, static_cast<LONGLONG>(at),
                                              reinterpret_cast<BYTE*>(pieces.data()) + at, cb, &source),
                      S_OK);
        }
        EXPECT_TRUE(pieces == whole) << cbRead;
    }
}

// A last sector cut before its subheader is left alone; one cut after it is
// told by its submode.
TEST(CdxaSectorsTest, TruncatedLastSectorIsToldByWhatItHolds)
{
    std::string dat = Dat();
    dat.resize(kHeaderBytes + 4 * kSectorBytes + 10);  // the fifth (a data sector), cut in its header
    std::string read = dat;
    CStringSubmodes source(dat);
    ASSERT_EQ(BlankNonRealTimeSectors(kHeaderBytes, 0, reinterpret_cast<BYTE*>(read.data()),
                                      static_cast<LONG>(read.size()), &source),
              S_OK);
    EXPECT_TRUE(read.substr(read.size() - 10) == dat.substr(dat.size() - 10));
    dat.resize(kHeaderBytes + 4 * kSectorBytes + 100);  // cut after its subheader
    read = dat;
    ASSERT_EQ(BlankNonRealTimeSectors(kHeaderBytes, 0, reinterpret_cast<BYTE*>(read.data()),
                                      static_cast<LONG>(read.size()), &source),
              S_OK);
    EXPECT_TRUE(read.substr(read.size() - 100) == std::string(100, '\0'));
}

TEST(CdxaSectorsTest, RiffWithoutDataChunkIsNotFound)
{
    const std::string riff = std::string(
        "RIFF\x10\x00\x00\x00"
        "CDXAfmt \x10\x00\x00\x00",
        20);
    DWORD dwFirst = 0;
    EXPECT_FALSE(FindCdxaSectors(reinterpret_cast<const BYTE*>(riff.data()), riff.size(), &dwFirst));
}

}  // namespace
