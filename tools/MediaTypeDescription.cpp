/*
 * Builds platform media types from the library's, and renders a platform type as JSON, a label, a
 * one-line summary or a file extension. FormatJson chooses a decoder by the format GUID, and each
 * decoder checks the block's length before copying it into a local structure, so a block too short
 * for its fixed part gives an empty object. FormatSummary reads that JSON instead of the block, so
 * the field names written by the Add functions are also the keys it looks up, and renaming one
 * changes both outputs.
 */
#include "tools/MediaTypeDescription.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <algorithm>

#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"

using json = nlohmann::ordered_json;

namespace {

// A copy of the leading sizeof(T) bytes of the format block; false when the block
// is shorter than that.
template <typename T>
bool ReadBlock(const AM_MEDIA_TYPE& mt, T* out)
{
    // A longer block is accepted and only its start is copied. Copying instead of casting pbFormat
    // also means the block needs no particular alignment.
    if (!mt.pbFormat || mt.cbFormat < sizeof(T))
        return false;
    std::memcpy(out, mt.pbFormat, sizeof(T));
    return true;
}

// The fixed part of a block that ends in a variable array (cbHeader bytes).
template <typename T>
bool ReadHeader(const AM_MEDIA_TYPE& mt, T* out, std::size_t cbHeader)
{
    static_assert(std::is_trivially_copyable_v<T>);
    // The last test protects the destination: a header larger than T would be copied past the end
    // of *out.
    if (!mt.pbFormat || mt.cbFormat < cbHeader || cbHeader > sizeof(T))
        return false;
    // Clears what the copy does not reach, namely the part of T after cbHeader where the variable
    // array begins.
    std::memset(out, 0, sizeof(T));
    std::memcpy(out, mt.pbFormat, cbHeader);
    return true;
}

std::string Hex(const BYTE* p, std::size_t cb)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(cb * 2);
    for (std::size_t i = 0; i < cb; ++i) {
        // High nibble first, so the byte 0xB3 becomes "b3".
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 0x0F]);
    }
    return s;
}

// Bytes of the format block from offset on, at most cbWanted of them.
std::string TailHex(const AM_MEDIA_TYPE& mt, std::size_t offset, std::size_t cbWanted)
{
    // The subtraction below is unsigned and would wrap for an offset past the end of the block, so
    // that case leaves here with an empty string.
    if (!mt.pbFormat || mt.cbFormat <= offset)
        return std::string();
    // The wanted length often comes from a count inside the block, so it is capped by what is
    // present: 100 wanted with 20 bytes left gives 20 bytes, or 40 digits.
    const std::size_t cb = std::min<std::size_t>(cbWanted, mt.cbFormat - offset);
    return Hex(mt.pbFormat + offset, cb);
}

