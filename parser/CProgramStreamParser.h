// The MPEG-2 program-stream parser: probes the start of the source for the
// elementary streams it can describe, creates one output pin per stream, then
// routes every PES packet of those streams to its pin with a stream time.
#pragma once

#include "parser/CPtsUnwrapper.h"
#include "parser/CStreamRoute.h"
#include "parser/ProgramStreamMap.h"
#include "parser/StreamParser.h"

class CMediaType;

class CProgramStreamParser : public CStreamParser {
public:
    explicit CProgramStreamParser(ISplitterCallback* pCallback);
    // Frees every route; the sinks belong to the filter's pins and stay.
    ~CProgramStreamParser() override;

    // CStreamParser
    HRESULT Probe(IByteSource* pSource) override;
    void UpdateDeliveryModes() override;
    HRESULT Parse(const BYTE* pData, LONG lLength, LONG* plConsumed) override;
    HRESULT ParseAtEnd(const BYTE* pData, LONG lLength, LONG* plConsumed) override;
    void Restart(LONGLONG llStartPosition) override;

    // Sets up the stream of one PES packet met by the probe: 0 when the stream
    // has (or now gets) a route, 1 for a stream that is not set up at all, a
    // failure when its header does not decode or its pin cannot be made.
    virtual HRESULT SetupStream(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength);

    // Probe read size when the registry holds no usable "InitParseData_2" value,
    // and the range a registry value (KiB) must lie in.
    static constexpr DWORD DEFAULT_PROBE_CHUNK = 0x20000;
    static constexpr DWORD MIN_PROBE_CHUNK_KIB = 1;
    static constexpr DWORD MAX_PROBE_CHUNK_KIB = 16 * 1024;
    // The probe reads at most this many chunks.
    static constexpr int MAX_PROBE_PASSES = 16;
    // Attempts per probe read; a read that finds no new bytes waits and retries.
    static constexpr int PROBE_READ_ATTEMPTS = 10;
    static constexpr DWORD PROBE_RETRY_WAIT_MS = 100;
    // How far from the start of the source the probe looks for streams its chunks
    // did not reach when the registry holds no "ProbeScanBytes" value: two
    // minutes of a DVD-rate (10 Mbit/s) title, where a first subtitle still lies.
    static constexpr DWORD DEFAULT_PROBE_SCAN_BYTES = 150 * 1024 * 1024;
    // Payload bytes of one stream (or private-stream-1 sub-stream) that the look
    // further offers to the setup before it stops trying that stream: a stream
    // whose headers the splitter cannot read costs no more than this.
    static constexpr DWORD LATE_SETUP_PAYLOAD_BUDGET = 4 * 1024 * 1024;
    // Offset added to every delivered time (52.4288 ms).
    static constexpr REFERENCE_TIME TIME_OFFSET = 0x80000;

    // The probe read size: the "InitParseData_2" registry value in KiB when it
    // lies within the sane range, else the default.
    static DWORD ProbeChunkSize();
    // The "ExtendedStreams" registry value: 0 keeps the pins to MPEG-2 video, MPEG
    // audio, AC-3 and private stream 2; absent or any other value also gives
    // pins to LPCM, DTS, subpictures, H.264, HEVC and AAC, and reads the program
    // stream map.
    static BOOL ExtendedStreamsEnabled();
    // The "ProbeScanBytes" registry value (bytes; 0 turns the look further off),
    // else DEFAULT_PROBE_SCAN_BYTES.
    static DWORD ProbeScanBytes();

protected:
    static constexpr BYTE FIRST_STREAM_ID = 0xBC;
    static constexpr int ROUTE_LISTS = 0x100 - FIRST_STREAM_ID;  // 68

    // Creates a route and its pin, offering pmt (and its MEDIATYPE_MPEG2_PES
    // variant when bAddPesVariant is set; pmt's majortype is overwritten then).
    // 1 when the id already has a route that would take these packets.
    HRESULT CreateStreamRoute(DWORD dwStartCode, LPCWSTR pName, CMediaType* pmt, BOOL bAddPesVariant,
                              BOOL bMatchSubStream, BYTE bSubStreamId);
    // Offers one more type on the newest route of the id; nothing when it has none.
    HRESULT AddStreamMediaType(DWORD dwStartCode, CMediaType* pmt, BOOL bAddPesVariant);

