// What every open of a file runs before the first sample: the timing walk, the
// survey of the streams with their facts, the pairing of pins with surveyed
// streams, a seek located on the surveyed video stream in the run that holds a
// time, and the sample time map from the seek point. Input: a control byte
// choosing the seek time (a share of the playing time), a control byte choosing
// the stream, the entry rule and the pins offered, then the file's bytes. The
// survey must lie within the file, name each stream once, and its facts must
// print; the seek point must lie within the searched run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/KeyFrame.h"
#include "analysis/SampleTimeMap.h"
#include "analysis/SeekLocator.h"
#include "analysis/StreamFacts.h"
#include "analysis/StreamSurvey.h"
#include "fuzz/FuzzSupport.h"
#include "parser/StreamTiming.h"

namespace {

// The pins the splitter would offer, by the names and codecs the survey is paired with.
const char* const kPinNames[] = {"Video", "Audio", "AC3", "LPCM", "DTS", "Subpicture", "H264", "AAC", "Private_2"};

void CheckSurvey(const StreamSurvey& survey, LONGLONG llLength)
{
    if (survey.cbSurveyed < 0 || survey.cbSurveyed > llLength)
        __builtin_trap();
    for (std::size_t i = 0; i < survey.streams.size(); ++i) {
        const SurveyedStream& s = survey.streams[i];
        if (s.cPackets == 0 || (!s.bHasSubStream && s.bSubStreamId != 0))
            __builtin_trap();
        for (std::size_t j = 0; j < i; ++j)
            if (survey.streams[j].bStreamId == s.bStreamId && survey.streams[j].bSubStreamId == s.bSubStreamId)
                __builtin_trap();
        if (StreamIdText(s).empty() || StreamFactsSummary(s.facts).empty() || s.facts.codec.empty())
            __builtin_trap();
    }
}

SeekEntry EntryOf(const StreamFacts& facts, BYTE bChoice)
{
    if (facts.codec == "h264")
        return SeekEntry::H264;
    if (facts.codec == "hevc")
        return SeekEntry::Hevc;
    if (facts.kind == "video")
        return SeekEntry::SequenceHeader;
    return static_cast<SeekEntry>(bChoice % 4);
}

}  // namespace

// The survey's range follows the probe's settings: a registry of the fuzzer's own.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::UseFuzzRegistry();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cb)
{
    if (cb < 2)
        return 0;
    const BYTE bTime = pData[0];
    const BYTE bChoice = pData[1];
    const BYTE* p = pData + 2;
    const LONGLONG llLength = static_cast<LONGLONG>(cb - 2);
    fuzz::InputReader reader(p, cb - 2);

    StreamTiming timing;
    if (FAILED(MeasureStreamTiming(&reader, llLength, &timing)))
        __builtin_trap();
    StreamSurvey survey;
    if (FAILED(SurveyStreams(&reader, llLength, &survey)))
        __builtin_trap();
    CheckSurvey(survey, llLength);

    // The stream facts straight from the bytes, as a stream's first payload.
    const StreamFacts raw = ReadStreamFacts(bChoice & 0x80 ? 0xBD : 0xC0 | (bChoice & 0x3F), bChoice, bTime, p,
                                            static_cast<std::size_t>(llLength), p + llLength / 2,
                                            static_cast<std::size_t>(llLength - llLength / 2));
    if (StreamFactsSummary(raw).empty())
        __builtin_trap();
    for (KeyFrameRule rule : {KeyFrameRule::MpegVideo, KeyFrameRule::H264, KeyFrameRule::Hevc}) {
        HoldsKeyFrame(rule, p, static_cast<std::size_t>(llLength));
        if (EntryStart(rule, p, static_cast<std::size_t>(llLength)) > static_cast<std::size_t>(llLength))
            __builtin_trap();
    }

    // Pins paired with the survey's streams as the library pairs them.
    std::vector<std::vector<std::string>> pinCodecs;
    for (std::size_t i = 0; i < std::size(kPinNames); ++i)
        if (bChoice >> (i % 8) & 1)
            pinCodecs.push_back(CodecsOfPin(kPinNames[i], nullptr));
    const std::vector<int> matched = MatchPinsToStreams(pinCodecs, survey);
    if (matched.size() != pinCodecs.size())
        __builtin_trap();
    for (int m : matched)
        if (m < -1 || m >= static_cast<int>(survey.streams.size()))
            __builtin_trap();

    // A seek on the first surveyed video stream (else the first stream), in the
    // run that holds the chosen time.
    const SurveyedStream* pSeek = nullptr;
    for (const SurveyedStream& s : survey.streams)
        if (!pSeek || (s.facts.kind == "video" && pSeek->facts.kind != "video"))
            pSeek = &s;
    const LONGLONG llTicks = timing.llPtsSpan * bTime / 255;
    SeekSearch search;
    search.entry = pSeek ? EntryOf(pSeek->facts, bChoice) : SeekEntry::SequenceHeader;
    search.bTimedByOtherStreams = pSeek ? !pSeek->bHasPts : (bChoice & 0x40) != 0;
    search.llResolution = 4096;
    ULONGLONG llRunStart = timing.llStartPts;
    LONGLONG llRunTicks = llTicks;
    if (const ClockSegment* pRun = SegmentAtTime(timing, llTicks)) {
        search.llFrom = pRun->llOffset;
        if (pRun + 1 < timing.segments.data() + timing.segments.size())
            search.llTo = pRun[1].llOffset;
        search.llSpanTicks = pRun->llPtsSpan;
        llRunStart = pRun->llStartPts;
        llRunTicks -= pRun->llBeforeTicks;
    }
    const BYTE bStreamId = pSeek ? pSeek->bStreamId : 0xE0;
    SeekPoint point;
    if (FAILED(LocateSeekPoint(&reader, llLength, llRunStart, llRunTicks, bStreamId, search, &point)))
        __builtin_trap();
    const LONGLONG llEnd = search.llTo < 0 ? llLength : search.llTo;
    if (point.bFound && (point.llOffset < search.llFrom || point.llOffset >= llEnd))
        __builtin_trap();

    // The sample time map of every surveyed stream from the seek point.
    std::vector<TimedStreamKey> keys;
    for (const SurveyedStream& s : survey.streams)
        keys.push_back({{s.bStreamId, s.bHasSubStream, s.bSubStreamId}, s.facts.kind == "audio"});
    const LONGLONG llFrom = point.bFound ? point.llOffset : 0;
    for (std::size_t i = 0; i < keys.size() && i < 4; ++i) {
        const SampleTimeMap map = MapSampleTimes(&reader, llLength, llRunStart, (bChoice & 0x20) != 0, llFrom,
                                                 keys.data(), keys.size(), &keys[i].key, keys[i].bAudio,
                                                 (bChoice & 0x10) != 0);
        if (map.bValid)
            map.ToSeconds(static_cast<REFERENCE_TIME>(bTime) << 20, bChoice);
    }
    return 0;
}
