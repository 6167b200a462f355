/*
 * Reads at most SURVEY_RANGE bytes from the start of a program stream in one call, walks the
 * packets in them and lists the distinct streams found, in order of first appearance. The walk is
 * one loop over an offset: a pack header sets the MPEG-1 flag that decides how the packets after
 * it are parsed, and a stream packet adds to its Collected entry. After the walk, the gathered
 * payload bytes and the stream type from the map go to ReadStreamFacts.
 */
#include "tools/StreamSurvey.h"

#include <algorithm>
#include <cstdio>

#include "parser/PacketHeaders.h"
#include "parser/ProgramStreamMap.h"

namespace {

// Payload bytes kept per stream for reading its headers.
constexpr std::size_t HEAD_BYTES = 16384;

struct Collected {
    SurveyedStream stream;
    std::vector<BYTE> head;
};

// Private stream 1 sub-streams carry a header of their own before the audio or
// subpicture data: the sub-stream id alone for subpictures, and for audio also a
// frame count and a first access unit pointer.
std::size_t SubStreamHeaderLength(BYTE bSubStreamId)
{
    if (bSubStreamId >= 0x20 && bSubStreamId <= 0x3F)
        return 1;
    if (bSubStreamId >= 0x80 && bSubStreamId <= 0xCF)
        return 4;
    return 1;
}

}  // namespace

std::string StreamIdText(const SurveyedStream& s)
{
    // The longer form, such as "0xBD/0x80", takes nine characters and a terminator.
    char buf[16];
    if (s.bHasSubStream)
        std::snprintf(buf, sizeof buf, "0x%02X/0x%02X", s.bStreamId, s.bSubStreamId);
    else
        std::snprintf(buf, sizeof buf, "0x%02X", s.bStreamId);
    return buf;
}

HRESULT SurveyStreams(IPositionedReader* pReader, LONGLONG llLength, StreamSurvey* pSurvey)
{
    *pSurvey = StreamSurvey{};
    // Clamping before the cast keeps a huge length from being cut off by LONG. A zero or negative
    // length skips the read and gives an empty survey with S_OK.
    const LONG cb = static_cast<LONG>(std::clamp<LONGLONG>(llLength, 0, SURVEY_RANGE));
    std::vector<BYTE> data(static_cast<std::size_t>(cb));
    LONG cbRead = 0;
    const HRESULT hr = cb > 0 ? pReader->ReadAt(0, cb, data.data(), &cbRead) : S_OK;
    if (FAILED(hr))
        return hr;
    // After a short read the zero-filled tail must go, or the walk would take it for stream data.
    data.resize(static_cast<std::size_t>(std::clamp<LONG>(cbRead, 0, cb)));
    pSurvey->cbSurveyed = static_cast<LONGLONG>(data.size());

    ProgramStreamMap map{};
    std::vector<Collected> found;
    bool bMpeg1 = false;
    const BYTE* p = data.data();
    const DWORD cbData = static_cast<DWORD>(data.size());
    DWORD i = 0;
    while (i + 4 <= cbData) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) {
            ++i;
            continue;
        }
        const BYTE id = p[i + 3];
        const DWORD cbLeft = cbData - i;
        if (id == 0xBA) {
            // The top four bits after the start code tell the versions apart: 0x21 gives 0x20,
            // MPEG-1, while an MPEG-2 pack begins with the bits 01, as in 0x44.
            bMpeg1 = cbLeft >= 5 && (p[i + 4] & 0xF0) == 0x20;
            const DWORD cbPack = bMpeg1 ? 12 : PackHeaderLength(p + i, cbLeft);
            // An incomplete pack header ends the walk but not the survey: the streams found so far
            // are still reported.
            if (cbPack == 0 || cbPack > cbLeft)
                break;
            i += cbPack;
            continue;
        }
        if (id < 0xBB) {
            // Three bytes pass the prefix but not the id, because an id of 0x00 may itself begin
            // the next start code.
            i += 3;
            continue;
        }
        PesPacketInfo info{};
        const DWORD cbPacket = bMpeg1 && id != 0xBB && id != 0xBC ? ParseSystemPacket(p + i, cbLeft, &info)
                                                                  : ParsePesPacketAtEnd(p + i, cbLeft, &info);
        if (cbPacket == PACKET_NEED_MORE_DATA)
            break;  // the packet runs past the surveyed range
        if (cbPacket == PACKET_NOT_A_PACKET) {
            i += 3;
            continue;
        }
        if (id == 0xBC) {
            if (ReadProgramStreamMap(p + i, cbPacket, &map))
                pSurvey->bHasMap = true;
        } else if (id != 0xBB && id != 0xBE && id != 0xF0 && id != 0xF1 && id != 0xFF) {
            // The limit keeps the unsigned subtraction below from wrapping.
            const DWORD payload = std::min(info.dwPayloadOffset, cbPacket);
            const BYTE* pPayload = p + i + payload;
            DWORD cbPayload = cbPacket - payload;
            const bool bSub = id == 0xBD && !bMpeg1;
            // Without payload there is no sub-stream id to read, so the packet is not counted.
            if (bSub && cbPayload == 0) {
                i += cbPacket;
                continue;
            }
            const BYTE sub = bSub ? pPayload[0] : 0;
            auto it = std::find_if(found.begin(), found.end(), [&](const Collected& c) {
                return c.stream.bStreamId == id && c.stream.bSubStreamId == sub;
            });
            if (it == found.end()) {
                Collected c;
                c.stream.bStreamId = id;
                c.stream.bHasSubStream = bSub;
                c.stream.bSubStreamId = sub;
                found.push_back(std::move(c));
                // push_back may have moved the elements, so the iterator is taken anew.
                it = found.end() - 1;
            }
            ++it->stream.cPackets;
            // The first usable timestamp in file order is kept, even if a later packet has a
            // smaller one. All bits set counts as none.
            if (info.bHasPts && info.llPts != ~ULONGLONG{0} && !it->stream.bHasPts) {
                it->stream.bHasPts = true;
                it->stream.llFirstPts = info.llPts;
            }
            if (bSub) {
                const DWORD skip = static_cast<DWORD>(std::min<std::size_t>(SubStreamHeaderLength(sub), cbPayload));
                pPayload += skip;
                cbPayload -= skip;
            }
            // With 16000 bytes held, 384 more fit. A full head takes nothing further, though its
            // packets still count.
            const std::size_t room = HEAD_BYTES - std::min(HEAD_BYTES, it->head.size());
            it->head.insert(it->head.end(), pPayload, pPayload + std::min<std::size_t>(room, cbPayload));
        }
        i += cbPacket;
    }

    // Stream types are looked up only now because a map may come after packets of the streams it
    // describes. Sub-streams of one id share that id's type, and without a valid map it is 0.
    for (Collected& c : found) {
        c.stream.bMapStreamType = map.bValid ? map.abStreamType[c.stream.bStreamId] : 0;
        c.stream.facts = ReadStreamFacts(c.stream.bStreamId, c.stream.bSubStreamId, c.stream.bMapStreamType,
                                         c.head.data(), c.head.size());
        pSurvey->streams.push_back(c.stream);
    }
    return S_OK;
}
