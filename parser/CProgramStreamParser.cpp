#include "parser/CProgramStreamParser.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "baseclasses/SaturatingAdd.h"
#include "parser/Ac3Header.h"
#include "parser/AdtsFormat.h"
#include "parser/CPacketHeaderScan.h"
#include "parser/CPtsUnwrapper.h"
#include "parser/DtsHeader.h"
#include "parser/DvdStreamFormats.h"
#include "parser/MpegAudioHeader.h"
#include "parser/NalVideoFormats.h"
#include "parser/PacketHeaders.h"
#include "parser/StreamFormats.h"
#include "winapi/Guid.h"
#include "baseclasses/MediaType.h"
#include "winapi/Win32.h"

namespace {

// The scan needs this many bytes from the cursor: a whole sequence header with
// both quantiser matrices fits in what is left.
constexpr DWORD PROBE_SCAN_MARGIN = 0x8C;

constexpr DWORD START_CODE_PACK = 0x000001BA;

bool IsStartCodePrefix(const BYTE* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// The elementary stream bytes of a DVD audio sub-stream packet (lPayloadLength
// of them from pPayload, at least the sub-stream header) from its first access
// unit on: the header's last two bytes count from its end, 1 being the first
// byte after it. All of them when the pointer is 0 (no frame starts in the
// packet) or points past the packet.
std::span<const BYTE> FromFirstAccessUnit(const BYTE* pPayload, LONG lPayloadLength)
{
    const std::span<const BYTE> es(pPayload + DVD_AUDIO_SUB_STREAM_HEADER,
                                   static_cast<std::size_t>(lPayloadLength - DVD_AUDIO_SUB_STREAM_HEADER));
    const std::size_t pointer = std::size_t{pPayload[2]} << 8 | pPayload[3];
    if (pointer == 0 || pointer > es.size())
        return es;
    return es.subspan(pointer - 1);
}

}  // namespace

CProgramStreamParser::CProgramStreamParser(ISplitterCallback* pCallback) : CStreamParser(pCallback) {}

CProgramStreamParser::~CProgramStreamParser()
{
    for (CStreamRoute*& pHead : m_apRoutes) {
        while (pHead) {
            CStreamRoute* pNext = pHead->m_pNext;
            delete pHead;
            pHead = pNext;
        }
    }
}

DWORD CProgramStreamParser::ProbeChunkSize()
{
    DWORD dwKib = 0;
    if (ReadSplitterSetting("InitParseData_2", &dwKib) && dwKib >= MIN_PROBE_CHUNK_KIB && dwKib <= MAX_PROBE_CHUNK_KIB)
        return dwKib * 1024;
    return DEFAULT_PROBE_CHUNK;
}

BOOL CProgramStreamParser::ExtendedStreamsEnabled()
{
    DWORD dwValue = 1;
    return ReadSplitterSetting("ExtendedStreams", &dwValue) && dwValue == 0 ? FALSE : TRUE;
}

DWORD CProgramStreamParser::ProbeScanBytes()
{
    DWORD dwBytes = DEFAULT_PROBE_SCAN_BYTES;
    return ReadSplitterSetting("ProbeScanBytes", &dwBytes) ? dwBytes : DEFAULT_PROBE_SCAN_BYTES;
}

// ---------------------------------------------------------------------------
// Probing

HRESULT CProgramStreamParser::Probe(IByteSource* pSource)
{
    if (!pSource)
        return E_POINTER;
    const DWORD dwChunk = ProbeChunkSize();
    m_bExtendedStreams = ExtendedStreamsEnabled();
    m_bAudioClassId = m_bVideoClassId = m_bPrivate1ClassId = m_bPrivate2ClassId = 0;

    // At most MAX_PROBE_PASSES chunks are ever read (256 MiB at the largest chunk).
    const std::size_t cbBuffer = std::size_t{dwChunk} * MAX_PROBE_PASSES;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[cbBuffer]);
    if (!buffer)
        return E_OUTOFMEMORY;