json RectJson(const RECT& r)
{
    return json{{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
}

// Writes into the caller's object, not a nested one. FormatSummary takes biWidth as the sign of a
// video block and then reads AvgTimePerFrame and dwBitRate without checking for them, so a caller
// of this function has to add those two as well.
void AddBitmapInfo(json& j, const BITMAPINFOHEADER& bmi)
{
    j["biSize"] = bmi.biSize;
    j["biWidth"] = bmi.biWidth;
    j["biHeight"] = bmi.biHeight;
    j["biPlanes"] = bmi.biPlanes;
    j["biBitCount"] = bmi.biBitCount;
    j["biCompression"] = bmi.biCompression;
    j["biSizeImage"] = bmi.biSizeImage;
    j["biXPelsPerMeter"] = bmi.biXPelsPerMeter;
    j["biYPelsPerMeter"] = bmi.biYPelsPerMeter;
    j["biClrUsed"] = bmi.biClrUsed;
    j["biClrImportant"] = bmi.biClrImportant;
}

void AddVideoInfo(json& j, const VIDEOINFOHEADER& v)
{
    j["rcSource"] = RectJson(v.rcSource);
    j["rcTarget"] = RectJson(v.rcTarget);
    j["dwBitRate"] = v.dwBitRate;
    j["dwBitErrorRate"] = v.dwBitErrorRate;
    j["AvgTimePerFrame"] = v.AvgTimePerFrame;
    AddBitmapInfo(j, v.bmiHeader);
}

void AddVideoInfo2(json& j, const VIDEOINFOHEADER2& v)
{
    j["rcSource"] = RectJson(v.rcSource);
    j["rcTarget"] = RectJson(v.rcTarget);
    j["dwBitRate"] = v.dwBitRate;
    j["dwBitErrorRate"] = v.dwBitErrorRate;
    j["AvgTimePerFrame"] = v.AvgTimePerFrame;
    j["dwInterlaceFlags"] = v.dwInterlaceFlags;
    j["dwCopyProtectFlags"] = v.dwCopyProtectFlags;
    j["dwPictAspectRatioX"] = v.dwPictAspectRatioX;
    j["dwPictAspectRatioY"] = v.dwPictAspectRatioY;
    j["dwControlFlags"] = v.dwControlFlags;
    j["dwReserved2"] = v.dwReserved2;
    AddBitmapInfo(j, v.bmiHeader);
}

// FormatSummary recognises an audio block by nSamplesPerSec and then reads the channel count, tag
// and sample size directly, so these fields belong together.
void AddWaveFormat(json& j, const WAVEFORMATEX& w)
{
    j["wFormatTag"] = w.wFormatTag;
    j["nChannels"] = w.nChannels;
    j["nSamplesPerSec"] = w.nSamplesPerSec;
    j["nAvgBytesPerSec"] = w.nAvgBytesPerSec;
    j["nBlockAlign"] = w.nBlockAlign;
    j["wBitsPerSample"] = w.wBitsPerSample;
    j["cbSize"] = w.cbSize;
}

json VideoFormatJson(const AM_MEDIA_TYPE& mt)
{
    json j = json::object();
    // Each format GUID selects its structure. The two MPEG formats end in a sequence header of
    // variable length, so only their fixed part is required; a GUID with no branch here leaves the
    // object empty.
    if (mt.formattype == FORMAT_MPEG2Video) {
        MPEG2VIDEOINFO v;
        if (!ReadHeader(mt, &v, MPEG2VIDEOINFO_HEADER_SIZE))
            return j;
        AddVideoInfo2(j, v.hdr);
        j["dwStartTimeCode"] = v.dwStartTimeCode;
        j["cbSequenceHeader"] = v.cbSequenceHeader;
        j["dwProfile"] = v.dwProfile;
        j["dwLevel"] = v.dwLevel;
        j["dwFlags"] = v.dwFlags;
        // The count above is written as the block states it, while this text holds only bytes that
        // exist, so in a truncated block the text can be shorter than the count says.
        j["dwSequenceHeader"] = TailHex(mt, MPEG2VIDEOINFO_HEADER_SIZE, v.cbSequenceHeader);
    } else if (mt.formattype == FORMAT_MPEGVideo) {
        MPEG1VIDEOINFO v;
        if (!ReadHeader(mt, &v, MPEG1VIDEOINFO_HEADER_SIZE))
            return j;
        AddVideoInfo(j, v.hdr);
        j["dwStartTimeCode"] = v.dwStartTimeCode;
        j["cbSequenceHeader"] = v.cbSequenceHeader;
        j["bSequenceHeader"] = TailHex(mt, MPEG1VIDEOINFO_HEADER_SIZE, v.cbSequenceHeader);
    } else if (mt.formattype == FORMAT_VideoInfo2) {
        VIDEOINFOHEADER2 v;
        if (ReadBlock(mt, &v))
            AddVideoInfo2(j, v);
    } else if (mt.formattype == FORMAT_VideoInfo) {
        VIDEOINFOHEADER v;
        if (ReadBlock(mt, &v))
            AddVideoInfo(j, v);
    }
    return j;
}

json WaveFormatJson(const AM_MEDIA_TYPE& mt)
{
    json j = json::object();
    WAVEFORMATEX w;
    // The whole WAVEFORMATEX is needed, so a 16-byte PCMWAVEFORMAT, which has no cbSize, gives an
    // empty object.
    if (!ReadBlock(mt, &w))
        return j;
    AddWaveFormat(j, w);
    MPEG1WAVEFORMAT m;
    // The tag alone is not enough, since the extra fields need a block as long as MPEG1WAVEFORMAT.
    // A shorter MPEG block falls to the next branch, which shows what follows the WAVEFORMATEX as
    // hex when cbSize is not 0.
    if (w.wFormatTag == WAVE_FORMAT_MPEG && ReadBlock(mt, &m)) {
        j["fwHeadLayer"] = m.fwHeadLayer;
        j["dwHeadBitrate"] = m.dwHeadBitrate;
        j["fwHeadMode"] = m.fwHeadMode;
        j["fwHeadModeExt"] = m.fwHeadModeExt;
        j["wHeadEmphasis"] = m.wHeadEmphasis;
        j["fwHeadFlags"] = m.fwHeadFlags;
        j["dwPTSLow"] = m.dwPTSLow;
        j["dwPTSHigh"] = m.dwPTSHigh;
    } else if (w.cbSize > 0) {
        j["extraBytes"] = TailHex(mt, sizeof(WAVEFORMATEX), w.cbSize);
    }
    return j;
}

// The format must take exactly one double. Text beyond 63 characters is cut off by snprintf.
std::string Printf(const char* format, double a)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), format, a);
    return buf;
}

}  // namespace

