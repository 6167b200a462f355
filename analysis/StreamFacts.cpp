#include "analysis/StreamFacts.h"

#include <algorithm>
#include <array>
#include <optional>

#include "parser/Ac3Header.h"
#include "parser/AdtsHeader.h"
#include "parser/DtsHeader.h"
#include "parser/LpcmHeader.h"
#include "parser/MpegAudioHeader.h"
#include "parser/NalVideoFormats.h"
#include "parser/StreamFormats.h"

namespace {

// Position of the next start code prefix 00 00 01 at or after from; cb when none.
std::size_t FindPrefix(const BYTE* p, std::size_t cb, std::size_t from)
{
    for (std::size_t i = from; i + 3 <= cb; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            return i;
    return cb;
}

// ISO/IEC 13818-2 frame_rate_code.
constexpr std::array<std::pair<DWORD, DWORD>, 9> kFrameRates = {
    {{0, 0}, {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1}, {60000, 1001}, {60, 1}}};

// The first sequence header of an ISO/IEC 11172-2 / 13818-2 stream in the span
// (found by the splitter's own reader, wherever it lies) and, for MPEG-2, the
// sequence extension after it (profile_and_level_indication, size and rate
// extensions). bUndecided: a sequence header that decodes but has no start code
// after it in the span counts too, for its sizes (the version stays unknown).
// False when the span holds no such sequence header.
bool ReadMpegVideo(const BYTE* p, std::size_t cb, bool bUndecided, StreamFacts* f)
{
    const DWORD cbSpan = static_cast<DWORD>(std::min<std::size_t>(cb, 0x7FFFFFFF));
    if (!p)
        return false;
    MpegVideoSequence sequence{};
    const BYTE* s = nullptr;
    const BYTE* e = nullptr;
    if (FindMpegVideoSequence(p, cbSpan, 0, &sequence)) {
        s = p + sequence.dwOffset;
        e = sequence.dwExtensionOffset ? p + sequence.dwExtensionOffset + 4 : nullptr;
        f->codec = e ? "mpeg2video" : "mpeg1video";
    } else if (bUndecided) {
        for (std::size_t i = FindPrefix(p, cbSpan, 0); i + 4 <= cbSpan && !s; i = FindPrefix(p, cbSpan, i + 3)) {
            VideoSequenceInfo info{};
            if (p[i + 3] != 0xB3 || !DecodeSequenceHeader(p + i, static_cast<DWORD>(cbSpan - i), &info))
                continue;
            // The span ends before the start code after the header is whole, or
            // before the sequence extension's fields.
            const std::size_t next = FindPrefix(p, cbSpan, i + info.cbHeader);
            if (next + 4 > cbSpan || (p[next + 3] == 0xB5 && next + 10 > cbSpan))
                s = p + i;
        }
    }
    if (!s)
        return false;
    f->kind = "video";
    f->dwWidth = DWORD{s[4]} << 4 | s[5] >> 4;
    f->dwHeight = (DWORD{s[5]} & 0x0F) << 8 | s[6];
    const BYTE rate = s[7] & 0x0F;
    if (rate < kFrameRates.size()) {
        f->dwFrameRateNum = kFrameRates[rate].first;
        f->dwFrameRateDen = kFrameRates[rate].second;
    }
    const DWORD bitRate = DWORD{s[8]} << 10 | DWORD{s[9]} << 2 | s[10] >> 6;
    f->dwBitRate = bitRate == 0x3FFFF ? 0 : bitRate * 400;
    if (!e)
        return true;
    static const char* const kProfiles[8] = {"", "High", "Spatially Scalable", "SNR Scalable", "Main", "Simple", "", ""};
    // profile_and_level_indication: escape bit, profile (3 bits), level (4 bits).
    const BYTE profile = e[0] & 7;
    const BYTE level = e[1] >> 4;
    if (e[0] & 0x08)
        f->profile = "4:2:2";  // escape bit: the 4:2:2 and multi-view profiles
    else
        f->profile = kProfiles[profile];
    f->iLevel = level;
    f->level = level == 4 ? "High" : level == 6 ? "High 1440" : level == 8 ? "Main" : level == 10 ? "Low" : "";
    f->dwWidth |= (DWORD{e[1]} & 0x01) << 13 | (DWORD{e[2]} >> 7) << 12;
    f->dwHeight |= (DWORD{e[2]} >> 5 & 3) << 12;
    const DWORD bitRateExt = (DWORD{e[2]} & 0x1F) << 7 | e[3] >> 1;
    if (f->dwBitRate)
        f->dwBitRate = ((bitRateExt << 18) | (f->dwBitRate / 400)) * 400;
    const DWORD rateN = ((e[5] >> 5) & 3) + 1;
    const DWORD rateD = (e[5] & 0x1F) + 1;
    f->dwFrameRateNum *= rateN;
    f->dwFrameRateDen *= rateD;
    return true;
}

// ISO/IEC 14496-2 start codes that ISO/IEC 11172-2 and 13818-2 reserve and no
// H.264 or HEVC NAL unit header can be (its forbidden bit is set):
// visual_object_sequence_start_code 0xB0, its end 0xB1, vop_start_code 0xB6.
// A 00 00 01 B3 there is a group_of_vop, not a sequence header.
bool HasMpeg4VisualStartCode(const BYTE* p, std::size_t cb)
{
    for (std::size_t i = FindPrefix(p, cb, 0); i + 4 <= cb; i = FindPrefix(p, cb, i + 3)) {
        const BYTE code = p[i + 3];
        if (code == 0xB0 || code == 0xB1 || code == 0xB6)
            return true;
    }
    return false;
}

std::string ChannelLayout(DWORD channels)
{
    return channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " channels";
}

// The first MPEG audio frame header of the span that the next frame confirms
// (FindMpegAudioHeader, as the splitter sets the stream up).
void ReadMpegAudio(const BYTE* p, std::size_t cb, StreamFacts* f)
{
    f->kind = "audio";
    const std::optional<MpegAudioHeaderAt> found = FindMpegAudioHeader({p, cb});
    if (!found)
        return;
    const MpegAudioHeader& a = found->header;
    f->codec = a.layer == 1 ? "mp1" : a.layer == 2 ? "mp2" : "mp3";
    f->dwSampleRate = a.dwSampleRate;
    f->dwBitRate = a.dwBitRate;
    f->dwChannels = a.ChannelCount();
    f->channelLayout = ChannelLayout(f->dwChannels);
}

// The first AC-3 sync frame of the span that the next one confirms
// (FindAc3Header, as the splitter builds the format block).
void ReadAc3(const BYTE* p, std::size_t cb, StreamFacts* f)
{
    f->kind = "audio";
    f->codec = "ac3";
    // FFprobe's names of the layouts by acmod, without and with the LFE channel.
    static const char* const kLayouts[8] = {"stereo", "mono", "stereo", "3.0", "3.0(back)", "4.0", "quad(side)", "5.0(side)"};
    static const char* const kLfeLayouts[8] = {"2.1", "2.1", "2.1", "3.1", "3.1(back)", "4.1", "quad(side)+LFE", "5.1(side)"};
    const std::optional<Ac3HeaderAt> found = FindAc3Header({p, cb});
    if (!found)
        return;
    const Ac3Header& a = found->header;
    f->dwSampleRate = a.dwSampleRate;
    f->dwBitRate = a.dwBitRate;
    f->dwChannels = a.ChannelCount();
    f->channelLayout = a.bLfe ? kLfeLayouts[a.acmod & 7u] : kLayouts[a.acmod & 7u];
}

// DVD LPCM: the 3-byte audio frame header after the sub-stream header.
void ReadDvdLpcm(const BYTE* p, std::size_t cb, StreamFacts* f)
{
    f->kind = "audio";
    f->codec = "pcm_dvd";
    const std::optional<LpcmHeader> l = ReadLpcmHeader({p, cb});
    if (!l)
        return;
    f->dwBitsPerSample = l->wBitsPerSample;
    f->dwSampleRate = l->dwSampleRate;
    f->dwChannels = l->nChannels;
    f->channelLayout = ChannelLayout(f->dwChannels);
    f->dwBitRate = l->BytesPerSecond() * 8;
}

// The first DTS core header of the span (FindDtsHeader, as the splitter builds
// the format block): channels with the LFE channel.
void ReadDts(const BYTE* p, std::size_t cb, StreamFacts* f)
{
    f->kind = "audio";
    f->codec = "dts";
    const std::optional<DtsHeaderAt> found = FindDtsHeader({p, cb});
    if (!found)
        return;
    const DtsHeader& d = found->header;
    f->dwSampleRate = d.dwSampleRate;
    f->dwBitRate = d.dwBitRate;
    f->dwChannels = d.ChannelCount();
    // FFprobe's names where the arrangement has one: 3/2 (AMODE 9) with and
    // without LFE; otherwise the count.
    f->channelLayout = d.amode == 9 ? (d.lff != 0 ? "5.1(side)" : "5.0(side)")
                       : d.amode == 2 && d.lff != 0 ? "2.1"
                                                    : ChannelLayout(f->dwChannels);
}

// The first ADTS header of the span (FindAdtsHeader).
void ReadAdts(const BYTE* p, std::size_t cb, StreamFacts* f)
{
    f->kind = "audio";
    f->codec = "aac";
    static const char* const kProfiles[4] = {"Main", "LC", "SSR", "LTP"};
    const std::optional<AdtsHeaderAt> found = FindAdtsHeader({p, cb}, true);
    if (!found)
        return;
    const AdtsHeader& a = found->header;
    f->profile = kProfiles[a.profile & 3u];
    f->dwSampleRate = a.dwSampleRate;
    f->dwChannels = a.channelConfiguration;
    f->channelLayout = ChannelLayout(f->dwChannels);
}

// A payload that shows by itself that it is an H.264 (or HEVC) byte stream, as
// the splitter tells one: it opens with a NAL unit and its parameter sets decode.
bool IsNalVideo(const BYTE* p, std::size_t cb, bool bHevc)
{
    if (!p || cb == 0)
        return false;
    const LONG cbSpan = static_cast<LONG>(std::min<std::size_t>(cb, 0x7FFFFFFF));
    NalVideoInfo info{};
    return bHevc ? DecodeHevcPayload(p, cbSpan, NalEvidence::PayloadOnly, &info)
                 : DecodeH264Payload(p, cbSpan, NalEvidence::PayloadOnly, &info);
}

std::string H264ProfileName(DWORD profile, BYTE constraints)
{
    switch (profile) {
    case 66: return constraints & 0x40 ? "Constrained Baseline" : "Baseline";
    case 77: return "Main";
    case 88: return "Extended";
    case 100: return "High";
    case 110: return constraints & 0x10 ? "High 10 Intra" : "High 10";
    case 122: return constraints & 0x10 ? "High 4:2:2 Intra" : "High 4:2:2";
    case 244: return constraints & 0x10 ? "High 4:4:4 Intra" : "High 4:4:4 Predictive";
    case 44: return "CAVLC 4:4:4";
    default: return std::to_string(profile);
    }
}

// ITU-T H.265 general_profile_idc, as FFprobe names them.
std::string HevcProfileName(DWORD profile)
{
    switch (profile) {
    case 1: return "Main";
    case 2: return "Main 10";
    case 3: return "Main Still Picture";
    case 4: return "Rext";
    case 9: return "SCC";
    default: return std::to_string(profile);
    }
}

// ITU-T H.264 seq_parameter_set_rbsp / H.265 VPS, SPS and PPS in the stream's
// first payload: profile, level, the picture size after cropping (the
// conformance window) and the frame rate from the timing information. Without
// whole, decodable parameter sets only the codec is known.
void ReadNalVideo(const BYTE* p, std::size_t cb, bool bHevc, NalEvidence evidence, StreamFacts* f)
{
    f->kind = "video";
    f->codec = bHevc ? "hevc" : "h264";
    const LONG cbSpan = static_cast<LONG>(std::min<std::size_t>(cb, 0x7FFFFFFF));
    NalVideoInfo info{};
    if (!p || !(bHevc ? DecodeHevcPayload(p, cbSpan, evidence, &info) : DecodeH264Payload(p, cbSpan, evidence, &info)))
        return;
    if (bHevc) {
        f->profile = HevcProfileName(info.dwProfile);
        f->iLevel = static_cast<int>(info.dwLevel);
        // general_level_idc is 30 times the level.
        f->level = std::to_string(info.dwLevel / 30) + "." + std::to_string(info.dwLevel % 30 / 3);
    } else {
        // The SPS behind the format block's first start code: profile_idc, the
        // constraint flags, level_idc.
        const BYTE* pSps = info.parameterSets + 4;
        f->profile = H264ProfileName(pSps[1], pSps[2]);
        f->iLevel = static_cast<int>(info.dwLevel);
        f->level = std::to_string(info.dwLevel / 10) + "." + std::to_string(info.dwLevel % 10);
    }
    f->dwWidth = info.dwWidth;
    f->dwHeight = info.dwHeight;
    f->dwFrameRateNum = info.dwRateNum;
    f->dwFrameRateDen = info.dwRateDen;
}

// A video id's codec, by the evidence each syntax alone can give: an MPEG-1/2
// sequence header (a 00 00 01 B3 that decodes and opens a sequence), wherever it
// lies in the head or, when the head holds none, in the later bytes; H.264 or
// HEVC parameter sets (a slice start code of MPEG video is no NAL unit header,
// so slices alone never say H.264); MPEG-4 part 2 start codes. Without a map
// entry the NAL syntaxes count only as the splitter tells them from a payload,
// or from parameter sets that are whole and either decode or open the head as
// a payload-only stream opens (a profile the reader does not know). Anything
// else: "unknown".
void ReadVideo(const BYTE* p, std::size_t cb, bool bUnmapped, const BYTE* pLater, std::size_t cbLater, StreamFacts* f)
{
    f->kind = "video";
    if (ReadMpegVideo(p, cb, false, f))
        return;
    const LONG cbSpan = static_cast<LONG>(std::min<std::size_t>(cb, 0x7FFFFFFF));
    for (const bool bHevc : {false, true}) {
        if (bUnmapped && IsNalVideo(p, cb, bHevc)) {
            ReadNalVideo(p, cb, bHevc, NalEvidence::PayloadOnly, f);
            return;
        }
    }
    if (ReadMpegVideo(pLater, cbLater, false, f) || ReadMpegVideo(p, cb, true, f) ||
        ReadMpegVideo(pLater, cbLater, true, f))
        return;
    if ((p && HasMpeg4VisualStartCode(p, cb)) || (pLater && HasMpeg4VisualStartCode(pLater, cbLater))) {
        f->codec = "mpeg4";
        return;
    }
    if (!bUnmapped || !p)
        return;
    for (const bool bHevc : {false, true}) {
        const NalCodec codec = bHevc ? NalCodec::Hevc : NalCodec::H264;
        NalVideoInfo info{};
        const bool bDecodes = bHevc ? DecodeHevcPayload(p, cbSpan, NalEvidence::Mapped, &info)
                                    : DecodeH264Payload(p, cbSpan, NalEvidence::Mapped, &info);
        if (bDecodes || HasNalParameterSets(p, cbSpan, codec, NalEvidence::PayloadOnly)) {
            ReadNalVideo(p, cb, bHevc, NalEvidence::Mapped, f);
            return;
        }
    }
}

}  // namespace

StreamFacts ReadStreamFacts(BYTE bStreamId, BYTE bSubStreamId, BYTE bMapStreamType, const BYTE* p, std::size_t cb,
                            const BYTE* pLater, std::size_t cbLater)
{
    StreamFacts f;
    f.codec = "unknown";
    f.kind = "data";
    if (!p)
        cb = 0;
    if (bStreamId == 0xBF) {
        f.codec = "dvd_nav_packet";
    } else if (bStreamId == 0xBD) {
        if (bSubStreamId >= 0x20 && bSubStreamId <= 0x3F) {
            f.codec = "dvd_subtitle";
            f.kind = "subtitle";
        } else if ((bSubStreamId >= 0x80 && bSubStreamId <= 0x87) || (bSubStreamId >= 0xC0 && bSubStreamId <= 0xCF)) {
            ReadAc3(p, cb, &f);
        } else if ((bSubStreamId >= 0x88 && bSubStreamId <= 0x8F) || (bSubStreamId >= 0x98 && bSubStreamId <= 0x9F)) {
            ReadDts(p, cb, &f);
        } else if (bSubStreamId >= 0xA0 && bSubStreamId <= 0xAF) {
            ReadDvdLpcm(p, cb, &f);
        }
    } else if (bMapStreamType == 0x1B) {
        ReadNalVideo(p, cb, false, NalEvidence::Mapped, &f);
    } else if (bMapStreamType == 0x24) {
        ReadNalVideo(p, cb, true, NalEvidence::Mapped, &f);
    } else if (bMapStreamType == 0x0F ||
               (bStreamId >= 0xC0 && bStreamId <= 0xDF && FindAdtsHeader({p, cb}, false).has_value())) {
        ReadAdts(p, cb, &f);
    } else if (bMapStreamType == 0x10) {
        f.codec = "mpeg4";
        f.kind = "video";
    } else if (bStreamId >= 0xE0 && bStreamId <= 0xEF) {
        ReadVideo(p, cb, bMapStreamType == 0, pLater, pLater ? cbLater : 0, &f);
    } else if (bStreamId >= 0xC0 && bStreamId <= 0xDF) {
        ReadMpegAudio(p, cb, &f);
    }
    return f;
}

std::string StreamFactsSummary(const StreamFacts& f)
{
    std::string s = f.codec;
    if (!f.profile.empty())
        s += " " + f.profile + (f.level.empty() ? "" : "@" + f.level);
    auto add = [&s](const std::string& part) { s += ", " + part; };
    if (f.dwWidth)
        add(std::to_string(f.dwWidth) + "x" + std::to_string(f.dwHeight));
    if (f.dwFrameRateNum)
        add(f.dwFrameRateDen == 1 ? std::to_string(f.dwFrameRateNum) + " fps"
                                  : std::to_string(f.dwFrameRateNum) + "/" + std::to_string(f.dwFrameRateDen) + " fps");
    if (f.dwSampleRate)
        add(std::to_string(f.dwSampleRate) + " Hz");
    if (f.dwChannels)
        add(f.channelLayout);
    if (f.dwBitsPerSample)
        add(std::to_string(f.dwBitsPerSample) + "-bit");
    if (f.dwBitRate)
        add(std::to_string(f.dwBitRate / 1000) + " kbit/s");
    return s;
}
