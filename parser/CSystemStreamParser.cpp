#include "parser/CSystemStreamParser.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "parser/Ac3Header.h"
#include "parser/AdtsFormat.h"
#include "parser/DvdStreamFormats.h"
#include "parser/NalVideoFormats.h"
#include "parser/PacketHeaders.h"
#include "parser/StreamFormats.h"
#include "winapi/Guid.h"

namespace {

bool IsPacketStartCode(const BYTE* p)
{
    return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] >= 0xBC;
}

// ISO/IEC 11172-2 video: the first sequence header in the payload that decodes
// whole, wherever it starts (a source cut mid-GOP opens with pictures and slices).
bool FindSequenceHeader(const BYTE* pPayload, DWORD cbPayload, VideoSequenceInfo* pInfo)
{
    for (DWORD i = 0; cbPayload >= 4 && i <= cbPayload - 4; ++i) {
        const BYTE* s = pPayload + i;
        if (s[0] == 0 && s[1] == 0 && s[2] == 1 && s[3] == 0xB3 && DecodeSequenceHeader(s, cbPayload - i, pInfo))
            return true;
    }
    return false;
}

// Start codes with a zero_byte tried in one payload besides its start. A try
// reads on to the first slice after it, so a payload of nothing but parameter
// sets or delimiters would otherwise be read once for each of its units; a
// packet of real video holds far fewer access units.
constexpr int MAX_NAL_TRIES = 16;

// ITU-T H.264 / H.265 byte stream with no map to name it: parameter sets before
// the first slice of an access unit that opens the payload, or that opens later
// in it behind a zero_byte and a start code (Annex B puts one before every
// parameter set and access unit). An MPEG video start code reads as an invalid
// NAL unit header, so MPEG video does not pass.
bool FindNalVideoType(const BYTE* pPayload, DWORD cbPayload, CMediaType* pmt)
{
    // Bigger than a frame of the stack should carry: the parameter sets are copied.
    std::unique_ptr<NalVideoInfo> info(new (std::nothrow) NalVideoInfo);
    if (!info)
        return false;
    int cTries = 0;
    for (DWORD i = 0; i < cbPayload; ++i) {
        const BYTE* s = pPayload + i;
        if (i > 0) {
            if (!(cbPayload - i >= 4 && s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 1))
                continue;
            if (++cTries > MAX_NAL_TRIES)
                return false;
        }
        const LONG cb = static_cast<LONG>(cbPayload - i);
        if (DecodeH264Payload(s, cb, NalEvidence::PayloadOnly, info.get()))
            return SUCCEEDED(BuildNalVideoType(*info, MEDIASUBTYPE_H264, pmt));
        if (DecodeHevcPayload(s, cb, NalEvidence::PayloadOnly, info.get()))
            return SUCCEEDED(BuildNalVideoType(*info, MEDIASUBTYPE_HEVC, pmt));
    }
    return false;
}

// ISO/IEC 11172-1 system header (start code 0x000001BB at p, cb readable):
// whether its stream loop names the stream id. Entries are 3 bytes each from
// byte 12 on, while the first bit of the next one is set, within header_length.
bool SystemHeaderNames(const BYTE* p, DWORD cb, BYTE bStreamId)
{
    constexpr DWORD FIXED = 12;
    if (cb < 6)
        return false;
    const DWORD cbHeader = std::min<DWORD>(6 + (DWORD{p[4]} << 8 | p[5]), cb);
    for (DWORD i = FIXED; cbHeader >= 3 && i <= cbHeader - 3 && (p[i] & 0x80); i += 3) {
        if (p[i] == bStreamId)
            return true;
    }
    return false;
}

}  // namespace

CSystemStreamParser::CSystemStreamParser(ISplitterCallback* pCallback) : CStreamParser(pCallback) {}

DWORD CSystemStreamParser::ProbeChunkSize()
{
    DWORD dwKiB = 0;
    if (ReadSplitterSetting("InitParseData_1", &dwKiB) && dwKiB >= MIN_PROBE_CHUNK_KIB &&
        dwKiB <= MAX_PROBE_CHUNK_KIB)
        return dwKiB * 1024;
    return DEFAULT_PROBE_CHUNK;
}

