#include "dvd/DvdScrambling.h"

#include <vector>

#include "analysis/PacketWalk.h"

namespace {

// Bytes read at each place looked at for scrambled packets: 128 packs. CSS
// scrambles the audio and video packs of a title alike, so a scrambled title
// shows them in its first packs and at each chapter start.
constexpr LONG kScrambleLook = 256 * 1024;

}  // namespace

bool IsScrambled(IPositionedReader* pReader, const DvdTitlePlan& plan)
{
    std::vector<LONGLONG> places{0};
    for (const DvdChapterMark& c : plan.chapters)
        if (c.llOffset != places.back())
            places.push_back(c.llOffset);
    std::vector<BYTE> buffer(static_cast<std::size_t>(kScrambleLook));
    for (LONGLONG llAt : places) {
        LONG cbRead = 0;
        if (FAILED(pReader->ReadAt(llAt, kScrambleLook, buffer.data(), &cbRead)) || cbRead <= 0)
            continue;
        const BYTE* p = buffer.data();
        bool bScrambled = false;
        WalkPackets(
            p, static_cast<DWORD>(cbRead),
            [&](const WalkedPacket& packet) {
                // The MPEG-2 PES header's first flag byte: '10', then the two
                // scrambling bits. Private stream 2 (navigation) has no such header.
                const DWORD flags = packet.dwOffset + 6;
                if (packet.bStreamId != 0xBF && flags < static_cast<DWORD>(cbRead) && (p[flags] & 0xC0) == 0x80 &&
                    (p[flags] & 0x30) != 0)
                    bScrambled = true;
                return !bScrambled;
            },
            [](const BYTE*, DWORD) {});
        if (bScrambled)
            return true;
    }
    return false;
}
