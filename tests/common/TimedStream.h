// Program streams whose clock is under the test's control: 2048-byte packs, each
// with an optional pack header carrying a chosen SCR and an audio packet with an
// optional PTS, then padding.
#pragma once

#include <functional>
#include <optional>

#include "parser/PesBuilder.h"
#include "parser/StreamTiming.h"

namespace timed_stream {

// ISO/IEC 13818-1 pack header with a real SCR base (extension 0) and mux rate.
inline Bytes PackHeader(ULONGLONG scr, DWORD dwMuxRate)
{
    return {0x00,
            0x00,
            0x01,
            0xBA,
            static_cast<BYTE>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)),
            static_cast<BYTE>(scr >> 20),
            static_cast<BYTE>(0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03)),
            static_cast<BYTE>(scr >> 5),
            static_cast<BYTE>(0x04 | ((scr << 3) & 0xF8)),
            0x01,
            static_cast<BYTE>(dwMuxRate >> 14),
            static_cast<BYTE>(dwMuxRate >> 6),
            static_cast<BYTE>(((dwMuxRate << 2) & 0xFC) | 0x03),
            0xF8};
}

inline constexpr std::size_t kPack = 2048;

// A stream of 2048-byte packs, each an audio packet with a PTS and padding. The
// clock of pack i comes from scrOf(i) (nothing: no pack header) and the PTS from
// ptsOf(i) (nothing: no PTS); the first pack claims a mux rate of 25200.
struct TimedStream {
    std::function<std::optional<ULONGLONG>(std::size_t)> scrOf;
    std::function<std::optional<ULONGLONG>(std::size_t)> ptsOf;

    Bytes Build(std::size_t cPacks) const
    {
        Bytes out;
        out.reserve(cPacks * kPack);
        for (std::size_t i = 0; i < cPacks; ++i) {
            const std::size_t start = out.size();
            if (const auto scr = scrOf(i))
                AppendBytes(out, PackHeader(*scr & TIMESTAMP_MASK, 25200));
            PesBuilder audio(0xC0);
            if (const auto pts = ptsOf(i))
                audio.Pts(*pts & TIMESTAMP_MASK);
            AppendBytes(out, audio.Filler(1000).Build());
            const std::size_t used = out.size() - start;
            AppendBytes(out, PesBuilder(0xBE).Filler(kPack - used - 6, 0xFF).Build());
        }
        return out;
    }
};

}  // namespace timed_stream