HRESULT CSystemStreamParser::Probe(IByteSource* pSource)
{
    const DWORD cbChunk = ProbeChunkSize();
    // At most 80 chunks of at most 16 MiB: below 2^31. The buffer grows with what
    // has been read, so a short source never costs the whole 80 chunks.
    const DWORD cbMaxBuffer = cbChunk * MAX_PROBE_PASSES;
    std::vector<BYTE> buffer;
    DWORD cbFilled = 0;

    for (int pass = 0; pass < MAX_PROBE_PASSES; ++pass) {
        if (m_bTimestampSeen && m_pAudioSink && m_pVideoSink && !m_bAc3Pending)
            break;

        // A whole chunk, or exactly what the source has left when that is less.
        // At the end of the source the read is short and ends the probe.
        DWORD cbRead = cbChunk;
        LONGLONG llTotal = 0;
        if (SUCCEEDED(pSource->GetLength(&llTotal)) && llTotal > LONGLONG{cbFilled} &&
            llTotal - LONGLONG{cbFilled} < LONGLONG{cbChunk})
            cbRead = static_cast<DWORD>(llTotal - cbFilled);

        try {
            if (buffer.capacity() < cbFilled + cbRead)
                buffer.reserve(std::min(std::max<std::size_t>(cbFilled + cbRead, 2 * buffer.capacity()),
                                        std::size_t{cbMaxBuffer}));
            buffer.resize(cbFilled + cbRead);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }

        const HRESULT hr = pSource->Read(buffer.data() + cbFilled, static_cast<LONG>(cbRead));
        if (hr != S_OK)
            return hr;
        cbFilled += cbRead;
        ScanProbeBuffer(buffer.data(), cbFilled);
    }

    if (m_bTimestampSeen && (m_pAudioSink || m_pVideoSink || m_pAc3Sink))
        return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
}

// Every pass scans the whole buffer again from its start; streams set up in an
// earlier pass are not set up again. Pack headers are not stepped over.
void CSystemStreamParser::ScanProbeBuffer(const BYTE* pBuffer, DWORD cbFilled)
{
    DWORD pos = 0;
    while (cbFilled - pos >= PROBE_SCAN_MARGIN) {
        const BYTE* p = pBuffer + pos;
        // A private stream 1 the system header names may start after the audio
        // and video are set up: the probe reads on until it is.
        if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBB && !m_bAc3SubStreamId &&
            SystemHeaderNames(p, cbFilled - pos, 0xBD))
            m_bAc3Pending = TRUE;
        if (!IsPacketStartCode(p)) {
            ++pos;
            continue;
        }
        PesPacketInfo info;
        const DWORD result = ParseSystemPacket(p, cbFilled - pos, &info);
        if (result == PACKET_NEED_MORE_DATA)
            break;
        if (result <= PACKET_NOT_A_PACKET) {
            pos += result;
            continue;
        }
        if (info.bHasPts)
            m_bTimestampSeen = TRUE;
        const BYTE bStreamId = p[3];
        const BYTE* pPayload = p + info.dwPayloadOffset;
        const DWORD cbPayload = result - info.dwPayloadOffset;  // the reader keeps the offset in the packet
        if (!m_bVideoStreamId && (bStreamId & 0xF0) == 0xE0) {
            SetupVideo(bStreamId, pPayload, cbPayload);
        } else if (!m_bAudioStreamId && (bStreamId & 0xE0) == 0xC0) {
            SetupAudio(bStreamId, pPayload, cbPayload);
            if (!m_bAudioStreamId)
                SetupAac(bStreamId, pPayload, cbPayload);
        } else if (!m_bAc3SubStreamId && bStreamId == 0xBD) {
            SetupAc3(pPayload, cbPayload);
        }
        pos += result;
    }
}

// MPEG-1 video by its sequence header, anywhere in the payload; else H.264 or
// HEVC by its parameter sets. The order decides nothing for real streams: no
// NAL unit holds a sequence header start code, which is no NAL unit header.
void CSystemStreamParser::SetupVideo(BYTE bStreamId, const BYTE* pPayload, DWORD cbPayload)
{
    CMediaType mt;
    VideoSequenceInfo info;
    if (FindSequenceHeader(pPayload, cbPayload, &info))
        BuildMpeg1VideoType(info, &mt);  // out of memory: the type goes out without a format block
    else if (!FindNalVideoType(pPayload, cbPayload, &mt))
        return;
    CreatePin(L"Video", bStreamId, mt, &m_bVideoStreamId, &m_pVideoSink);
}

