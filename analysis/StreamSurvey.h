// Every elementary stream seen in the first part of a multiplex that the
// splitter's probe looks into, whether the splitter gives it a pin or not: its
// stream id and sub-stream id, its packet count in the surveyed range, its first and last PTS there, the stream_type a program stream
// map gives it, and the facts its headers show. Read with the probe's own walk
// over the packet headers (CPacketHeaderScan) and the parser's header readers;
// the filter is not involved.
#pragma once

#include <string>
#include <vector>

#include "baseclasses/MediaType.h"
#include "parser/StreamTiming.h"
#include "analysis/StreamFacts.h"

struct SurveyedStream {
    BYTE bStreamId = 0;
    bool bHasSubStream = false;  // private stream 1 (program or system stream)
    BYTE bSubStreamId = 0;
    ULONGLONG cPackets = 0;
    bool bHasPts = false;
    ULONGLONG llFirstPts = 0;    // 33 bits, in file order
    BYTE bMapStreamType = 0;     // 0: no map entry
    StreamFacts facts;
};

struct StreamSurvey {
    std::vector<SurveyedStream> streams;  // in order of first appearance
    bool bHasMap = false;
    LONGLONG cbSurveyed = 0;              // bytes from the start that were read
};

// What the program-stream probe's chunks read at most.
constexpr LONGLONG SURVEY_HEAD_RANGE = 2 << 20;

// Bytes surveyed from the start of the file: as far as the splitter's probe looks
// for streams (its "ProbeScanBytes" bound), and never less than its chunks read.
LONGLONG SurveyRange();

// Reads up to SurveyRange() bytes from the start (fewer when llLength, what the
// source holds, is less) and lists the streams in them.
HRESULT SurveyStreams(IPositionedReader* pReader, LONGLONG llLength, StreamSurvey* pSurvey);

// "0xE0" or "0xBD/0x80".
std::string StreamIdText(const SurveyedStream& s);

// The codecs (as the survey names them) an output pin can carry, told from its
// preferred type, or from its name when the type says nothing the survey knows;
// empty when neither does. "unknown/video" (or "/audio"): a stream of that kind
// whose first payload named no codec (an MPEG stream whose headers came later).
std::vector<std::string> CodecsOfPin(const std::string& pinName, const CMediaType* pPreferred);

// Pairs pins with surveyed streams in order: each pin, given by the codecs it
// can carry, takes the first stream not yet taken with one of them. The
// stream's index in the survey for each pin; -1 when none matches.
std::vector<int> MatchPinsToStreams(const std::vector<std::vector<std::string>>& pinCodecs,
                                    const StreamSurvey& survey);
