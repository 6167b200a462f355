/*
 * Scans a leading range of a program stream, gathers counts and sample payload bytes for each
 * stream it meets, and turns those samples into displayable facts. The scanner hands packets and
 * maps to a visitor, which holds all state until the scan ends; only then are the samples passed
 * to ReadStreamFacts, since a map may arrive after the packets it describes. Separate helpers
 * guess which codecs an output pin may carry and pair pins with surveyed streams. The pairing
 * depends on the streams keeping the order in which the scan first met them.
 */
#include "analysis/StreamSurvey.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "parser/CPacketHeaderScan.h"
#include "parser/CProgramStreamParser.h"
#include "parser/ProgramStreamMap.h"

namespace {

// Payload bytes kept per stream for reading its headers.
constexpr std::size_t HEAD_BYTES = 16384;

struct Collected {
    SurveyedStream stream;
    std::vector<BYTE> head;
    // Video: the payload bytes from the first 00 00 01 B3 after the head on (up
    // to HEAD_BYTES), for a stream whose head begins mid-GOP; until one is met,
    // the last bytes of the payloads, where such a start code may begin.
    std::vector<BYTE> later;
    bool bLaterStarted = false;
};

bool IsVideoId(BYTE bStreamId) { return bStreamId >= 0xE0 && bStreamId <= 0xEF; }

// Keeps a video payload that lies past the head for the facts: from the first
// sequence header start code on, which may begin in an earlier payload.
void KeepLaterVideo(Collected* pCollected, const BYTE* p, std::size_t cb)
{
    constexpr std::size_t PREFIX = 3;  // bytes of a start code that can end a payload
    std::vector<BYTE>& later = pCollected->later;
    if (pCollected->bLaterStarted) {
        const std::size_t room = HEAD_BYTES - std::min(HEAD_BYTES, later.size());
        later.insert(later.end(), p, p + std::min(room, cb));
        return;
    }
    // The whole payload is appended before the search, so a code split between payloads is found:
    // with 00 00 01 carried over and B3 opening this payload, the match is at index 0. The buffer
    // may exceed HEAD_BYTES until the trim below.
    later.insert(later.end(), p, p + cb);
    for (std::size_t i = 0; i + 4 <= later.size(); ++i) {
        if (later[i] == 0 && later[i + 1] == 0 && later[i + 2] == 1 && later[i + 3] == 0xB3) {
            later.erase(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(i));
            if (later.size() > HEAD_BYTES)
                later.resize(HEAD_BYTES);
            pCollected->bLaterStarted = true;
            return;
        }
    }
    // Without a match only the last three bytes stay, the longest part of a four-byte code that
    // can still be completed. The size test keeps end() - PREFIX inside a shorter buffer.
    if (later.size() > PREFIX)
        later.erase(later.begin(), later.end() - PREFIX);
}

// Private stream 1 sub-streams carry a header of their own before the audio or
// subpicture data: the sub-stream id alone for subpictures, and for audio also a
// frame count and a first access unit pointer.
std::size_t SubStreamHeaderLength(BYTE bSubStreamId)
{
    if (bSubStreamId >= 0x20 && bSubStreamId <= 0x3F)
        return 1;
    // Four bytes are the id, the frame count and a two-byte pointer. The LPCM audio frame header
    // that follows is kept, because ReadStreamFacts reads it from the start of the payload.
    if (bSubStreamId >= 0x80 && bSubStreamId <= 0xCF)
        return 4;
    return 1;
}

}  // namespace

std::string StreamIdText(const SurveyedStream& s)
{
    char buf[16];
    if (s.bHasSubStream)
        std::snprintf(buf, sizeof buf, "0x%02X/0x%02X", s.bStreamId, s.bSubStreamId);
    else
        std::snprintf(buf, sizeof buf, "0x%02X", s.bStreamId);
    return buf;
}

LONGLONG SurveyRange()
{
    return std::max<LONGLONG>(SURVEY_HEAD_RANGE, CProgramStreamParser::ProbeScanBytes());
}