void CSystemStreamParser::SetupAudio(BYTE bStreamId, const BYTE* pPayload, DWORD cbPayload)
{
    // A payload may start inside a frame: the first header the next frame confirms.
    const std::optional<MpegAudioHeaderAt> found = FindMpegAudioHeader({pPayload, cbPayload});
    CMediaType mt;
    if (!found || BuildMpegAudioType(found->header, &mt) != S_OK)
        return;

    CreatePin(L"Audio", bStreamId, mt, &m_bAudioStreamId, &m_pAudioSink);
}

// AAC in ADTS frames: nothing but the payload names it, so a frame must open it.
void CSystemStreamParser::SetupAac(BYTE bStreamId, const BYTE* pPayload, DWORD cbPayload)
{
    CMediaType mt;
    if (cbPayload == 0 || !DecodeAdtsHeader(pPayload, cbPayload, AdtsSearch::AtStart, &mt))
        return;
    CreatePin(L"Audio", bStreamId, mt, &m_bAudioStreamId, &m_pAudioSink);
}

// A DVD-style sub-stream header (sub-stream id 0x80 to 0x87, frame count,
// first-access-unit pointer) and then AC-3 frames; the type comes from the first
// sync frame after the header that the next one confirms. A packet without one
// (the middle of a long frame) leaves the setup to a later packet. The first
// AC-3 sub-stream met is the one delivered.
void CSystemStreamParser::SetupAc3(const BYTE* pPayload, DWORD cbPayload)
{
    constexpr DWORD SUB_STREAM_HEADER = DVD_AUDIO_SUB_STREAM_HEADER;
    if (cbPayload < SUB_STREAM_HEADER || (pPayload[0] & 0xF8) != 0x80)
        return;
    const BYTE* pFrames = pPayload + SUB_STREAM_HEADER;
    const DWORD cbFrames = cbPayload - SUB_STREAM_HEADER;
    if (!FindAc3Header({pFrames, cbFrames})) {
        m_bAc3Pending = TRUE;
        return;
    }
    m_bAc3Pending = FALSE;
    CMediaType mt;
    if (BuildAc3Format(pFrames, cbFrames, &mt) != S_OK)
        return;
    CreatePin(L"AC3", pPayload[0], mt, &m_bAc3SubStreamId, &m_pAc3Sink);
}

// The stream id is kept even when no pin comes back, so the stream is neither
// set up again nor delivered.
void CSystemStreamParser::CreatePin(LPCWSTR pName, BYTE bStreamId, const CMediaType& mt, BYTE* pbStreamId,
                                    IStreamSink** ppSink)
{
    *pbStreamId = bStreamId;
    IStreamSink* pSink = nullptr;
    if (SUCCEEDED(m_pCallback->CreateOutputPin(pName, &pSink)) && pSink) {
        *ppSink = pSink;
        pSink->AddMediaType(&mt);
    }
}

void CSystemStreamParser::UpdateDeliveryModes() {}

HRESULT CSystemStreamParser::Parse(const BYTE* pData, LONG lLength, LONG* plConsumed)
{
    const LONG lTotal = std::max<LONG>(lLength, 0);
    const BYTE* p = pData;
    LONG remaining = lTotal;
    while (remaining > 4) {
        if (!IsPacketStartCode(p)) {
            ++p;
            --remaining;
            continue;
        }
        PesPacketInfo info;
        const DWORD result = ParseSystemPacket(p, static_cast<DWORD>(remaining), &info);
        if (result == PACKET_NEED_MORE_DATA)
            break;
        if (result == PACKET_NOT_A_PACKET) {
            p += PACKET_NOT_A_PACKET;
            remaining -= PACKET_NOT_A_PACKET;
            continue;
        }
        const BYTE bStreamId = p[3];
        if (m_pAudioSink && bStreamId == m_bAudioStreamId)
            DeliverAudio(p, info);
        else if (m_pVideoSink && bStreamId == m_bVideoStreamId)
            DeliverVideo(p, info);
        else if (m_pAc3Sink && bStreamId == 0xBD)
            DeliverAc3(p, info);
        // A complete packet lies within the span: result <= remaining.
        p += result;
        remaining -= static_cast<LONG>(result);
    }
    *plConsumed = lTotal - remaining;
    return S_OK;
}

