/*
 * Turns an opened DVD's titles, streams and chapters into text and JSON. ProbeDvd opens the disc
 * and takes one of two paths over the same titles: it fills the caller's JSON object, or prints
 * lines built by the small text helpers. The helpers for times, stream ids, chapters and output
 * names keep no state and can be called on their own.
 */
#include "tools/dvd/DvdReport.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "tools/Commands.h"
#include "tools/JsonText.h"

using json = nlohmann::ordered_json;

namespace {

// Rounds to whole milliseconds: 12.34567 becomes 12.346.
double Rounded(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

std::string Hex(int v)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%02X", static_cast<unsigned>(v) & 0xFFu);
    return buf;
}

std::string Plural(std::size_t n, const char* one)
{
    // Only 1 takes the singular, so zero reads "0 titles".
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// "ac3 en, 48000 Hz, 2 channels" / "subpicture de".
std::string StreamLine(const DvdStream& s)
{
    std::string line = s.format + " " + (s.language.empty() ? "--" : s.language);
    // A rate of 0 drops the channel count as well as the rate.
    if (s.sampleRate > 0)
        line += ", " + std::to_string(s.sampleRate) + " Hz, " + Plural(static_cast<std::size_t>(s.channels), "channel");
    if (s.bits > 0)
        line += ", " + std::to_string(s.bits) + " bit";
    return line;
}

}  // namespace

std::string DvdTimeText(double seconds)
{
    // Rounding to milliseconds comes before the split into fields, so that a carry reaches all of
    // them: 59.9996 seconds is 60000 ms and prints as 00:01:00.000, not as 60 seconds. Negative
    // times print as zero, and hours do not wrap at 24.
    const long long ms = std::llround(std::max(seconds, 0.0) * 1000.0);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return buf;
}

std::string DvdStreamIdText(const DvdStream& s)
{
    // A negative sub-stream id means there is none. Zero is a real id and is printed.
    return s.subStreamId >= 0 ? Hex(s.streamId) + "/" + Hex(s.subStreamId) : Hex(s.streamId);
}

json DvdStreamJson(const DvdStream& s)
{
    // An empty language becomes null here, where the text listing shows "--".
    json j = {{"number", s.number}, {"stream_id", DvdStreamIdText(s)}, {"format", s.format},
              {"language", s.language.empty() ? json(nullptr) : json(s.language)}};
    if (s.sampleRate > 0) {
        j["sample_rate"] = s.sampleRate;
        j["channels"] = s.channels;
    }
    if (s.bits > 0)
        j["bits"] = s.bits;
    return j;
}

json DvdChaptersJson(const DvdTitlePlan& plan)
{
    json chapters = json::array();
    for (const DvdChapterMark& c : plan.chapters)
        chapters.push_back({{"number", c.number}, {"start", Rounded(c.start)}, {"end", Rounded(c.end)},
                            {"cell", c.firstCell}});
    return chapters;
}

std::string DvdOutputBase(const std::string& path)
{
    std::string base = path;
    // Stopping at one character keeps the root "/" from becoming empty.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const std::size_t slash = base.rfind('/');
    const std::string last = slash == std::string::npos ? base : base.substr(slash + 1);
    // The parent goes through the function again because it may end in slashes of its own:
    // "disc//VIDEO_TS" leaves "disc/", then "disc". A bare "VIDEO_TS" or "/VIDEO_TS" has no named
    // parent and is returned as it is. Case is ignored.
    if (last.size() == 8 && ::strcasecmp(last.c_str(), "VIDEO_TS") == 0 && slash != std::string::npos && slash > 0)
        return DvdOutputBase(base.substr(0, slash));
    return base;
}

bool ProbeDvd(const std::string& path, json* pJson)
{
    std::string problem;
    const std::unique_ptr<CDvdDisc> disc = CDvdDisc::Open(path, &problem);
    if (!disc) {
        // The error line is written in JSON mode too, so the message goes both to the user and
        // into the object.
        ReportError(path, problem, E_FAIL);
        if (pJson)
            *pJson = {{"file", JsonBytes(path)}, {"error", {{"hresult", "E_FAIL"}, {"message", problem}}}};
        return false;
    }
    const std::vector<DvdTitle>& titles = disc->Titles();
    // JSON mode returns before the first printf, which leaves standard output to the caller.
    if (pJson) {
        json list = json::array();
        for (const DvdTitle& t : titles) {
            json audio = json::array(), subs = json::array();
            for (const DvdStream& s : t.audio)
                audio.push_back(DvdStreamJson(s));
            for (const DvdStream& s : t.subpictures)
                subs.push_back(DvdStreamJson(s));
            // "cells" is a count for the title, while "cell" within a chapter is the number of its
            // first cell.
            list.push_back({{"number", t.number},
                            {"title_set", t.titleSet},
                            {"duration", Rounded(t.seconds)},
                            {"angles", t.angles},
                            {"cells", t.cells.size()},
                            {"chapters", DvdChaptersJson(t.plan)},
                            {"audio", audio},
                            {"subpictures", subs}});
        }
        *pJson = {{"file", JsonBytes(path)},
                  {"input", disc->IsImage() ? "dvd-image" : "dvd-folder"},
                  {"longest_title", disc->LongestTitle()},
                  {"titles", list}};
        return true;
    }
    std::printf("%s: DVD-Video %s, %s, longest %d\n", path.c_str(), disc->IsImage() ? "image" : "folder",
                Plural(titles.size(), "title").c_str(), disc->LongestTitle());
    for (const DvdTitle& t : titles) {
        std::printf("  title %d: %s, %s, %s, %s, title set %d\n", t.number, DvdTimeText(t.seconds).c_str(),
                    Plural(t.plan.chapters.size(), "chapter").c_str(), Plural(t.cells.size(), "cell").c_str(),
                    Plural(static_cast<std::size_t>(t.angles), "angle").c_str(), t.titleSet);
        // Start and length are rounded separately, so their sum can differ by a millisecond from
        // the next start: a chapter from 1.0004 to 2.0008 shows 1.000 and 1.000, and the next one
        // starts at 2.001.
        for (const DvdChapterMark& c : t.plan.chapters)
            std::printf("    chapter %02d  %s  %s long, cell %d\n", c.number, DvdTimeText(c.start).c_str(),
                        DvdTimeText(c.end - c.start).c_str(), c.firstCell);
        for (const DvdStream& s : t.audio)
            std::printf("    audio %d       %-10s %s\n", s.number, DvdStreamIdText(s).c_str(), StreamLine(s).c_str());
        for (const DvdStream& s : t.subpictures)
            std::printf("    subpicture %-2d %-10s %s\n", s.number, DvdStreamIdText(s).c_str(),
                        StreamLine(s).c_str());
    }
    return true;
}

std::string OgmChapters(const DvdTitlePlan& plan)
{
    std::string text;
    int n = 0;
    for (const DvdChapterMark& c : plan.chapters) {
        // An entry with two-digit numbers and hours takes 48 characters.
        char line[96];
        ++n;
        // The keys use the running count and the name uses the disc's number: for chapters 5-6 the
        // first entry is CHAPTER01 with the name "Chapter 05".
        std::snprintf(line, sizeof(line), "CHAPTER%02d=%s\nCHAPTER%02dNAME=Chapter %02d\n", n,
                      DvdTimeText(c.start).c_str(), n, c.number);
        text += line;
    }
    return text;
}
