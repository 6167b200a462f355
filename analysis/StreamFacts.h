// What an elementary stream holds, read from its own headers for display: the
// codec as FFprobe names it and the facts a user lines up with other tools. The
// offered media types stay exactly as the filter builds them; these facts sit
// beside them.
#pragma once

#include <cstddef>
#include <string>

#include "winapi/WinTypes.h"

struct StreamFacts {
    std::string codec;           // "mpeg2video", "mp2", "ac3", "pcm_dvd", "h264", ...; "unknown"
    std::string kind;            // "video", "audio", "subtitle", "data"
    std::string profile;         // "Main", "High", "LC"; empty when unknown
    int iLevel = -1;             // the level's number as FFprobe shows it (8, 30); -1 unknown
    std::string level;           // its name: "Main", "3.0"; empty when unknown
    DWORD dwWidth = 0;
    DWORD dwHeight = 0;
    DWORD dwFrameRateNum = 0;    // 30000/1001
    DWORD dwFrameRateDen = 0;
    DWORD dwSampleRate = 0;
    DWORD dwChannels = 0;
    std::string channelLayout;   // "mono", "stereo", "5.1(side)"
    DWORD dwBitsPerSample = 0;
    DWORD dwBitRate = 0;         // bits per second; 0 unknown or variable
};

// Facts of a stream from its id, its sub-stream id (private stream 1; 0
// otherwise), the stream_type a program stream map gives it (0: none) and its
// first payload bytes (after the sub-stream header). For a video id, pLater may
// hold its payload bytes from the first sequence header met after the first
// ones (a stream cut mid-GOP shows one only later). Every read is checked
// against cb and cbLater.
StreamFacts ReadStreamFacts(BYTE bStreamId, BYTE bSubStreamId, BYTE bMapStreamType, const BYTE* p, std::size_t cb,
                            const BYTE* pLater = nullptr, std::size_t cbLater = 0);

// "mpeg2video Main@Main, 720x480, 30000/1001 fps, 6000 kbit/s" or
// "ac3, 48000 Hz, stereo, 192 kbit/s".
std::string StreamFactsSummary(const StreamFacts& facts);
