/*
 * Turns what is known of a stream into the fields of the public Stream: its offered media types
 * first, then the facts surveyed from its headers. DescribeStream reads the format block of the
 * preferred type through the video or audio helper, and ApplySurveyedFacts must come after it,
 * since it replaces those values while DescribeStream would overwrite the codec and append to the
 * summary. Codecs travel as text, and CodecOfName turns the text into the enum that KeyFrameRuleOf
 * later switches on. The remaining functions give the surveyed facts in public form and word the
 * reason a stream has no pin.
 */
#include "api/StreamFacts.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "winapi/FormatBlocks.h"
#include "host/GuidNames.h"
#include "winapi/Guid.h"

namespace mpegsplit {

namespace {

// A copy of the leading sizeof(T) bytes of the format block; false when the
// block is shorter.
template <typename T>
bool ReadBlock(const AM_MEDIA_TYPE& mt, T* out)
{
    // The copy is bytewise, so T must be a plain structure. Copying also avoids relying on the
    // alignment of pbFormat.
    static_assert(std::is_trivially_copyable_v<T>);
    // A longer block is accepted, because the larger format structures begin with the smaller ones
    // and only the leading part is wanted here.
    if (!mt.pbFormat || mt.cbFormat < sizeof(T))
        return false;
    std::memcpy(out, mt.pbFormat, sizeof(T));
    return true;
}

// Joins the parts of a summary with ", ". An empty part adds nothing, so no separator is left
// dangling: "720x576" and "25 fps" give "720x576, 25 fps".
void Add(std::string* s, const std::string& part)
{
    if (part.empty())
        return;
    if (!s->empty())
        *s += ", ";
    *s += part;
}

// Sets kind and codec from the subtype alone, so they stand even when no format block can be read.
// The size, the rates and the summary need the block.
void DescribeVideo(const CMediaType& mt, Stream* p)
{
    p->kind = StreamKind::Video;
    p->codec = mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO ? "mpeg2video"
               : mt.subtype == MEDIASUBTYPE_H264      ? "h264"
               : mt.subtype == MEDIASUBTYPE_HEVC      ? "hevc"
               : mt.subtype == MEDIASUBTYPE_MPEG1Packet || mt.subtype == MEDIASUBTYPE_MPEG1Payload
                   ? "mpeg1video"
                   : "unknown";
    DWORD dwBitRate = 0;
    REFERENCE_TIME rtPerFrame = 0;
    LONG width = 0;
    LONG height = 0;
    VIDEOINFOHEADER2 v2{};
    VIDEOINFOHEADER v1{};
    // An MPEG-2 format block starts with a VIDEOINFOHEADER2. Its bmiHeader lies further in than
    // that of VIDEOINFOHEADER, so the structure must match the block for the size to be right.
    if (mt.formattype == FORMAT_MPEG2Video && ReadBlock(mt, &v2)) {
        dwBitRate = v2.dwBitRate;
        rtPerFrame = v2.AvgTimePerFrame;
        width = v2.bmiHeader.biWidth;
        height = v2.bmiHeader.biHeight;
    } else if (ReadBlock(mt, &v1)) {
        dwBitRate = v1.dwBitRate;
        rtPerFrame = v1.AvgTimePerFrame;
        width = v1.bmiHeader.biWidth;
        height = v1.bmiHeader.biHeight;
    } else {
        return;
    }
    p->width = width;
    // A negative biHeight marks a top-down picture in Windows bitmaps; only its magnitude is the
    // picture height.
    p->height = height < 0 ? -height : height;
    // AvgTimePerFrame counts units of 100 ns, so 400000 gives 10000000 / 400000 = 25 fps. Zero
    // means no rate is stated; it must not be divided by, and the summary then leaves the rate
    // out.
    p->frame_rate = rtPerFrame > 0 ? static_cast<double>(UNITS) / static_cast<double>(rtPerFrame) : 0.0;
    p->bit_rate = dwBitRate;
    Add(&p->summary, std::to_string(p->width) + "x" + std::to_string(p->height));
    if (p->frame_rate > 0) {
        char fps[32];
        std::snprintf(fps, sizeof(fps), "%.5g fps", p->frame_rate);
        Add(&p->summary, fps);
    }
    // A zero rate is worded as variable. Otherwise the division drops the remainder: 9800000 gives
    // "9800 kbit/s".
    Add(&p->summary, dwBitRate ? std::to_string(dwBitRate / 1000) + " kbit/s" : std::string("variable bit rate"));
}

void DescribeAudio(const CMediaType& mt, Stream* p)
{
    // The codec the subtype names, where the format block does not say more.
    p->kind = StreamKind::Audio;
    const char* byType = mt.subtype == MEDIASUBTYPE_DOLBY_AC3            ? "ac3"
                         : mt.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO     ? "pcm_dvd"
                         : mt.subtype == MEDIASUBTYPE_DTS                ? "dts"
                         : mt.subtype == MEDIASUBTYPE_MPEG_ADTS_AAC      ? "aac"
                                                                         : "unknown";
    WAVEFORMATEX w{};
    // Without a readable WAVEFORMATEX only the codec is known; the sample rate, channels and
    // summary stay as they were.
    if (mt.formattype != FORMAT_WaveFormatEx || !ReadBlock(mt, &w)) {
        p->codec = byType;
        return;
    }
    MPEG1WAVEFORMAT m{};
    // MPEG1WAVEFORMAT begins with a WAVEFORMATEX, so the same block is read again at its greater
    // length. One too short for it falls through to the branches below.
    if (w.wFormatTag == WAVE_FORMAT_MPEG && ReadBlock(mt, &m)) {
        // FFprobe names the layer only; ISO/IEC 13818-3's low sampling rates
        // are told by the rate.
        p->codec = m.fwHeadLayer == ACM_MPEG_LAYER1   ? "mp1"
                   : m.fwHeadLayer == ACM_MPEG_LAYER2 ? "mp2"
                   : m.fwHeadLayer == ACM_MPEG_LAYER3 ? "mp3"
                                                      : "unknown";
        p->bit_rate = m.dwHeadBitrate;
    } else if (w.wFormatTag == WAVE_FORMAT_DOLBY_AC3 || mt.subtype == MEDIASUBTYPE_DOLBY_AC3 ||
               mt.subtype == MEDIASUBTYPE_DTS) {
        // Both blocks state the stream's own bit rate (DTS: 0 for the open,
        // variable and lossless rates).
        p->codec = byType;
        // Widened before the multiplication so that bytes to bits cannot overflow 32 bits: 56000
        // bytes per second gives 448000.
        p->bit_rate = static_cast<std::int64_t>(w.nAvgBytesPerSec) * 8;
    } else {
        // No bit rate is taken here, so the summary names one only when bit_rate was set
        // beforehand.
        p->codec = byType;
    }
    p->sample_rate = static_cast<int>(w.nSamplesPerSec);
    p->channels = w.nChannels;
    Add(&p->summary, p->codec);
    Add(&p->summary, std::to_string(p->sample_rate) + " Hz");
    Add(&p->summary, p->channels == 1 ? std::string("mono") : std::to_string(p->channels) + " channels");
    if (p->bit_rate > 0)
        Add(&p->summary, std::to_string(p->bit_rate / 1000) + " kbit/s");
}

}  // namespace

// Expects a fresh Stream whose name is already set: media_types and summary are appended to, and
// the name decides the codec of a Private_2 stream. Every type is recorded, but only the first
// determines codec and facts.
void DescribeStream(const std::vector<CMediaType>& types, Stream* pStream)
{
    for (const CMediaType& mt : types) {
        MediaType t;
        t.major = ShortGuidName(mt.majortype);
        t.subtype = ShortGuidName(mt.subtype);
        t.format = ShortGuidName(mt.formattype);
        if (mt.pbFormat && mt.cbFormat > 0)
            t.format_block.assign(mt.pbFormat, mt.pbFormat + mt.cbFormat);
        pStream->media_types.push_back(std::move(t));
        // One such type anywhere in the list is enough, whatever its place in the order of
        // preference.
        if (mt.majortype == MEDIATYPE_MPEG2_PES)
            pStream->offers_whole_packets = true;
    }
    // front() on an empty vector is undefined, so a stream without types leaves here with its
    // codec and facts untouched.
    if (types.empty())
        return;
    const CMediaType& first = types.front();
    if (first.majortype == MEDIATYPE_Video)
        DescribeVideo(first, pStream);
    else if (first.majortype == MEDIATYPE_Audio)
        DescribeAudio(first, pStream);
    else if (pStream->name == "Private_2")
        pStream->codec = "dvd_nav_packet";
    else if (first.subtype == MEDIASUBTYPE_DVD_SUBPICTURE) {
        pStream->kind = StreamKind::Subtitle;
        pStream->codec = "dvd_subtitle";
    } else
        pStream->codec = "unknown";
    // Derived once after all the branches, since the helpers set only the text; this keeps codec
    // and codec_id in agreement.
    pStream->codec_id = CodecOfName(pStream->codec);
}

// An exact, case-sensitive search. "unknown" has no entry and so falls through to Codec::Unknown,
// as an empty name does.
Codec CodecOfName(const std::string& name)
{
    static constexpr std::pair<const char*, Codec> kNames[] = {
        {"mpeg1video", Codec::Mpeg1Video}, {"mpeg2video", Codec::Mpeg2Video}, {"mpeg4", Codec::Mpeg4},
        {"h264", Codec::H264},             {"hevc", Codec::Hevc},             {"mp1", Codec::Mp1},
        {"mp2", Codec::Mp2},               {"mp3", Codec::Mp3},               {"aac", Codec::Aac},
        {"ac3", Codec::Ac3},               {"dts", Codec::Dts},               {"pcm_dvd", Codec::PcmDvd},
        {"dvd_subtitle", Codec::DvdSubtitle}, {"dvd_nav_packet", Codec::DvdNavPacket},
    };
    for (const auto& [text, codec] : kNames)
        if (name == text)
            return codec;
    return Codec::Unknown;
}

// Replaces the facts as a set, so a zero in f also displaces a value from the media type, and the
// summary is assigned rather than extended. media_types and offers_whole_packets are kept.
void ApplySurveyedFacts(const StreamFacts& f, Stream* p)
{
    if (f.codec.empty() || f.codec == "unknown")
        return;  // the media type's facts stand
    p->codec = f.codec;
    p->codec_id = CodecOfName(f.codec);
    p->kind = f.kind == "video"      ? StreamKind::Video
              : f.kind == "audio"    ? StreamKind::Audio
              : f.kind == "subtitle" ? StreamKind::Subtitle
                                     : StreamKind::Data;
    p->width = static_cast<int>(f.dwWidth);
    p->height = static_cast<int>(f.dwHeight);
    // The fraction 30000/1001 gives about 29.97; a zero denominator means no rate and gives 0.0.
    p->frame_rate = f.dwFrameRateDen ? static_cast<double>(f.dwFrameRateNum) / f.dwFrameRateDen : 0.0;
    p->sample_rate = static_cast<int>(f.dwSampleRate);
    p->channels = static_cast<int>(f.dwChannels);
    p->bit_rate = f.dwBitRate;
    p->summary = StreamFactsSummary(f);
}

// Unlike ApplySurveyedFacts, this passes an unknown codec through, and it keeps the frame rate as
// a fraction so that nothing is rounded.
SurveyedFacts SurveyedFactsOf(const SurveyedStream& stream)
{
    const StreamFacts& f = stream.facts;
    SurveyedFacts out;
    out.codec = f.codec;
    out.kind = f.kind == "video"      ? StreamKind::Video
               : f.kind == "audio"    ? StreamKind::Audio
               : f.kind == "subtitle" ? StreamKind::Subtitle
                                      : StreamKind::Data;
    out.profile = f.profile;
    out.level = f.iLevel;
    out.level_name = f.level;
    out.width = static_cast<int>(f.dwWidth);
    out.height = static_cast<int>(f.dwHeight);
    out.frame_rate_num = static_cast<int>(f.dwFrameRateNum);
    out.frame_rate_den = static_cast<int>(f.dwFrameRateDen);
    out.sample_rate = static_cast<int>(f.dwSampleRate);
    out.channels = static_cast<int>(f.dwChannels);
    out.channel_layout = f.channelLayout;
    out.bits_per_sample = static_cast<int>(f.dwBitsPerSample);
    out.bit_rate = f.dwBitRate;
    out.summary = StreamFactsSummary(f);
    out.has_pts = stream.bHasPts;
    out.packets = stream.cPackets;
    return out;
}

// Separates three cases by codec text: one the splitter can deliver, one not recognised, and one
// recognised but not delivered. "mpeg4" is in CodecOfName's table but not in this list, so it ends
// in the last case.
std::string UndeliveredReason(const StreamFacts& facts)
{
    // The codecs the splitter gives pins to.
    static constexpr const char* kDelivered[] = {"mpeg1video", "mpeg2video", "h264",    "hevc",         "mp1",
                                                 "mp2",        "mp3",        "aac",     "ac3",          "dts",
                                                 "pcm_dvd",    "dvd_subtitle", "dvd_nav_packet"};
    for (const char* codec : kDelivered)
        if (facts.codec == codec)
            return "the splitter's probe did not set it up (it starts after the probe's first ProbeScanBytes "
                   "bytes, or the ExtendedStreams setting turns it off)";
    // Tested before the general sentence, which would otherwise present "unknown" as the name of a
    // codec.
    if (facts.codec == "unknown")
        return "its first payload names no codec the splitter delivers";
    return "the splitter does not deliver " + facts.codec + " streams";
}

// Reads codec_id and kind, so it must be called once both are final. Audio of any codec gives
// Always; subtitles, data and video without a case here, such as Mpeg4, give Never.
KeyFrameRule KeyFrameRuleOf(const Stream& s)
{
    switch (s.codec_id) {
    case Codec::Mpeg1Video:
    case Codec::Mpeg2Video:
        return KeyFrameRule::MpegVideo;
    case Codec::H264:
        return KeyFrameRule::H264;
    case Codec::Hevc:
        return KeyFrameRule::Hevc;
    default:
        return s.kind == StreamKind::Audio ? KeyFrameRule::Always : KeyFrameRule::Never;
    }
}

}  // namespace mpegsplit
