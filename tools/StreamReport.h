// What probe, the demux summary and the manifest say about the streams of a
// file, in one place: each pin's stream (ids and facts), the streams without a
// pin, and the file's timing. Each takes the survey of the file's start and, by
// pin, the index of the surveyed stream it delivers (-1: none matched).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/StreamSurvey.h"
#include "parser/StreamTiming.h"

// The surveyed stream at index (a pin's match); null for -1 or out of range.
const SurveyedStream* SurveyedAt(const StreamSurvey& survey, int index);

// The surveyed streams no pin delivers, in order of appearance.
std::vector<const SurveyedStream*> StreamsWithoutPin(const StreamSurvey& survey, const std::vector<int>& pinStreams);

// Adds "stream_id", "sub_stream_id" and "stream" (the facts) to a pin's object.
void AddPinStream(const SurveyedStream* pStream, nlohmann::ordered_json* pJson);

// [{"stream_id", "sub_stream_id", "codec", "kind", "packets", "stream": {...}}]
nlohmann::ordered_json UnhandledStreamsJson(const StreamSurvey& survey, const std::vector<int>& pinStreams);
// "not delivered: 0xBD/0xA0 pcm_dvd, 48000 Hz, mono, 16-bit (312 packets in the first 2097152 bytes)"
std::vector<std::string> UnhandledStreamLines(const StreamSurvey& survey, const std::vector<int>& pinStreams);

// Adds "start_time", "duration" (seconds, from the stream's PTSs), "byte_rate",
// "byte_rate_basis", "clock_restart" and "splitter_duration" (the splitter's
// own, 100 ns units; null when it states none).
void AddTiming(const StreamTiming& timing, std::optional<REFERENCE_TIME> splitterDuration,
               nlohmann::ordered_json* pJson);
// ", 9.953 s from 0.523 s" (empty when the stream has no PTS).
std::string TimingSummary(const StreamTiming& timing);

// Seconds of a 33-bit PTS, rounded to the millisecond as FFprobe shows them.
double PtsSeconds(ULONGLONG llTicks);