namespace {

// The GUID of a name ShortGuidName gives.
GUID GuidOfShortName(const std::string& name)
{
    // Names are compared with what ShortGuidName gives for each entry, so the spelling is not
    // repeated here. The first match wins, and a GUID left out of this table can be reached only
    // in its braced form.
    static const GUID* const kOffered[] = {
        &MEDIATYPE_Video,           &MEDIATYPE_Audio,           &MEDIATYPE_MPEG2_PES,      &MEDIATYPE_DVD_ENCRYPTED_PACK,
        &MEDIATYPE_Stream,          &MEDIASUBTYPE_MPEG2_VIDEO,  &MEDIASUBTYPE_MPEG1Packet, &MEDIASUBTYPE_MPEG1Payload,
        &MEDIASUBTYPE_H264,         &MEDIASUBTYPE_HEVC,         &MEDIASUBTYPE_MPEG1AudioPayload,
        &MEDIASUBTYPE_MPEG2_AUDIO,  &MEDIASUBTYPE_MPEG_ADTS_AAC, &MEDIASUBTYPE_DOLBY_AC3, &MEDIASUBTYPE_DTS,
        &MEDIASUBTYPE_DVD_LPCM_AUDIO, &MEDIASUBTYPE_DVD_SUBPICTURE, &MEDIASUBTYPE_MPEG1System,
        &MEDIASUBTYPE_MPEG2_PROGRAM, &MEDIASUBTYPE_MPEG2_TRANSPORT, &FORMAT_MPEG2Video,     &FORMAT_MPEGVideo,
        &FORMAT_WaveFormatEx,       &FORMAT_VideoInfo,          &GUID_NULL,
    };
    for (const GUID* g : kOffered)
        if (ShortGuidName(*g) == name)
            return *g;
    GUID g = GUID_NULL;
    // Widening char by char is enough because a braced GUID is plain ASCII. Text that does not
    // parse ends as GUID_NULL, which a caller cannot tell from a type that really names GUID_NULL.
    if (!name.empty() && name.front() == '{' && GuidFromString(std::wstring(name.begin(), name.end()), &g))
        return g;
    return GUID_NULL;
}

}  // namespace

CMediaType PlatformMediaType(const mpegsplit::MediaType& type)
{
    CMediaType mt;
    const GUID major = GuidOfShortName(type.major);
    const GUID subtype = GuidOfShortName(type.subtype);
    const GUID format = GuidOfShortName(type.format);
    mt.SetType(&major);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&format);
    // With no block SetFormat is not called, and the type keeps the format state its constructor
    // gave it.
    if (!type.format_block.empty())
        mt.SetFormat(type.format_block.data(), static_cast<ULONG>(type.format_block.size()));
    return mt;
}

json FormatJson(const AM_MEDIA_TYPE& mt)
{
    if (!mt.pbFormat || mt.cbFormat == 0)
        return json::object();
    // Everything that is not a wave format goes to the video decoder, which returns an empty
    // object for a format type it does not know.
    if (mt.formattype == FORMAT_WaveFormatEx)
        return WaveFormatJson(mt);
    return VideoFormatJson(mt);
}

json MediaTypeJson(const AM_MEDIA_TYPE& mt)
{
    return json{{"majortype", ShortGuidName(mt.majortype)},
                {"subtype", ShortGuidName(mt.subtype)},
                {"formattype", ShortGuidName(mt.formattype)},
                {"format", FormatJson(mt)}};
}

std::string MediaTypeLabel(const AM_MEDIA_TYPE& mt)
{
    return ShortGuidName(mt.majortype) + "/" + ShortGuidName(mt.subtype) + "/" + ShortGuidName(mt.formattype);
}