    DWORD cbFilled = 0;
    HRESULT hrRead = S_OK;
    for (int pass = 0;;) {
        if (m_bTimestampSeen && m_bAudioClassId && m_bVideoClassId && m_bPrivate1ClassId && m_bPrivate2ClassId)
            break;
        LONG lRead = 0;
        hrRead = ReadProbeChunk(pSource, buffer.get() + cbFilled, cbFilled, static_cast<LONG>(dwChunk), &lRead);
        if (hrRead != S_OK)
            break;
        cbFilled += static_cast<DWORD>(lRead);
        ScanProbeBuffer(buffer.get(), cbFilled);
        if (pass >= 2 && m_bVideoClassId && (m_bAudioClassId || m_bPrivate1ClassId))
            break;
        if (++pass == MAX_PROBE_PASSES)
            break;
    }
    buffer.reset();
    // A source in which the chunks found no stream at all is not looked into
    // further: what is not a program stream is refused as quickly as before.
    if (!HasRoutes())
        return hrRead != S_OK ? hrRead : VFW_E_TYPE_NOT_ACCEPTED;
    // A read that fails in the look further leaves the pins found before it: the
    // streaming meets that part of the source again and reports it there.
    const HRESULT hrScan = ScanForLateStreams(pSource, cbFilled);
    if (hrScan == E_OUTOFMEMORY)
        return hrScan;
    if (hrRead != S_OK)
        return S_OK;
    return m_bTimestampSeen && (m_bAudioClassId || m_bVideoClassId) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CProgramStreamParser::ReadProbeChunk(IByteSource* pSource, BYTE* pBuffer, ULONGLONG cbFilled, LONG lChunk,
                                             LONG* plRead)
{
    HRESULT hr = S_FALSE;
    for (int attempt = 0; attempt < PROBE_READ_ATTEMPTS; ++attempt) {
        // A source shorter than a chunk would answer every chunk-sized read with a
        // short read; ask for exactly what is left instead. The length is asked
        // again on every attempt because the source may be growing.
        LONG lSize = lChunk;
        LONGLONG llTotal = 0;
        if (SUCCEEDED(pSource->GetLength(&llTotal)) && llTotal >= 0 && static_cast<ULONGLONG>(llTotal) > cbFilled) {
            const ULONGLONG cbLeft = static_cast<ULONGLONG>(llTotal) - cbFilled;
            if (cbLeft < static_cast<ULONGLONG>(lChunk))
                lSize = static_cast<LONG>(cbLeft);
        }
        hr = pSource->Read(pBuffer, lSize);
        if (hr == S_OK) {
            *plRead = lSize;
            return S_OK;
        }
        // The end of a source that will not grow: no retry can find more.
        if (hr == S_FALSE && pSource->IsComplete())
            return hr;
        WaitBeforeReadRetry();
    }
    return hr;
}

void CProgramStreamParser::WaitBeforeReadRetry() { Sleep(PROBE_RETRY_WAIT_MS); }

void CProgramStreamParser::ScanProbeBuffer(const BYTE* pBuffer, DWORD cbFilled)
{
    const BYTE* p = pBuffer;
    DWORD cbLeft = cbFilled;
    // Every pass meets the maps again in stream order, so each packet is set up
    // with the map in force where it lies.
    m_map = ProgramStreamMap{};
    auto advance = [&](DWORD n) {
        p += n;
        cbLeft -= n;
    };
    while (cbLeft >= PROBE_SCAN_MARGIN) {
        if (!IsStartCodePrefix(p)) {
            advance(1);
            continue;
        }
        const BYTE bCode = p[3];
        if ((START_CODE_PACK & 0xFF) == bCode) {
            const DWORD cbPack = PackHeaderLength(p, cbLeft);
            if (cbPack == 0)
                return;
            advance(cbPack);
            continue;
        }
        if (bCode < FIRST_STREAM_ID) {
            advance(1);
            continue;
        }
        PesPacketInfo info;
        const DWORD cbPacket = ParsePesPacket(p, cbLeft, &info);
        if (cbPacket == PACKET_NEED_MORE_DATA)
            return;
        if (cbPacket <= PACKET_NOT_A_PACKET) {
            advance(1);
            continue;
        }
        if (info.bHasPts)
            m_bTimestampSeen = TRUE;
        if (bCode == 0xBC && m_bExtendedStreams)
            ReadProgramStreamMap(p, cbPacket, &m_map);
        if (info.dwPayloadOffset <= info.dwPacketLength) {
            const BYTE* pPayload = p + info.dwPayloadOffset;
            const LONG lPayload = static_cast<LONG>(info.dwPacketLength - info.dwPayloadOffset);
            if (SetupStream(0x00000100u | bCode, pPayload, lPayload) == S_OK)
                NoteStreamClass(bCode, pPayload, lPayload);
        }
        advance(cbPacket);
    }
}

void CProgramStreamParser::NoteStreamClass(BYTE bStreamId, const BYTE* pPayload, LONG lPayloadLength)
{
    BYTE* pClassId = nullptr;
    if ((bStreamId & 0xE0) == 0xC0) {
        pClassId = &m_bAudioClassId;
    } else if ((bStreamId & 0xF0) == 0xE0) {
        pClassId = &m_bVideoClassId;
    } else if (bStreamId == 0xBD) {
        // A subpicture stream found early says nothing of the audio: the early
        // stop would end the probe before an audio sub-stream that follows it.
        const CStreamRoute* pRoute = FindRoute(bStreamId, pPayload, lPayloadLength);
        if (pRoute && !(pRoute->m_bMatchSubStream && IsSubpictureSubStream(pRoute->m_bSubStreamId)))
            pClassId = &m_bPrivate1ClassId;
    } else if (bStreamId == 0xBF) {
        pClassId = &m_bPrivate2ClassId;
    }
    if (pClassId && *pClassId == 0)
        *pClassId = bStreamId;
}

BOOL CProgramStreamParser::HasRoutes() const
{
    for (const CStreamRoute* pHead : m_apRoutes) {
        if (pHead)
            return TRUE;
    }
    return FALSE;
}

// The look further's visitor: each packet of a stream (private stream 1: of a
// sub-stream id) without a route is offered to the setup, with the map in force
// where it lies, until the stream gets its route, its setup says it is none the
// splitter sets up, or its payload budget is spent.
class CProgramStreamParser::CLateStreamSetup final : public IPacketHeaderVisitor {
public:
    explicit CLateStreamSetup(CProgramStreamParser* pParser) : m_pParser(pParser) {}

