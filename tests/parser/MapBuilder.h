// Builder for program stream map packets (stream id 0xBC) in tests, with a bitwise
// CRC of its own so the reader's table is checked against an independent one.
#pragma once

#include <utility>
#include <vector>

#include "tests/parser/PesBuilder.h"

// Bit by bit CRC-32/MPEG-2 (polynomial 0x04C11DB7, preset all ones, no reflection).
inline DWORD BitwiseCrc32Mpeg2(const Bytes& bytes)
{
    DWORD crc = 0xFFFFFFFFu;
    for (BYTE b : bytes) {
        crc ^= DWORD{b} << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

class MapBuilder {
public:
    MapBuilder& Entry(BYTE bStreamType, BYTE bStreamId, const Bytes& descriptors = {})
    {
        m_entries.push_back({bStreamType, bStreamId, descriptors});
        return *this;
    }
    MapBuilder& Version(BYTE bVersion)
    {
        m_bVersion = bVersion;
        return *this;
    }
    MapBuilder& InfoDescriptors(const Bytes& descriptors)
    {
        m_info = descriptors;
        return *this;
    }
    // current_next_indicator 0: the map is the next one, not yet applicable.
    MapBuilder& NotYetCurrent()
    {
        m_bCurrent = false;
        return *this;
    }
    // Flips one bit of the CRC_32 field.
    MapBuilder& BadCrc()
    {
        m_bBadCrc = true;
        return *this;
    }
    // Writes elementary_stream_map_length this many bytes off the truth; the CRC
    // is computed over the bytes as written, so only the lengths are wrong.
    MapBuilder& EntryLoopLengthOff(int cbDelta)
    {
        m_cbEntryLoopDelta = cbDelta;
        return *this;
    }
    // Writes the last entry's elementary_stream_info_length this many bytes off.
    MapBuilder& LastEntryInfoLengthOff(int cbDelta)
    {
        m_cbLastInfoDelta = cbDelta;
        return *this;
    }

    Bytes Build() const
    {
        Bytes entries;
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            const auto& [bType, bId, descriptors] = m_entries[i];
            const int cbInfo = static_cast<int>(descriptors.size()) + (i + 1 == m_entries.size() ? m_cbLastInfoDelta : 0);
            AppendBytes(entries, {bType, bId, static_cast<BYTE>(cbInfo >> 8), static_cast<BYTE>(cbInfo)});
            AppendBytes(entries, descriptors);
        }
        const int cbEntryLoop = static_cast<int>(entries.size()) + m_cbEntryLoopDelta;
        Bytes packet = {0x00, 0x00, 0x01, 0xBC, 0, 0,
                        static_cast<BYTE>((m_bCurrent ? 0x80 : 0x00) | 0x60 | (m_bVersion & 0x1F)), 0xFF,
                        static_cast<BYTE>(m_info.size() >> 8), static_cast<BYTE>(m_info.size())};
        AppendBytes(packet, m_info);
        AppendBytes(packet, {static_cast<BYTE>(cbEntryLoop >> 8), static_cast<BYTE>(cbEntryLoop)});
        AppendBytes(packet, entries);
        const std::size_t cbLength = packet.size() - 6 + 4;
        packet[4] = static_cast<BYTE>(cbLength >> 8);
        packet[5] = static_cast<BYTE>(cbLength);
        DWORD crc = BitwiseCrc32Mpeg2(packet);
        if (m_bBadCrc)
            crc ^= 0x00010000u;
        AppendBytes(packet, {static_cast<BYTE>(crc >> 24), static_cast<BYTE>(crc >> 16), static_cast<BYTE>(crc >> 8),
                             static_cast<BYTE>(crc)});
        return packet;
    }

private:
    struct MapEntry {
        BYTE bStreamType;
        BYTE bStreamId;
        Bytes descriptors;
    };
    std::vector<MapEntry> m_entries;
    Bytes m_info;
    BYTE m_bVersion = 0;
    bool m_bCurrent = true;
    bool m_bBadCrc = false;
    int m_cbEntryLoopDelta = 0;
    int m_cbLastInfoDelta = 0;
};