std::string FormatSummary(const AM_MEDIA_TYPE& mt)
{
    // Decided by the subtype before any decoding, so the format block has no influence on this
    // answer.
    if (mt.subtype == MEDIASUBTYPE_DVD_SUBPICTURE)
        return "DVD subpictures";
    const json f = FormatJson(mt);
    std::string s;
    auto add = [&s](const std::string& part) {
        if (!s.empty())
            s += ", ";
        s += part;
    };
    if (f.contains("biWidth")) {
        // The height keeps its sign, so a top-down bitmap would show a negative one.
        add(std::to_string(f["biWidth"].get<LONG>()) + "x" + std::to_string(f["biHeight"].get<LONG>()));
        const REFERENCE_TIME period = f["AvgTimePerFrame"].get<REFERENCE_TIME>();
        // The period is in units of 100 ns and UNITS is one second of them: 10000000 / 333667
        // prints as 29.97, and 400000 gives 25. A period of 0 means no rate is shown, which also
        // avoids the division by zero.
        if (period > 0)
            add(Printf("%.5g fps", static_cast<double>(UNITS) / static_cast<double>(period)));
        const DWORD rate = f["dwBitRate"].get<DWORD>();
        // Whole thousands, rounded down: 6000000 becomes "6000 kbit/s". A rate of 0 is shown as
        // variable.
        add(rate ? std::to_string(rate / 1000) + " kbit/s" : std::string("variable bit rate"));
    } else if (f.contains("nSamplesPerSec")) {
        // Present only when WaveFormatJson could read the full MPEG1WAVEFORMAT, which also
        // guarantees fwHeadFlags and dwHeadBitrate. An MPEG block too short for it gets no codec
        // name, and the summary starts with the sampling rate.
        if (f.contains("fwHeadLayer")) {
            const WORD layer = f["fwHeadLayer"].get<WORD>();
            // Without ACM_MPEG_ID_MPEG1: the low sampling rates of ISO/IEC 13818-3.
            const std::string version = (f["fwHeadFlags"].get<WORD>() & ACM_MPEG_ID_MPEG1) ? "MPEG-1" : "MPEG-2";
            add(layer == ACM_MPEG_LAYER1   ? version + " Layer I"
                : layer == ACM_MPEG_LAYER2 ? version + " Layer II"
                : layer == ACM_MPEG_LAYER3 ? version + " Layer III"
                                           : version + " audio");
        } else if (f["wFormatTag"].get<WORD>() == WAVE_FORMAT_DOLBY_AC3) {
            add("AC-3");
        } else if (mt.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO) {
            add("LPCM " + std::to_string(f["wBitsPerSample"].get<WORD>()) + "-bit");
        } else if (mt.subtype == MEDIASUBTYPE_DTS) {
            add("DTS");
        } else if (mt.subtype == MEDIASUBTYPE_MPEG_ADTS_AAC) {
            add("AAC");
        }
        add(std::to_string(f["nSamplesPerSec"].get<DWORD>()) + " Hz");
        const WORD channels = f["nChannels"].get<WORD>();
        add(channels == 1 ? std::string("mono") : std::to_string(channels) + " channels");
        // dwHeadBitrate is already in bits, so 192000 gives 192. DTS has only the average bytes
        // per second, so 96000 * 8 / 1000 gives 768; other wave formats show no bit rate.
        if (f.contains("dwHeadBitrate"))
            add(std::to_string(f["dwHeadBitrate"].get<DWORD>() / 1000) + " kbit/s");
        else if (mt.subtype == MEDIASUBTYPE_DTS && f["nAvgBytesPerSec"].get<DWORD>() != 0)
            add(std::to_string(f["nAvgBytesPerSec"].get<DWORD>() * 8 / 1000) + " kbit/s");
    }
    return s;
}

std::string StreamFileExtension(const AM_MEDIA_TYPE& mt)
{
    // Tested before the subtypes because the major type decides: AC-3 offered as MPEG2_PES is
    // ".pes", not ".ac3".
    if (mt.majortype == MEDIATYPE_MPEG2_PES)
        return ".pes";
    if (mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO)
        return ".m2v";
    if (mt.subtype == MEDIASUBTYPE_DOLBY_AC3)
        return ".ac3";
    if (mt.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO)
        return ".lpcm";
    if (mt.subtype == MEDIASUBTYPE_DTS)
        return ".dts";
    if (mt.subtype == MEDIASUBTYPE_DVD_SUBPICTURE)
        return ".sup";
    if (mt.subtype == MEDIASUBTYPE_H264)
        return ".h264";
    if (mt.subtype == MEDIASUBTYPE_HEVC)
        return ".hevc";
    if (mt.subtype == MEDIASUBTYPE_MPEG_ADTS_AAC)
        return ".aac";
    // MPEG1Payload is used for both video and audio, so the major type has to separate them. A
    // payload that is not video goes on to the audio test below.
    if (mt.subtype == MEDIASUBTYPE_MPEG1Packet ||
        (mt.subtype == MEDIASUBTYPE_MPEG1Payload && mt.majortype == MEDIATYPE_Video))
        return ".m1v";
    if (mt.subtype == MEDIASUBTYPE_MPEG1Payload || mt.subtype == MEDIASUBTYPE_MPEG1AudioPayload ||
        mt.subtype == MEDIASUBTYPE_MPEG2_AUDIO) {
        MPEG1WAVEFORMAT m;
        // The layer is trusted only from a complete MPEG wave block. Layer II, an unknown layer, a
        // short block and another format type all end as ".mp2".
        if (mt.formattype == FORMAT_WaveFormatEx && ReadBlock(mt, &m) && m.wfx.wFormatTag == WAVE_FORMAT_MPEG) {
            if (m.fwHeadLayer == ACM_MPEG_LAYER1)
                return ".mp1";
            if (m.fwHeadLayer == ACM_MPEG_LAYER3)
                return ".mp3";
        }
        return ".mp2";
    }
    return ".bin";
}