namespace {

// Counts each packet toward its stream and keeps the first HEAD_BYTES of the
// stream's payload (sub-stream header dropped) for its facts.
class SurveyVisitor final : public IPacketHeaderVisitor {
public:
    BOOL OnPacket(const ScannedPacket& w) override
    {
        const DWORD cbPayload = w.dwPacketLength - w.dwPayloadOffset;
        // Such a packet names no sub-stream and has no data; counting it would add an entry under
        // sub-stream 0.
        if (w.bStreamId == 0xBD && cbPayload == 0 && !w.bHasSubStream)
            return TRUE;
        const BYTE bSubStreamId = w.bHasSubStream ? w.bSubStreamId : 0;
        auto it = std::find_if(found.begin(), found.end(), [&](const Collected& c) {
            return c.stream.bStreamId == w.bStreamId && c.stream.bSubStreamId == bSubStreamId;
        });
        if (it == found.end()) {
            Collected c;
            c.stream.bStreamId = w.bStreamId;
            c.stream.bHasSubStream = w.bHasSubStream != FALSE;
            c.stream.bSubStreamId = bSubStreamId;
            found.push_back(std::move(c));
            // push_back may reallocate the vector, so the iterator is taken afresh.
            it = found.end() - 1;
        }
        ++it->stream.cPackets;
        // Keeps the first PTS in file order, which need not be the smallest.
        if (w.bHasPts && !it->stream.bHasPts) {
            it->stream.bHasPts = true;
            it->stream.llFirstPts = w.llPts;
        }
        const bool bVideo = IsVideoId(w.bStreamId);
        // Counting and the PTS are done by now, so full buffers only end the copying. A video
        // stream goes on until its later bytes are full too, which may never happen if no sequence
        // header follows the head.
        if (it->head.size() >= HEAD_BYTES && (!bVideo || (it->bLaterStarted && it->later.size() >= HEAD_BYTES)))
            return TRUE;
        const BYTE* pPayload = w.pPacket + w.dwPayloadOffset;
        DWORD cbData = cbPayload;
        if (w.bHasSubStream) {
            // The skip is capped at the payload size: a 2-byte payload with a 4-byte header skips
            // 2 and leaves 0, where an uncapped subtraction would wrap around.
            const DWORD skip = static_cast<DWORD>(std::min<std::size_t>(SubStreamHeaderLength(bSubStreamId), cbData));
            pPayload += skip;
            cbData -= skip;
        }
        const std::size_t room = HEAD_BYTES - std::min(HEAD_BYTES, it->head.size());
        const std::size_t cbHead = std::min<std::size_t>(room, cbData);
        it->head.insert(it->head.end(), pPayload, pPayload + cbHead);
        // A payload can straddle the limit: with 16000 bytes in the head and 2000 arriving, 384
        // complete the head and 1616 go on to KeepLaterVideo.
        if (bVideo && cbHead < cbData) {
            // A start code may begin in the head's last bytes.
            if (!it->bLaterStarted && it->later.empty())
                it->later.assign(it->head.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, it->head.size())),
                                 it->head.end());
            KeepLaterVideo(&*it, pPayload + cbHead, cbData - cbHead);
        }
        return TRUE;
    }
    void OnMap(const BYTE* p, DWORD cbMap) override
    {
        if (ReadProgramStreamMap(p, cbMap, &map))
            bHasMap = true;
    }

    ProgramStreamMap map{};
    bool bHasMap = false;
    std::vector<Collected> found;
};

}  // namespace

// The result is cleared first, so a failed scan leaves an empty survey rather than an old one.
HRESULT SurveyStreams(IPositionedReader* pReader, LONGLONG llLength, StreamSurvey* pSurvey)
{
    *pSurvey = StreamSurvey{};
    const LONGLONG cb = std::clamp<LONGLONG>(llLength, 0, SurveyRange());
    SurveyVisitor visitor;
    CPacketHeaderScan scan(pReader, CPacketHeaderScan::BY_PACK_HEADER);
    const HRESULT hr = scan.Scan(0, cb, &visitor);
    if (FAILED(hr))
        return hr;
    pSurvey->cbSurveyed = scan.BytesRead();
    pSurvey->bHasMap = visitor.bHasMap;

    for (Collected& c : visitor.found) {
        // Type 0 stands for no map entry, and makes ReadStreamFacts demand stronger evidence
        // before it calls a video stream H.264 or HEVC.
        c.stream.bMapStreamType = visitor.map.bValid ? visitor.map.abStreamType[c.stream.bStreamId] : 0;
        // Until bLaterStarted is set, later holds only carried-over bytes, so it is withheld.
        c.stream.facts = ReadStreamFacts(c.stream.bStreamId, c.stream.bSubStreamId, c.stream.bMapStreamType,
                                         c.head.data(), c.head.size(), c.bLaterStarted ? c.later.data() : nullptr,
                                         c.bLaterStarted ? c.later.size() : 0);
        pSurvey->streams.push_back(c.stream);
    }
    return S_OK;
}

