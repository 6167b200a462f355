// What the command tells about a DVD: the probe's listing of its titles (text
// and JSON), the names of stream ids, and the chapters file written beside a
// title's streams.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tools/dvd/CDvdDisc.h"

// "00:01:02.500": seconds as hours, minutes, seconds and milliseconds.
std::string DvdTimeText(double seconds);
// "0xBD/0x80" or "0xC1".
std::string DvdStreamIdText(const DvdStream& s);
// A stream as the listing and the manifest show it.
nlohmann::ordered_json DvdStreamJson(const DvdStream& s);
// The title's chapters as a plan has them: number, start and end in seconds.
nlohmann::ordered_json DvdChaptersJson(const DvdTitlePlan& plan);
// The path a DVD's default output folder is named after: without trailing
// slashes, and its parent for a VIDEO_TS folder ("disc/VIDEO_TS/" gives "disc").
std::string DvdOutputBase(const std::string& path);
// The probe of a disc: its titles on stdout, or in *pJson. False, with one line
// on stderr (and *pJson holding the error), when the disc cannot be read.
bool ProbeDvd(const std::string& path, nlohmann::ordered_json* pJson);
// OGM-style chapters ("CHAPTER01=00:00:00.000", "CHAPTER01NAME=Chapter 01"),
// numbered from 1 within the selection, named after the disc's numbers.
std::string OgmChapters(const DvdTitlePlan& plan);
// Whether the first packs of the stream, and those at each chapter start, carry
// PES packets whose PES_scrambling_control is set (ISO/IEC 13818-1: '10' or '11').
// False when none is seen or the reads fail (the splitter then meets what is there).
bool IsScrambled(IPositionedReader* pReader, const DvdTitlePlan& plan);
