// What the command tells about a DVD: the probe's listing of its titles (text
// and JSON), the names of stream ids, and the chapters file written beside a
// title's streams.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "dvd/CDvdDisc.h"
#include "dvd/DvdScrambling.h"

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
