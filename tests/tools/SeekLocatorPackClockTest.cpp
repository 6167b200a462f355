// The seek locator across a stretch of the stream without presentation times
// longer than it reads on for one: the SCR of the first pack the packet walk
// meets there stands for the stretch's time, so a time after it is found after
// it, not before it.
#include "analysis/SeekLocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "parser/PesBuilder.h"

namespace {

constexpr std::size_t kPack = 2048;
constexpr ULONGLONG kTicksPerPicture = 3600;
constexpr ULONGLONG kStartPts = 90000;
const Bytes kSequenceHeader = {0x00, 0x00, 0x01, 0xB3, 0x16, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
const Bytes kPicture = {0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8};

class BytesReader final : public IPositionedReader {
public:
    explicit BytesReader(const Bytes& bytes) : m_bytes(bytes) {}
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override
    {
        *pcbRead = 0;
        if (llPosition < 0 || cb < 0)
            return E_INVALIDARG;
        if (static_cast<std::size_t>(llPosition) >= m_bytes.size())
            return S_OK;
        const std::size_t cbCopy = std::min<std::size_t>(static_cast<std::size_t>(cb), m_bytes.size() - llPosition);
        std::memcpy(pBuffer, m_bytes.data() + llPosition, cbCopy);
        *pcbRead = static_cast<LONG>(cbCopy);
        return S_OK;
    }

private:
    const Bytes& m_bytes;
};

// ISO/IEC 13818-1 pack header at p: its SCR base, written in place.
void WriteScr(BYTE* p, ULONGLONG scr)
{
    p[4] = static_cast<BYTE>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03));
    p[5] = static_cast<BYTE>(scr >> 20);
    p[6] = static_cast<BYTE>(0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03));
    p[7] = static_cast<BYTE>(scr >> 5);
    p[8] = static_cast<BYTE>(0x04 | ((scr << 3) & 0xF8) | (p[8] & 0x03));
}

// One MPEG-2 video picture per 2048-byte pack, 25 per second, a sequence header
// every 25; the pictures in [cFrom, cTo) carry no PTS. Each pack's SCR runs a
// little ahead of its picture's time.
Bytes BuildStream(std::size_t cPictures, std::size_t cFrom, std::size_t cTo)
{
    PackBuilder b;
    for (std::size_t i = 0; i < cPictures; ++i) {
        PesBuilder pes(0xE0);
        if (i < cFrom || i >= cTo)
            pes.Pts(kStartPts + i * kTicksPerPicture);
        Bytes unit = i % 25 == 0 ? kSequenceHeader : Bytes{};
        AppendBytes(unit, kPicture);
        b.Pack().Add(pes.Payload(unit).Filler(600, 0x5A)).PadPackTo(kPack);
    }
    Bytes stream = b.Build();
    for (std::size_t i = 0; i < cPictures; ++i)
        WriteScr(stream.data() + i * kPack, kStartPts + i * kTicksPerPicture - 9000);
    return stream;
}

}  // namespace

TEST(SeekLocatorPackClock, AStretchWithoutTimesTakesItsFirstPacksClock)
{
    // 10 MB without a time from picture 500 to 5500, twice what the search reads on.
    const Bytes stream = BuildStream(6000, 500, 5500);
    BytesReader reader(stream);
    SeekSearch search;
    search.entry = SeekEntry::SequenceHeader;
    SeekPoint point;
    const LONGLONG llTarget = 5750 * static_cast<LONGLONG>(kTicksPerPicture);
    ASSERT_EQ(S_OK, LocateSeekPoint(&reader, static_cast<LONGLONG>(stream.size()), kStartPts, llTarget, 0xE0, search,
                                    &point));
    ASSERT_TRUE(point.bFound);
    EXPECT_EQ(5750 * static_cast<LONGLONG>(kPack), point.llOffset);
    EXPECT_EQ(llTarget, point.llEntryTicks);
}