    HRESULT SetupMpegAudio(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength);
    HRESULT SetupVideo(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength);
    HRESULT SetupPrivate2(DWORD dwStartCode);
    HRESULT SetupAc3(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength);
    // Private stream 1 with the extended stream kinds: DVD sub-streams by their id.
    HRESULT SetupPrivate1(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength);
    HRESULT SetupDvdSubStream(DWORD dwStartCode, LPCWSTR pName, CMediaType* pmt, BYTE bSubStreamId,
                              LONG lPayloadSkip);
    // Video and audio ids with the extended stream kinds: by the program stream
    // map's stream_type where it names one, else by what the payload holds.
    HRESULT SetupExtendedVideo(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength);
    HRESULT SetupExtendedAudio(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength);
    HRESULT SetupNalVideo(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength, BOOL bHevc, BOOL bMapped);
    HRESULT SetupAac(DWORD dwStartCode, const BYTE* pPayload, LONG lPayloadLength, BOOL bMapped);
    // The map's stream_type of the id, 0 when no sound map lists it.
    BYTE MappedStreamType(BYTE bStreamId) const { return m_map.bValid ? m_map.abStreamType[bStreamId] : 0; }

    // Called before a probe read is tried again: waits PROBE_RETRY_WAIT_MS, since
    // the source may still be growing.
    virtual void WaitBeforeReadRetry();

    // The first route of the id (newest first) that takes a packet with this payload.
    CStreamRoute* FindRoute(BYTE bStreamId, const BYTE* pPayload, LONG lPayloadLength) const;
    CStreamRoute*& RouteList(BYTE bStreamId) { return m_apRoutes[bStreamId - FIRST_STREAM_ID]; }

    // Discovery state (probe). m_map is the last sound program stream map met
    // before the packet being set up.
    BOOL m_bExtendedStreams = TRUE;
    ProgramStreamMap m_map = {};
    BYTE m_bAudioClassId = 0;
    BYTE m_bVideoClassId = 0;
    BYTE m_bPrivate1ClassId = 0;
    BYTE m_bPrivate2ClassId = 0;
    BOOL m_bTimestampSeen = FALSE;
    CStreamRoute* m_apRoutes[ROUTE_LISTS] = {};

    // Timestamp state, one set for all streams (90 kHz units).
    CPtsUnwrapper m_pts;
    BOOL m_bRebasePending = TRUE;

private:
    using PacketReader = DWORD (*)(const BYTE* p, DWORD cbAvailable, PesPacketInfo* pInfo);

    HRESULT ParsePackets(PacketReader pReader, const BYTE* pData, LONG lLength, LONG* plConsumed);
    void DeliverPacket(CStreamRoute* pRoute, const BYTE* pPacket, const PesPacketInfo& info);

    // One chunk (or what is left of a shorter source) into pBuffer at probe
    // offset cbFilled; S_OK with *plRead, or the last failed read's result.
    HRESULT ReadProbeChunk(IByteSource* pSource, BYTE* pBuffer, ULONGLONG cbFilled, LONG lChunk, LONG* plRead);
    void ScanProbeBuffer(const BYTE* pBuffer, DWORD cbFilled);
    // Counts a stream set up from this payload toward its class for the early
    // stop; of private stream 1 only the audio sub-streams count.
    void NoteStreamClass(BYTE bStreamId, const BYTE* pPayload, LONG lPayloadLength);
    // The probe's look past its chunks: the packet headers of the source's first
    // ProbeScanBytes bytes (all it holds now when that is less), and a setup for
    // every stream and sub-stream id met there without a route yet.
    HRESULT ScanForLateStreams(IByteSource* pSource, DWORD cbProbed);
    BOOL HasRoutes() const;
    class CLateStreamSetup;
};
