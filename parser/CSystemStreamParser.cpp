#include "parser/CSystemStreamParser.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "parser/AdtsFormat.h"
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
        if (m_bTimestampSeen && m_pAudioSink && m_pVideoSink)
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

    if (m_bTimestampSeen && (m_pAudioSink || m_pVideoSink))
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
}

void CSystemStreamParser::DeliverAudio(const BYTE* pPacket, const PesPacketInfo& info)
{
    if (info.dwPayloadOffset > info.dwPacketLength)
        return;
    if (m_bAudioFirst) {
        m_pts.Rebase(info.bHasPts ? info.llPts : 0);
        m_bAudioFirst = FALSE;
    }
    REFERENCE_TIME rtTime = 0;
    BOOL bTimeValid = FALSE;
    if (info.bHasPts) {
        rtTime = TicksToTime(m_pts.Relative(info.llPts));
        bTimeValid = TRUE;
    }
    m_pAudioSink->Deliver(pPacket + info.dwPayloadOffset,
                          static_cast<LONG>(info.dwPacketLength - info.dwPayloadOffset), rtTime, bTimeValid);
}

void CSystemStreamParser::DeliverVideo(const BYTE* pPacket, const PesPacketInfo& info)
{
    if (info.dwPayloadOffset > info.dwPacketLength)
        return;
    REFERENCE_TIME rtTime = 0;
    BOOL bTimeValid = FALSE;
    if (info.bHasPts) {
        if (m_bVideoFirst) {
            // Once audio has started the video shares its base, and wraps are
            // counted again from it. Until then this first video PTS is the base,
            // so the video packets that follow are timed from it rather than from
            // a stale base. The first video PTS itself is not extended.
            if (m_bAudioFirst)
                m_pts.Rebase(info.llPts);
            else
                m_pts.RestartWraps(m_pts.Base());
            m_bVideoFirst = FALSE;
            rtTime = TicksToTime(static_cast<LONGLONG>(info.llPts - m_pts.Base()));
        } else {
            rtTime = TicksToTime(m_pts.Relative(info.llPts));
        }
        bTimeValid = TRUE;
    }
    m_pVideoSink->Deliver(pPacket + info.dwPayloadOffset,
                          static_cast<LONG>(info.dwPacketLength - info.dwPayloadOffset), rtTime, bTimeValid);
}