    BOOL OnPacket(const ScannedPacket& packet) override
    {
        const BYTE bCode = packet.bStreamId;
        if (bCode < FIRST_STREAM_ID)
            return TRUE;
        if (packet.bHasPts)
            m_pParser->m_bTimestampSeen = TRUE;
        const BYTE* pPayload = packet.pPacket + packet.dwPayloadOffset;
        const LONG lPayload = static_cast<LONG>(packet.dwPacketLength - packet.dwPayloadOffset);
        if (lPayload <= 0 || m_pParser->FindRoute(bCode, pPayload, lPayload))
            return TRUE;
        DWORD& cbTried = m_acbTried[bCode == 0xBD ? ROUTE_LISTS + pPayload[0] : bCode - FIRST_STREAM_ID];
        if (cbTried >= LATE_SETUP_PAYLOAD_BUDGET)
            return TRUE;
        // A failure (a header that does not decode, a pin that could not be
        // made) leaves the stream to its later packets, as in the chunks.
        const HRESULT hr = m_pParser->SetupStream(0x00000100u | bCode, pPayload, lPayload);
        if (hr == S_OK)
            m_pParser->NoteStreamClass(bCode, pPayload, lPayload);
        else if (hr == S_FALSE)
            cbTried = LATE_SETUP_PAYLOAD_BUDGET;
        else
            cbTried += static_cast<DWORD>(lPayload);
        return TRUE;
    }
    void OnMap(const BYTE* pPacket, DWORD dwPacketLength) override
    {
        if (m_pParser->m_bExtendedStreams)
            ReadProgramStreamMap(pPacket, dwPacketLength, &m_pParser->m_map);
    }

private:
    CProgramStreamParser* m_pParser;
    // Payload bytes offered per stream id (0xBC to 0xFF), then per private stream
    // 1 sub-stream id (its first payload byte).
    DWORD m_acbTried[ROUTE_LISTS + 0x100] = {};
};

HRESULT CProgramStreamParser::ScanForLateStreams(IByteSource* pSource, DWORD cbProbed)
{
    const DWORD cbBound = ProbeScanBytes();
    IPositionedReader* pReader = pSource->PositionedReader();
    if (!pReader || cbBound <= cbProbed)
        return S_OK;
    // From the start: each packet is set up with the map in force where it lies,
    // and the streams the chunks found are passed over by their routes.
    m_map = ProgramStreamMap{};
    CLateStreamSetup setup(this);
    CPacketHeaderScan scan(pReader, CPacketHeaderScan::PES_ONLY);
    return scan.Scan(0, cbBound, &setup);
}

// ---------------------------------------------------------------------------
// Stream setup

CStreamRoute* CProgramStreamParser::FindRoute(BYTE bStreamId, const BYTE* pPayload, LONG lPayloadLength) const
{
    for (CStreamRoute* pRoute = m_apRoutes[bStreamId - FIRST_STREAM_ID]; pRoute; pRoute = pRoute->m_pNext) {
        if (pRoute->Takes(pPayload, lPayloadLength))
            return pRoute;
    }
    return nullptr;
}

HRESULT CProgramStreamParser::SetupStream(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength)
{
    const BYTE bCode = static_cast<BYTE>(dwStartCode & 0xFF);
    if (bCode < FIRST_STREAM_ID)
        return S_FALSE;
    if (lPayloadLength < 0 || (lPayloadLength > 0 && !pPayload))
        return E_INVALIDARG;
    if (FindRoute(bCode, pPayload, lPayloadLength))
        return S_OK;
    if ((bCode & 0xE0) == 0xC0)
        return m_bExtendedStreams ? SetupExtendedAudio(dwStartCode, pPayload, lPayloadLength)
                                  : SetupMpegAudio(dwStartCode, pPayload, lPayloadLength);
    if ((bCode & 0xF0) == 0xE0)
        return m_bExtendedStreams ? SetupExtendedVideo(dwStartCode, pPayload, lPayloadLength)
                                  : SetupVideo(dwStartCode, pPayload, lPayloadLength);
    if (bCode == 0xBF)
        return SetupPrivate2(dwStartCode);
    if (bCode == 0xBD)
        return m_bExtendedStreams ? SetupPrivate1(dwStartCode, pPayload, lPayloadLength)
                                  : SetupAc3(dwStartCode, pPayload, lPayloadLength);
    return S_FALSE;
}

// From the first frame header in the payload that the next frame confirms: a
// payload may start inside a frame.
HRESULT CProgramStreamParser::SetupMpegAudio(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength)
{
    if (lPayloadLength < 4)
        return VFW_E_UNKNOWN_FILE_TYPE;
    const std::optional<MpegAudioHeaderAt> found =
        FindMpegAudioHeader({pPayload, static_cast<std::size_t>(lPayloadLength)});
    if (!found)
        return VFW_E_UNKNOWN_FILE_TYPE;
    CMediaType mt;
    HRESULT hr = BuildMpegAudioType(found->header, &mt);
    if (FAILED(hr))
        return hr;
    hr = CreateStreamRoute(dwStartCode, L"Audio", &mt, FALSE, FALSE, 0);
    if (hr != S_OK)
        return hr;
    mt.SetSubtype(&MEDIASUBTYPE_MPEG2_AUDIO);
    AddStreamMediaType(dwStartCode, &mt, TRUE);
    mt.SetType(&GUID_NULL);
    AddStreamMediaType(dwStartCode, &mt, FALSE);
    return S_OK;
}

HRESULT CProgramStreamParser::SetupVideo(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength)
{
    VideoSequenceInfo info;
    if (!DecodeMpeg2VideoPayload(pPayload, lPayloadLength, &info))
        return VFW_E_UNKNOWN_FILE_TYPE;
    CMediaType mt;
    HRESULT hr = BuildMpeg2VideoType(info, &mt);
    if (FAILED(hr))
        return hr;
    hr = CreateStreamRoute(dwStartCode, L"Video", &mt, FALSE, FALSE, 0);
    if (FAILED(hr))
        return hr;
    mt.SetType(&GUID_NULL);
    return AddStreamMediaType(dwStartCode, &mt, TRUE);
}

// A map type the splitter has no reader for (MPEG-4 video, LATM, ...) is left to
// the payload rules, as is an id the map does not list.
HRESULT CProgramStreamParser::SetupExtendedVideo(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength)
{
    const BYTE bType = MappedStreamType(static_cast<BYTE>(dwStartCode & 0xFF));
    if (bType == STREAM_TYPE_H264 || bType == STREAM_TYPE_HEVC)
        return SetupNalVideo(dwStartCode, pPayload, lPayloadLength, bType == STREAM_TYPE_HEVC, TRUE);
    const HRESULT hr = SetupVideo(dwStartCode, pPayload, lPayloadLength);
    if (hr != VFW_E_UNKNOWN_FILE_TYPE || bType == STREAM_TYPE_MPEG1_VIDEO || bType == STREAM_TYPE_MPEG2_VIDEO)
        return hr;
    if (SetupNalVideo(dwStartCode, pPayload, lPayloadLength, FALSE, FALSE) == S_OK)
        return S_OK;
    return SetupNalVideo(dwStartCode, pPayload, lPayloadLength, TRUE, FALSE);
}

HRESULT CProgramStreamParser::SetupExtendedAudio(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength)
{
    const BYTE bType = MappedStreamType(static_cast<BYTE>(dwStartCode & 0xFF));
    if (bType == STREAM_TYPE_AAC_ADTS)
        return SetupAac(dwStartCode, pPayload, lPayloadLength, TRUE);
    const HRESULT hr = SetupMpegAudio(dwStartCode, pPayload, lPayloadLength);
    if (hr != VFW_E_UNKNOWN_FILE_TYPE || bType == STREAM_TYPE_MPEG1_AUDIO || bType == STREAM_TYPE_MPEG2_AUDIO)
        return hr;
    return SetupAac(dwStartCode, pPayload, lPayloadLength, FALSE);
}

// "Video" with the codec's type and its MEDIATYPE_MPEG2_PES variant.
HRESULT CProgramStreamParser::SetupNalVideo(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength, BOOL bHevc,
                                            BOOL bMapped)
{
    // Bigger than a frame of the stack should carry: the parameter sets are copied.
    std::unique_ptr<NalVideoInfo> info(new (std::nothrow) NalVideoInfo);
    if (!info)
        return E_OUTOFMEMORY;
    const NalEvidence evidence = bMapped ? NalEvidence::Mapped : NalEvidence::PayloadOnly;
    const bool bDecoded = bHevc ? DecodeHevcPayload(pPayload, lPayloadLength, evidence, info.get())
                                : DecodeH264Payload(pPayload, lPayloadLength, evidence, info.get());
    if (!bDecoded)
        return VFW_E_UNKNOWN_FILE_TYPE;
    CMediaType mt;
    const HRESULT hr = BuildNalVideoType(*info, bHevc ? MEDIASUBTYPE_HEVC : MEDIASUBTYPE_H264, &mt);
    if (FAILED(hr))
        return hr;
    return CreateStreamRoute(dwStartCode, L"Video", &mt, TRUE, FALSE, 0);
}

// "Audio" with the AAC type and its MEDIATYPE_MPEG2_PES variant.
HRESULT CProgramStreamParser::SetupAac(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength, BOOL bMapped)
{
    CMediaType mt;
    if (lPayloadLength <= 0 || !DecodeAdtsHeader(pPayload, static_cast<DWORD>(lPayloadLength),
                                                 bMapped ? AdtsSearch::Anywhere : AdtsSearch::AtStart, &mt))
        return VFW_E_UNKNOWN_FILE_TYPE;
    return CreateStreamRoute(dwStartCode, L"Audio", &mt, TRUE, FALSE, 0);
}

HRESULT CProgramStreamParser::SetupPrivate2(DWORD dwStartCode)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_MPEG2_PES);
    return CreateStreamRoute(dwStartCode, L"Private_2", &mt, FALSE, FALSE, 0);
}