HRESULT CSystemStreamParser::ParseAtEnd(const BYTE* pData, LONG lLength, LONG* plConsumed)
{
    return Parse(pData, lLength, plConsumed);
}

void CSystemStreamParser::Restart(LONGLONG llStartPosition)
{
    // A placeholder: the next first packets replace it before any time is computed.
    m_pts.Rebase(static_cast<ULONGLONG>(llStartPosition));
    m_bAudioFirst = TRUE;
    m_bVideoFirst = TRUE;
    m_bAc3First = TRUE;
}

REFERENCE_TIME CSystemStreamParser::BaseStreamTime(const PesPacketInfo& info, BOOL* pbTimeValid)
{
    if (m_bAudioFirst) {
        m_pts.Rebase(info.bHasPts ? info.llPts : 0);
        m_bAudioFirst = FALSE;
    }
    *pbTimeValid = info.bHasPts;
    return info.bHasPts ? TicksToTime(m_pts.Relative(info.llPts)) : 0;
}

REFERENCE_TIME CSystemStreamParser::FollowerStreamTime(const PesPacketInfo& info, BOOL* pbFirst, BOOL* pbTimeValid)
{
    *pbTimeValid = info.bHasPts;
    if (!info.bHasPts)
        return 0;
    if (!*pbFirst)
        return TicksToTime(m_pts.Relative(info.llPts));
    // Once audio has started the stream shares its base, and wraps are counted
    // again from it. Until then this first PTS is the base, so the packets that
    // follow are timed from it rather than from a stale base. The first PTS
    // itself is not extended.
    if (m_bAudioFirst)
        m_pts.Rebase(info.llPts);
    else
        m_pts.RestartWraps(m_pts.Base());
    *pbFirst = FALSE;
    return TicksToTime(static_cast<LONGLONG>(info.llPts - m_pts.Base()));
}

void CSystemStreamParser::DeliverAudio(const BYTE* pPacket, const PesPacketInfo& info)
{
    if (info.dwPayloadOffset > info.dwPacketLength)
        return;
    BOOL bTimeValid = FALSE;
    const REFERENCE_TIME rtTime = BaseStreamTime(info, &bTimeValid);
    m_pAudioSink->Deliver(pPacket + info.dwPayloadOffset,
                          static_cast<LONG>(info.dwPacketLength - info.dwPayloadOffset), rtTime, bTimeValid);
}

void CSystemStreamParser::DeliverVideo(const BYTE* pPacket, const PesPacketInfo& info)
{
    if (info.dwPayloadOffset > info.dwPacketLength)
        return;
    BOOL bTimeValid = FALSE;
    const REFERENCE_TIME rtTime = FollowerStreamTime(info, &m_bVideoFirst, &bTimeValid);
    m_pVideoSink->Deliver(pPacket + info.dwPayloadOffset,
                          static_cast<LONG>(info.dwPacketLength - info.dwPayloadOffset), rtTime, bTimeValid);
}

// Only the set-up sub-stream's packets, without their sub-stream header. The
// AC-3 stream sets the base when there is no "Audio" pin, as that pin's stream
// would; beside one it follows it, as the video does.
void CSystemStreamParser::DeliverAc3(const BYTE* pPacket, const PesPacketInfo& info)
{
    constexpr DWORD SUB_STREAM_HEADER = DVD_AUDIO_SUB_STREAM_HEADER;
    if (info.dwPayloadOffset > info.dwPacketLength ||
        info.dwPacketLength - info.dwPayloadOffset < SUB_STREAM_HEADER ||
        pPacket[info.dwPayloadOffset] != m_bAc3SubStreamId)
        return;
    BOOL bTimeValid = FALSE;
    const REFERENCE_TIME rtTime =
        m_pAudioSink ? FollowerStreamTime(info, &m_bAc3First, &bTimeValid) : BaseStreamTime(info, &bTimeValid);
    const DWORD dwStart = info.dwPayloadOffset + SUB_STREAM_HEADER;
    m_pAc3Sink->Deliver(pPacket + dwStart, static_cast<LONG>(info.dwPacketLength - dwStart), rtTime, bTimeValid);
}
