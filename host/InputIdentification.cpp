#include "host/InputIdentification.h"

#include <cstring>

#include "host/CdxaSectors.h"

namespace {

// Packets in a row that must carry the sync byte; a file with fewer whole
// packets must have the byte on every one of them (at least two).
constexpr std::size_t kTsPacketsToCheck = 5;
constexpr BYTE kTsSyncByte = 0x47;

bool StartsWith(const BYTE* p, std::size_t cb, std::size_t offset, const char* sig, std::size_t cbSig)
{
    return cb >= offset + cbSig && std::memcmp(p + offset, sig, cbSig) == 0;
}

// ISO/IEC 13818-1 transport packets: the sync byte at each stride from some
// phase within the first packet.
bool HasTransportSync(const BYTE* p, std::size_t cb, std::size_t stride, DWORD* pOffset)
{
    for (std::size_t phase = 0; phase < stride && phase < cb; ++phase) {
        const std::size_t cPackets = (cb - phase) / stride;
        const std::size_t cNeeded = cPackets < kTsPacketsToCheck ? cPackets : kTsPacketsToCheck;
        if (cNeeded < 2)
            return false;
        std::size_t k = 0;
        while (k < cNeeded && p[phase + k * stride] == kTsSyncByte)
            ++k;
        if (k == cNeeded) {
            *pOffset = static_cast<DWORD>(phase);
            return true;
        }
    }
    return false;
}

// ISO/IEC 11172-1 pack header ('0010' after the start code, 12 bytes) or ISO/IEC
// 13818-1 pack header ('01', 14 bytes before stuffing), whole within the span.
InputKind PackHeaderKind(const BYTE* h, std::size_t cbLeft)
{
    if (cbLeft >= 12 && (h[4] & 0xF0) == 0x20)
        return InputKind::SystemStream;
    if (cbLeft >= 14 && (h[4] & 0xC0) == 0x40)
        return InputKind::ProgramStream;
    return InputKind::Unknown;
}

}  // namespace

InputIdentity IdentifyInput(const BYTE* p, std::size_t cb)
{
    InputIdentity id;
    if (!p || cb < 4)
        return id;
    // A pack header at the very start settles it before anything else is tried.
    if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA) {
        id.kind = PackHeaderKind(p, cb);
        if (id.kind != InputKind::Unknown)
            return id;
    }
    // The 4-byte prefix of 192-byte packets puts the sync byte at phase 4, which
    // the 188-byte test would miss, and a 204-byte stream fails the 188 stride.
    static constexpr struct {
        std::size_t stride;
        InputKind kind;
    } kTransport[] = {{188, InputKind::TransportStream},
                      {192, InputKind::TransportStream192},
                      {204, InputKind::TransportStream204}};
    for (const auto& t : kTransport) {
        if (HasTransportSync(p, cb, t.stride, &id.dwOffset)) {
            id.kind = t.kind;
            return id;
        }
    }
    id.dwOffset = 0;
    if (StartsWith(p, cb, 0, "RIFF", 4) && StartsWith(p, cb, 8, "CDXA", 4)) {
        DWORD dwFirst = 0;
        id.kind = InputKind::Cdxa;
        id.dwOffset = FindCdxaSectors(p, cb, &dwFirst) ? dwFirst : 44;  // 44: the usual header's length
        return id;
    }
    if (StartsWith(p, cb, 4, "ftyp", 4))
        id.kind = InputKind::IsoMedia;
    else if (StartsWith(p, cb, 0, "\x1A\x45\xDF\xA3", 4))
        id.kind = InputKind::Matroska;
    else if (StartsWith(p, cb, 0, "RIFF", 4) && StartsWith(p, cb, 8, "AVI ", 4))
        id.kind = InputKind::Avi;
    else if (StartsWith(p, cb, 0, "RIFF", 4) && StartsWith(p, cb, 8, "WAVE", 4))
        id.kind = InputKind::Wave;
    else if (StartsWith(p, cb, 0, "\x89PNG\r\n\x1A\n", 8))
        id.kind = InputKind::Png;
    else if (StartsWith(p, cb, 0, "\xFF\xD8\xFF", 3))
        id.kind = InputKind::Jpeg;
    else if (StartsWith(p, cb, 0, "OggS", 4))
        id.kind = InputKind::Ogg;
    else if (StartsWith(p, cb, 0, "FLV\x01", 4))
        id.kind = InputKind::Flv;
    else if (StartsWith(p, cb, 0, "\x00\x00\x01\xB3", 4))
        id.kind = InputKind::MpegVideoElementary;
    if (id.kind != InputKind::Unknown)
        return id;

    // Leading bytes before the first pack header are what the parsers' resync
    // steps over.
    for (std::size_t i = 0; i + 4 <= cb; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1 || p[i + 3] != 0xBA)
            continue;
        const InputKind kind = PackHeaderKind(p + i, cb - i);
        if (kind != InputKind::Unknown) {
            id.kind = kind;
            id.dwOffset = static_cast<DWORD>(i);
            return id;
        }
    }
    return id;
}

bool IsSplitterInput(InputKind kind)
{
    return kind == InputKind::Unknown || kind == InputKind::ProgramStream || kind == InputKind::SystemStream ||
           kind == InputKind::Cdxa;
}

const char* RefusalReason(InputKind kind)
{
    switch (kind) {
    case InputKind::TransportStream:
        return "an MPEG transport stream, not a program stream";
    case InputKind::TransportStream192:
        return "an MPEG transport stream with 192-byte packets (M2TS), not a program stream";
    case InputKind::TransportStream204:
        return "an MPEG transport stream with 204-byte packets, not a program stream";
    case InputKind::IsoMedia:
        return "an MP4 (ISO base media) file, not an MPEG program stream";
    case InputKind::Matroska:
        return "a Matroska (or WebM) file, not an MPEG program stream";
    case InputKind::Avi:
        return "an AVI file, not an MPEG program stream";
    case InputKind::Wave:
        return "a WAV file, not an MPEG program stream";
    case InputKind::Png:
        return "a PNG image, not an MPEG program stream";
    case InputKind::Jpeg:
        return "a JPEG image, not an MPEG program stream";
    case InputKind::Ogg:
        return "an Ogg file, not an MPEG program stream";
    case InputKind::Flv:
        return "a Flash video (FLV) file, not an MPEG program stream";
    case InputKind::MpegVideoElementary:
        return "an MPEG video elementary stream (no multiplex), not a program stream";
    default:
        return "";
    }
}