// Private stream 1 carries AC-3 either behind a DVD sub-stream header (sub-stream
// id 0x80 to 0x87, frame count, first-access-unit pointer) or, outside DVDs, as
// bare frames. Other sub-streams (subpicture, LPCM, DTS) get no route here (the
// extended stream kinds give them theirs): a route made here for them would be
// offered as AC-3 and take the packets of every sub-stream.
HRESULT CProgramStreamParser::SetupAc3(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength)
{
    constexpr LONG SUB_STREAM_HEADER = DVD_AUDIO_SUB_STREAM_HEADER;
    if (lPayloadLength < 1)
        return S_FALSE;
    const BYTE bFirst = pPayload[0];
    CMediaType mt;
    if ((bFirst & 0xF8) == 0x80) {
        // The block comes from the frame the first-access-unit pointer names when
        // a sync frame is found from there, else from the first one in the packet.
        // A packet whose header counts no frame starting in it (the middle of a
        // frame longer than a packet) leaves the setup to a later one.
        const LONG lHeader = lPayloadLength < SUB_STREAM_HEADER ? lPayloadLength : SUB_STREAM_HEADER;
        std::span<const BYTE> frames(pPayload + lHeader, static_cast<std::size_t>(lPayloadLength - lHeader));
        if (lHeader == SUB_STREAM_HEADER) {
            const std::span<const BYTE> fromPointer = FromFirstAccessUnit(pPayload, lPayloadLength);
            if (FindAc3Header(fromPointer))
                frames = fromPointer;
            else if (pPayload[1] == 0 && !FindAc3Header(frames))
                return S_FALSE;
        }
        HRESULT hr = BuildAc3Format(frames.data(), static_cast<DWORD>(frames.size()), &mt);
        if (FAILED(hr))
            return hr;
        hr = CreateStreamRoute(dwStartCode, L"AC3", &mt, TRUE, TRUE, bFirst);
        if (hr == S_OK)
            RouteList(static_cast<BYTE>(dwStartCode & 0xFF))->m_lPayloadSkip = SUB_STREAM_HEADER;
        return hr;
    }
    if (lPayloadLength >= 2 && pPayload[0] == 0x0B && pPayload[1] == 0x77) {
        // A route for bare frames takes every packet of the id, so it is made only
        // while the id has no sub-stream routes whose packets it would take.
        if (RouteList(static_cast<BYTE>(dwStartCode & 0xFF)))
            return S_FALSE;
        HRESULT hr = BuildAc3Format(pPayload, static_cast<DWORD>(lPayloadLength), &mt);
        if (FAILED(hr))
            return hr;
        return CreateStreamRoute(dwStartCode, L"AC3", &mt, TRUE, FALSE, 0);
    }
    return S_FALSE;
}

