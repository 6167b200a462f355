/*
 * Unpacks ADTS header fields and searches a span for a header worth believing. The search uses the
 * frame length just decoded to look for a syncword where the next frame would start, which weeds
 * out chance matches in payload bytes.
 */
#include "parser/AdtsHeader.h"

namespace {

// Sampling rates by sampling_frequency_index 0 to 12.
constexpr DWORD SAMPLE_RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
// syncword, then the ID bit (either), then layer '00'.
bool IsSyncword(const BYTE* h) { return h[0] == 0xFF && (h[1] & 0xF6) == 0xF0; }

}  // namespace

WORD AdtsHeader::ChannelCount() const
{
    return static_cast<WORD>(channelConfiguration == 7 ? 8 : channelConfiguration == 0 ? 2 : channelConfiguration);
}

// ISO/IEC 13818-7 adts_fixed_header and the frame length of adts_variable_header.
std::optional<AdtsHeader> ReadAdtsHeader(std::span<const BYTE> bytes)
{
    if (bytes.size() < ADTS_HEADER_SIZE || !IsSyncword(bytes.data()))
        return std::nullopt;
    const BYTE* h = bytes.data();
    AdtsHeader a{};
    a.profile = h[2] >> 6;
    a.frequencyIndex = (h[2] >> 2) & 0x0Fu;
    a.channelConfiguration = static_cast<BYTE>((h[2] & 1u) << 2 | h[3] >> 6);
    // The 13-bit length spans three bytes: 0x80, 0x2E, 0x7F give 0 + 368 + 3 = 371.
    a.cbFrame = DWORD{h[3] & 3u} << 11 | DWORD{h[4]} << 3 | h[5] >> 5;
    // Indexes 13 to 15 would read past the rate table.
    if (a.frequencyIndex >= 13 || a.cbFrame < ADTS_HEADER_SIZE)
        return std::nullopt;
    a.dwSampleRate = SAMPLE_RATES[a.frequencyIndex];
    return a;
}

std::optional<AdtsHeaderAt> FindAdtsHeader(std::span<const BYTE> bytes, bool bAnywhere)
{
    for (std::size_t i = 0; i + ADTS_HEADER_SIZE <= bytes.size(); ++i) {
        if (!bAnywhere && i > 0)
            break;
        const std::optional<AdtsHeader> a = ReadAdtsHeader(bytes.subspan(i));
        if (!a)
            continue;
        const std::size_t cbLeft = bytes.size() - i;
        // The syncword test reads two bytes, so with fewer left after the frame the header is
        // accepted unconfirmed.
        if (a->cbFrame + 2 <= cbLeft && !IsSyncword(bytes.data() + i + a->cbFrame))
            continue;
        return AdtsHeaderAt{i, *a};
    }
    return std::nullopt;
}
