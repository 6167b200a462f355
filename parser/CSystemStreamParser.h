// The MPEG-1 system-stream parser: at most one video stream (MPEG-1 video, H.264
// or HEVC), one audio stream (MPEG audio, or AAC in ADTS frames) and one AC-3
// stream (a private stream 1 sub-stream 0x80 to 0x87, as FFmpeg's "mpeg" muxer
// writes it), each known by its own headers in the payloads the probe reads,
// delivered as payloads with stream times from their PTS.
#pragma once

#include "parser/CPtsUnwrapper.h"
#include "parser/StreamParser.h"

class CSystemStreamParser : public CStreamParser {
public:
    explicit CSystemStreamParser(ISplitterCallback* pCallback);

    // CStreamParser
    HRESULT Probe(IByteSource* pSource) override;
    void UpdateDeliveryModes() override;
    HRESULT Parse(const BYTE* pData, LONG lLength, LONG* plConsumed) override;
    // No packet needs bytes after it, so the end of input changes nothing.
    HRESULT ParseAtEnd(const BYTE* pData, LONG lLength, LONG* plConsumed) override;
    void Restart(LONGLONG llStartPosition) override;

    // Probe read size when the registry holds no usable "InitParseData_1" value,
    // and the range a registry value (KiB) must lie in.
    static constexpr DWORD DEFAULT_PROBE_CHUNK = 4096;
    static constexpr DWORD MIN_PROBE_CHUNK_KIB = 1;
    static constexpr DWORD MAX_PROBE_CHUNK_KIB = 16 * 1024;
    // The probe reads at most this many chunks; its buffer never holds more.
    static constexpr int MAX_PROBE_PASSES = 80;
    // The probe scans only while this many bytes remain from the cursor.
    static constexpr DWORD PROBE_SCAN_MARGIN = 140;

    // The probe read size: the "InitParseData_1" registry value in KiB when it
    // lies within the sane range, else the default.
    static DWORD ProbeChunkSize();

private:
    void ScanProbeBuffer(const BYTE* pBuffer, DWORD cbFilled);
    void SetupVideo(BYTE bStreamId, const BYTE* pPayload, DWORD cbPayload);
    void SetupAudio(BYTE bStreamId, const BYTE* pPayload, DWORD cbPayload);
    void SetupAac(BYTE bStreamId, const BYTE* pPayload, DWORD cbPayload);
    void SetupAc3(const BYTE* pPayload, DWORD cbPayload);
    void CreatePin(LPCWSTR pName, BYTE bStreamId, const CMediaType& mt, BYTE* pbStreamId, IStreamSink** ppSink);

    void DeliverAudio(const BYTE* pPacket, const PesPacketInfo& info);
    void DeliverVideo(const BYTE* pPacket, const PesPacketInfo& info);
    void DeliverAc3(const BYTE* pPacket, const PesPacketInfo& info);
    // The stream time of a packet of the stream that sets the base (see below).
    REFERENCE_TIME BaseStreamTime(const PesPacketInfo& info, BOOL* pbTimeValid);
    // The stream time of a packet of a stream that follows the base; *pbFirst
    // is the stream's own first-PTS flag.
    REFERENCE_TIME FollowerStreamTime(const PesPacketInfo& info, BOOL* pbFirst, BOOL* pbTimeValid);

    BYTE m_bAudioStreamId = 0;
    IStreamSink* m_pAudioSink = nullptr;  // the "Audio" pin's sink, not owned
    BYTE m_bVideoStreamId = 0;
    IStreamSink* m_pVideoSink = nullptr;  // the "Video" pin's sink, not owned
    // The AC-3 sub-stream id; 0 until one is set up. Packets of other private
    // stream 1 sub-streams are not delivered.
    BYTE m_bAc3SubStreamId = 0;
    IStreamSink* m_pAc3Sink = nullptr;  // the "AC3" pin's sink, not owned
    // The system header names private stream 1, or a packet of an AC-3
    // sub-stream was met with no sync frame the next one confirms, and no AC-3
    // stream is set up: the probe reads on for one.
    BOOL m_bAc3Pending = FALSE;
    BOOL m_bTimestampSeen = FALSE;

    // Timestamp state shared by all streams (90 kHz units). The base maps to
    // stream time 0: the first audio PTS once audio has started, the first PTS
    // of a following stream while it has not (since construction or Restart).
    // The audio is the "Audio" pin's stream, or the AC-3 stream when there is
    // no "Audio" pin; video, and AC-3 beside an "Audio" pin, follow it.
    BOOL m_bAudioFirst = TRUE;
    BOOL m_bVideoFirst = TRUE;
    BOOL m_bAc3First = TRUE;
    CPtsUnwrapper m_pts;
};