// The media type decides when its subtype is recognised; otherwise the pin name is searched. An
// empty result means the pin will match no stream.
std::vector<std::string> CodecsOfPin(const std::string& pinName, const CMediaType* pPreferred)
{
    if (pPreferred) {
        const CMediaType& mt = *pPreferred;
        // The MPEG1Payload subtype is accepted for both video and audio, so the major type has to
        // tell them apart.
        if (mt.subtype == MEDIASUBTYPE_MPEG2_VIDEO ||
            (mt.majortype == MEDIATYPE_Video &&
             (mt.subtype == MEDIASUBTYPE_MPEG1Packet || mt.subtype == MEDIASUBTYPE_MPEG1Payload)))
            return {"mpeg2video", "mpeg1video", "unknown/video"};
        if (mt.subtype == MEDIASUBTYPE_DOLBY_AC3)
            return {"ac3"};
        if (mt.subtype == MEDIASUBTYPE_DVD_LPCM_AUDIO)
            return {"pcm_dvd"};
        if (mt.subtype == MEDIASUBTYPE_DTS)
            return {"dts"};
        if (mt.subtype == MEDIASUBTYPE_DVD_SUBPICTURE)
            return {"dvd_subtitle"};
        if (mt.subtype == MEDIASUBTYPE_H264)
            return {"h264"};
        if (mt.subtype == MEDIASUBTYPE_HEVC)
            return {"hevc"};
        if (mt.subtype == MEDIASUBTYPE_MPEG_ADTS_AAC)
            return {"aac"};
        if (mt.majortype == MEDIATYPE_Audio &&
            (mt.subtype == MEDIASUBTYPE_MPEG1Payload || mt.subtype == MEDIASUBTYPE_MPEG1AudioPayload ||
             mt.subtype == MEDIASUBTYPE_MPEG2_AUDIO))
            return {"mp1", "mp2", "mp3", "unknown/audio"};
    }
    std::string name;
    for (char c : pinName)
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The first key found wins, so specific names precede general ones: "H264 Video" gives h264
    // because that key is tried before "video".
    static const std::pair<const char*, const char*> kByName[] = {
        {"private_2", "dvd_nav_packet"}, {"lpcm", "pcm_dvd"}, {"pcm", "pcm_dvd"}, {"dts", "dts"},
        {"sub", "dvd_subtitle"},         {"h264", "h264"},    {"avc", "h264"},     {"hevc", "hevc"},
        {"h265", "hevc"},                {"aac", "aac"},      {"ac3", "ac3"},      {"video", "mpeg2video"},
        {"audio", "mp2"}};
    for (const auto& [key, codec] : kByName)
        if (name.find(key) != std::string::npos)
            return {codec};
    return {};
}

// Returns a stream index for each pin, or -1. Pins choose in order and a stream is given out once:
// two ac3 pins against mpeg2video, ac3, ac3 get 1 and 2.
std::vector<int> MatchPinsToStreams(const std::vector<std::vector<std::string>>& pinCodecs,
                                    const StreamSurvey& survey)
{
    std::vector<int> matched(pinCodecs.size(), -1);
    std::vector<bool> taken(survey.streams.size(), false);
    for (std::size_t pin = 0; pin < pinCodecs.size(); ++pin) {
        // Streams form the outer loop, so the earliest acceptable stream wins, whatever the order
        // of the pin's codec list.
        for (std::size_t i = 0; i < survey.streams.size() && matched[pin] < 0; ++i) {
            if (taken[i])
                continue;
            const StreamFacts& facts = survey.streams[i].facts;
            for (const std::string& codec : pinCodecs[pin]) {
                // An audio stream whose header could not be read has codec "unknown" and kind
                // "audio", and so matches a pin listing "unknown/audio".
                if (facts.codec == codec || (facts.codec == "unknown" && codec == "unknown/" + facts.kind)) {
                    matched[pin] = static_cast<int>(i);
                    taken[i] = true;
                    break;
                }
            }
        }
    }
    return matched;
}
