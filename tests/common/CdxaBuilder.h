// Video CD tracks for tests: the packs of an MPEG-1 system stream, each in a raw
// 2352-byte CD-ROM XA Mode 2 Form 2 sector, after a RIFF "CDXA" header, as a
// disc's MPEGAV/AVSEQnn.DAT is read from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cdxa_test {

constexpr std::size_t kSectorBytes = 2352;
constexpr std::size_t kPayloadBytes = 2324;
constexpr std::size_t kHeaderBytes = 44;
// Submodes: real-time Form 2 video (a VCD's MPEG sectors) and a Form 1 data sector.
constexpr std::uint8_t kVideoSubmode = 0x62;
constexpr std::uint8_t kDataSubmode = 0x08;

struct Sector {
    std::string payload;  // up to 2324 bytes, zero-filled to them
    std::uint8_t submode = kVideoSubmode;
};

inline void PutLe32(std::string* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The packs of a stream, each from its pack start code to the next.
inline std::vector<std::string> SplitPacks(const std::string& stream)
{
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 4 <= stream.size(); ++i)
        if (stream.compare(i, 4, std::string("\x00\x00\x01\xBA", 4)) == 0)
            starts.push_back(i);
    std::vector<std::string> packs;
    for (std::size_t k = 0; k < starts.size(); ++k)
        packs.push_back(stream.substr(starts[k], (k + 1 < starts.size() ? starts[k + 1] : stream.size()) - starts[k]));
    return packs;
}

inline std::vector<Sector> SectorsOf(const std::vector<std::string>& packs)
{
    std::vector<Sector> sectors;
    for (const std::string& pack : packs)
        sectors.push_back({pack, kVideoSubmode});
    return sectors;
}

// The RIFF CDXA file of the sectors.
inline std::string BuildDat(const std::vector<Sector>& sectors)
{
    const std::uint32_t cbData = static_cast<std::uint32_t>(sectors.size() * kSectorBytes);
    std::string out = "RIFF";
    PutLe32(&out, static_cast<std::uint32_t>(kHeaderBytes - 8 + cbData));
    out += "CDXAfmt ";
    PutLe32(&out, 16);
    out += std::string("\x00\x00\x00\x00\x11\x11UXA\x01\x00\x00\x00\x00\x00\x00", 16);
    out += "data";
    PutLe32(&out, cbData);
    std::uint32_t lba = 0;
    for (const Sector& sector : sectors) {
        out += std::string("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 12);
        const std::uint32_t frame = lba + 150;  // the MSF address of the sector, in BCD
        auto bcd = [](std::uint32_t v) { return static_cast<char>(((v / 10) << 4) | (v % 10)); };
        out += bcd(frame / 75 / 60);
        out += bcd(frame / 75 % 60);
        out += bcd(frame % 75);
        out += '\x02';
        for (int copy = 0; copy < 2; ++copy) {
            out += '\x01';
            out += '\x01';
            out += static_cast<char>(sector.submode);
            out += '\x0F';
        }
        std::string payload = sector.payload.substr(0, kPayloadBytes);
        payload.resize(kPayloadBytes, '\0');
        out += payload;
        out += std::string(4, '\0');  // EDC, not checked by readers of the file
        ++lba;
    }
    return out;
}

}  // namespace cdxa_test
