#include "api/StreamFacts.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"

namespace mpegsplit {

namespace {

// A copy of the leading sizeof(T) bytes of the format block; false when the
// block is shorter.
template <typename T>
bool ReadBlock(const AM_MEDIA_TYPE& mt, T* out)
{
    static_assert(std::is_trivially_copyable_v<T>);
    if (!mt.pbFormat || mt.cbFormat < sizeof(T))
        return false;
    std::memcpy(out, mt.pbFormat, sizeof(T));
    return true;
}

void Add(std::string* s, const std::string& part)
{
    if (part.empty())
        return;
    if (!s->empty())
        *s += ", ";
    *s += part;
}

void DescribeVideo(const CMediaType& mt, Stream* p)
{
    p->codec = mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO ? "MPEG-2 video"
               : mt.subtype == MEDIASUBTYPE_H264      ? "H.264 video"
               : mt.subtype == MEDIASUBTYPE_HEVC      ? "HEVC video"
               : mt.subtype == MEDIASUBTYPE_MPEG1Packet || mt.subtype == MEDIASUBTYPE_MPEG1Payload
                   ? "MPEG-1 video"
                   : "video";
    DWORD dwBitRate = 0;
    REFERENCE_TIME rtPerFrame = 0;
    LONG width = 0;
    LONG height = 0;
    VIDEOINFOHEADER2 v2{};
    VIDEOINFOHEADER v1{};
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
    p->height = height < 0 ? -height : height;
    p->frame_rate = rtPerFrame > 0 ? static_cast<double>(UNITS) / static_cast<double>(rtPerFrame) : 0.0;
    p->bit_rate = dwBitRate;
    Add(&p->summary, std::to_string(p->width) + "x" + std::to_string(p->height));
    if (p->frame_rate > 0) {
        char fps[32];
        std::snprintf(fps, sizeof(fps), "%.5g fps", p->frame_rate);
        Add(&p->summary, fps);
    }
    Add(&p->summary, dwBitRate ? std::to_string(dwBitRate / 1000) + " kbit/s" : std::string("variable bit rate"));
}

void DescribeAudio(const CMediaType& mt, Stream* p)
{
    // The codec the subtype names, where the format block does not say more.
    const char* byType = mt.subtype == MEDIASUBTYPE_DOLBY_AC3            ? "AC-3"
                         : mt.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO     ? "LPCM"
                         : mt.subtype == MEDIASUBTYPE_DTS                ? "DTS"
                         : mt.subtype == MEDIASUBTYPE_MPEG_ADTS_AAC      ? "AAC"
                         : mt.subtype == MEDIASUBTYPE_MPEG2_AUDIO ||
                                   mt.subtype == MEDIASUBTYPE_MPEG1Payload ||
                                   mt.subtype == MEDIASUBTYPE_MPEG1AudioPayload ||
                                   mt.subtype == MEDIASUBTYPE_MPEG1Packet
                             ? "MPEG audio"
                             : "audio";
    WAVEFORMATEX w{};
    if (mt.formattype != FORMAT_WaveFormatEx || !ReadBlock(mt, &w)) {
        p->codec = byType;
        return;
    }
    MPEG1WAVEFORMAT m{};
    if (w.wFormatTag == WAVE_FORMAT_MPEG && ReadBlock(mt, &m)) {
        // ACM_MPEG_ID_MPEG1 tells ISO/IEC 11172-3 audio from the low sampling
        // rates of ISO/IEC 13818-3 (MPEG 2.5 included).
        const std::string version = (m.fwHeadFlags & ACM_MPEG_ID_MPEG1) ? "MPEG-1" : "MPEG-2";
        p->codec = m.fwHeadLayer == ACM_MPEG_LAYER1   ? version + " Layer I"
                   : m.fwHeadLayer == ACM_MPEG_LAYER2 ? version + " Layer II"
                   : m.fwHeadLayer == ACM_MPEG_LAYER3 ? version + " Layer III"
                                                      : "MPEG audio";
        p->bit_rate = m.dwHeadBitrate;
    } else if (w.wFormatTag == WAVE_FORMAT_DOLBY_AC3 || mt.subtype == MEDIASUBTYPE_DOLBY_AC3 ||
               mt.subtype == MEDIASUBTYPE_DTS) {
        // Both blocks state the stream's own bit rate (DTS: 0 for the open,
        // variable and lossless rates).
        p->codec = byType;
        p->bit_rate = static_cast<std::int64_t>(w.nAvgBytesPerSec) * 8;
    } else {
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

std::string ShortTypeName(REFGUID g)
{
    const char* name = GuidName(g);
    if (!name)
        return GuidToNarrowString(g);
    std::string_view s(name);
    for (std::string_view prefix : {"MEDIASUBTYPE_", "MEDIATYPE_", "FORMAT_"})
        if (s.substr(0, prefix.size()) == prefix)
            return std::string(s.substr(prefix.size()));
    return std::string(s);
}

void DescribeStream(const std::vector<CMediaType>& types, Stream* pStream)
{
    for (const CMediaType& mt : types) {
        MediaType t;
        t.major = ShortTypeName(mt.majortype);
        t.subtype = ShortTypeName(mt.subtype);
        t.format = ShortTypeName(mt.formattype);
        if (mt.pbFormat && mt.cbFormat > 0)
            t.format_block.assign(mt.pbFormat, mt.pbFormat + mt.cbFormat);
        pStream->media_types.push_back(std::move(t));
        if (mt.majortype == MEDIATYPE_MPEG2_PES)
            pStream->offers_whole_packets = true;
    }
    if (types.empty())
        return;
    const CMediaType& first = types.front();
    if (first.majortype == MEDIATYPE_Video)
        DescribeVideo(first, pStream);
    else if (first.majortype == MEDIATYPE_Audio)
        DescribeAudio(first, pStream);
    else if (pStream->name == "Private_2")
        pStream->codec = "private stream 2";
    else
        pStream->codec = ShortTypeName(first.subtype);
}

}  // namespace mpegsplit