HRESULT CProgramStreamParser::SetupPrivate1(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength)
{
    if (lPayloadLength < 1)
        return S_FALSE;
    const BYTE bId = pPayload[0];
    CMediaType mt;
    if (IsLpcmSubStream(bId)) {
        if (lPayloadLength < DVD_AUDIO_SUB_STREAM_HEADER ||
            !DecodeLpcmHeader(pPayload + DVD_AUDIO_SUB_STREAM_HEADER,
                              static_cast<DWORD>(lPayloadLength - DVD_AUDIO_SUB_STREAM_HEADER), &mt))
            return VFW_E_UNKNOWN_FILE_TYPE;
        return SetupDvdSubStream(dwStartCode, L"LPCM", &mt, bId, DVD_AUDIO_SUB_STREAM_HEADER);
    }
    if (IsDtsSubStream(bId)) {
        // From the frame the first-access-unit pointer names, else from the first
        // confirmed one in the packet.
        if (lPayloadLength < DVD_AUDIO_SUB_STREAM_HEADER)
            return VFW_E_UNKNOWN_FILE_TYPE;
        const std::span<const BYTE> fromPointer = FromFirstAccessUnit(pPayload, lPayloadLength);
        if (!DecodeDtsHeader(fromPointer.data(), static_cast<DWORD>(fromPointer.size()), &mt) &&
            !DecodeDtsHeader(pPayload + DVD_AUDIO_SUB_STREAM_HEADER,
                             static_cast<DWORD>(lPayloadLength - DVD_AUDIO_SUB_STREAM_HEADER), &mt))
            return VFW_E_UNKNOWN_FILE_TYPE;
        const HRESULT hr = SetupDvdSubStream(dwStartCode, L"DTS", &mt, bId, DVD_AUDIO_SUB_STREAM_HEADER);
        if (hr == S_OK)
            RouteList(static_cast<BYTE>(dwStartCode & 0xFF))->m_bStartAtDtsFrame = TRUE;
        return hr;
    }
    if (IsSubpictureSubStream(bId)) {
        BuildSubpictureType(&mt);
        return SetupDvdSubStream(dwStartCode, L"Subpicture", &mt, bId, DVD_SUBPICTURE_SUB_STREAM_HEADER);
    }
    return SetupAc3(dwStartCode, pPayload, lPayloadLength);
}

// A route that takes only its sub-stream and drops the sub-stream header; the
// pin offers the type and its MEDIATYPE_MPEG2_PES variant.
HRESULT CProgramStreamParser::SetupDvdSubStream(DWORD dwStartCode, LPCWSTR pName, CMediaType* pmt, BYTE bSubStreamId,
                                                LONG lPayloadSkip)
{
    const HRESULT hr = CreateStreamRoute(dwStartCode, pName, pmt, TRUE, TRUE, bSubStreamId);
    if (hr == S_OK)
        RouteList(static_cast<BYTE>(dwStartCode & 0xFF))->m_lPayloadSkip = lPayloadSkip;
    return hr;
}

HRESULT CProgramStreamParser::CreateStreamRoute(DWORD dwStartCode, LPCWSTR pName, CMediaType* pmt,
                                                BOOL bAddPesVariant, BOOL bMatchSubStream, BYTE bSubStreamId)
{
    const BYTE bCode = static_cast<BYTE>(dwStartCode & 0xFF);
    if (bCode < FIRST_STREAM_ID || !pmt)
        return E_INVALIDARG;
    if (!m_pCallback)
        return E_POINTER;
    CStreamRoute*& pHead = RouteList(bCode);
    for (CStreamRoute* pRoute = pHead; pRoute; pRoute = pRoute->m_pNext) {
        if (!pRoute->m_bMatchSubStream || pRoute->m_bSubStreamId == bSubStreamId)
            return S_FALSE;
    }
    CStreamRoute* pRoute = new (std::nothrow) CStreamRoute(bCode, bSubStreamId, bMatchSubStream);
    if (!pRoute)
        return E_OUTOFMEMORY;
    pRoute->m_pNext = pHead;
    pHead = pRoute;

    IStreamSink* pSink = nullptr;
    HRESULT hr = m_pCallback->CreateOutputPin(pName, &pSink);
    if (SUCCEEDED(hr) && !pSink)
        hr = E_UNEXPECTED;
    if (FAILED(hr)) {
        pHead = pRoute->m_pNext;
        delete pRoute;
        return hr;
    }
    pRoute->m_pSink = pSink;
    pSink->AddMediaType(pmt);
    if (bAddPesVariant) {
        pmt->SetType(&MEDIATYPE_MPEG2_PES);
        pSink->AddMediaType(pmt);
    }
    return S_OK;
}

HRESULT CProgramStreamParser::AddStreamMediaType(DWORD dwStartCode, CMediaType* pmt, BOOL bAddPesVariant)
{
    const BYTE bCode = static_cast<BYTE>(dwStartCode & 0xFF);
    if (bCode < FIRST_STREAM_ID || !pmt)
        return E_INVALIDARG;
    CStreamRoute* pRoute = RouteList(bCode);
    if (!pRoute)
        return S_OK;
    pRoute->m_pSink->AddMediaType(pmt);
    if (bAddPesVariant) {
        pmt->SetType(&MEDIATYPE_MPEG2_PES);
        pRoute->m_pSink->AddMediaType(pmt);
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// Routing

void CProgramStreamParser::UpdateDeliveryModes()
{
    for (CStreamRoute* pHead : m_apRoutes) {
        for (CStreamRoute* pRoute = pHead; pRoute; pRoute = pRoute->m_pNext) {
            AM_MEDIA_TYPE mt{};
            pRoute->m_pSink->GetConnectedType(&mt);
            pRoute->m_bDeliverWholePacket = mt.majortype == MEDIATYPE_MPEG2_PES ? TRUE : FALSE;
            FreeMediaType(mt);
        }
    }
}

void CProgramStreamParser::Restart(LONGLONG llStartPosition)
{
    // A placeholder: the next routed packet with a PTS becomes the base before
    // any time is computed (packets before it carry no time at all).
    m_pts.Rebase(static_cast<ULONGLONG>(llStartPosition));
    m_bRebasePending = TRUE;
}

HRESULT CProgramStreamParser::Parse(const BYTE* pData, LONG lLength, LONG* plConsumed)
{
    return ParsePackets(ParsePesPacket, pData, lLength, plConsumed);
}

HRESULT CProgramStreamParser::ParseAtEnd(const BYTE* pData, LONG lLength, LONG* plConsumed)
{
    return ParsePackets(ParsePesPacketAtEnd, pData, lLength, plConsumed);
}

HRESULT CProgramStreamParser::ParsePackets(PacketReader pReader, const BYTE* pData, LONG lLength, LONG* plConsumed)
{
    if (!plConsumed)
        return E_POINTER;
    *plConsumed = 0;
    if (!pData || lLength <= 0)
        return S_OK;

    const BYTE* p = pData;
    DWORD cbLeft = static_cast<DWORD>(lLength);
    while (cbLeft > 4) {
        const bool bPrefix = IsStartCodePrefix(p);
        if (!bPrefix || p[3] < FIRST_STREAM_ID) {
            // A pack header holds no start code when its markers are right: stepped
            // over whole, it ends the scan where a byte-by-byte one would, as long
            // as more than 4 bytes remain after it.
            if (bPrefix && p[3] == 0xBA) {
                const DWORD cbPack = PackHeaderFreeOfStartCodes(p, cbLeft);
                if (cbPack != 0 && cbLeft >= cbPack + 4) {
                    p += cbPack;
                    cbLeft -= cbPack;
                    continue;
                }
            }
            // When p[2] is neither 0 nor 1 no start code begins at p, p + 1 or
            // p + 2. The skip stops short of the last bytes so that the scan ends
            // where a byte-by-byte scan would.
            const DWORD n = (p[2] > 1 && cbLeft >= 8) ? 3 : 1;
            p += n;
            cbLeft -= n;
            continue;
        }
        PesPacketInfo info;
        const DWORD cbPacket = pReader(p, cbLeft, &info);
        if (cbPacket == PACKET_NEED_MORE_DATA)
            break;
        if (cbPacket <= PACKET_NOT_A_PACKET) {
            p += PACKET_NOT_A_PACKET;
            cbLeft -= PACKET_NOT_A_PACKET;
            continue;
        }

        // Only a payload byte inside the packet may be read as its sub-stream id.
        const bool bHasPayload = info.dwPayloadOffset < info.dwPacketLength;
        CStreamRoute* pRoute = FindRoute(p[3], bHasPayload ? p + info.dwPayloadOffset : nullptr,
                                         bHasPayload ? static_cast<LONG>(info.dwPacketLength - info.dwPayloadOffset) : 0);
        if (!pRoute) {
            p += cbPacket;
            cbLeft -= cbPacket;
            continue;
        }
        // The first routed packet with a PTS sets the time base; the packets
        // before it (a muxer that stamps only later packets, a navigation pack
        // ahead of the first stamped one) are delivered untimed.
        if (m_bRebasePending && info.bHasPts) {
            m_pts.Rebase(info.llPts);
            m_bRebasePending = FALSE;
        }
        DeliverPacket(pRoute, p, info);
        p += cbPacket;
        cbLeft -= cbPacket;
    }
    *plConsumed = lLength - static_cast<LONG>(cbLeft);
    return S_OK;
}

void CProgramStreamParser::DeliverPacket(CStreamRoute* pRoute, const BYTE* pPacket, const PesPacketInfo& info)
{
    REFERENCE_TIME rtTime = 0;
    BOOL bTimeValid = FALSE;
    if (pRoute->m_bDeliverWholePacket) {
        if (info.bHasPts) {
            rtTime = SaturatingAdd(TicksToTime(m_pts.Relative(info.llPts)), TIME_OFFSET);
            bTimeValid = TRUE;
            // Video packets delivered whole set the wrap reference whatever the
            // unwrap concluded.
            if (pRoute->m_bStreamId == m_bVideoClassId)
                m_pts.SetLast(info.llPts);
        }
        pRoute->m_pSink->Deliver(pPacket, static_cast<LONG>(info.dwPacketLength), rtTime, bTimeValid);
        return;
    }

    LONGLONG llLength = LONGLONG{info.dwPacketLength} - pRoute->m_lPayloadSkip - info.dwPayloadOffset;
    if (llLength < 0)
        return;
    if (info.bHasPts) {
        const LONGLONG llRelative = m_pts.Relative(info.llPts);
        if (llRelative != 0) {
            rtTime = SaturatingAdd(TicksToTime(llRelative), TIME_OFFSET);
            if (rtTime < 0)
                rtTime = 0;
        }
        bTimeValid = TRUE;
    }
    const BYTE* pPayload = pPacket + info.dwPayloadOffset + pRoute->m_lPayloadSkip;
    if (pRoute->m_bStartAtDtsFrame) {
        // Once: the bytes before the first frame header are the tail of a frame
        // whose start is not in the file. A payload without a header the reader
        // knows (another sync form) is delivered whole, never dropped.
        pRoute->m_bStartAtDtsFrame = FALSE;
        const std::optional<DtsHeaderAt> found =
            FindDtsHeader({pPayload, static_cast<std::size_t>(llLength)});
        if (found && found->offset > 0) {
            pPayload += found->offset;
            llLength -= static_cast<LONGLONG>(found->offset);
        }
    }
    pRoute->m_pSink->Deliver(pPayload, static_cast<LONG>(llLength), rtTime, bTimeValid);
}
