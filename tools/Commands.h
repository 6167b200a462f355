// The commands of mpegsplit. Each returns the process exit status: 0 success,
// 1 failure (reported in one line on stderr), 2 a usage error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tools/CommandError.h"
#include "winapi/WinTypes.h"

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct ProbeOptions {
    std::vector<std::string> files;  // one or more, probed in turn
    bool bJson = false;
};

struct DemuxOptions {
    std::string file;                // the first of files
    std::vector<std::string> files;  // more than one: read end to end as one stream
    bool bJoin = false;              // the files given are one stream (implied by more than one)
    std::optional<int> title;        // of a DVD; unset: the longest
    std::string chapters;            // of a DVD title: "A" or "A-B"; empty: all
    std::optional<int> angle;        // of a DVD title; unset: 1
    std::string outputFolder;        // empty: DefaultOutputFolder(file)
    bool bPes = false;               // connect on the MEDIATYPE_MPEG2_PES type where offered
    std::optional<double> seekSeconds;
    std::optional<double> toSeconds;       // end each pin before this stream time
    std::optional<double> durationSeconds; // or this long after the start
    bool bFollow = false;
    double idleSeconds = 2.0;        // with bFollow: end after this long without growth
    bool bNull = false;              // discard the samples, write nothing
    std::vector<std::string> pins;   // names, 1-based indexes, stream ids or kinds; empty: all
    bool bIndex = false;             // a CSV of the samples beside each stream file
    bool bQuiet = false;
    bool bForce = false;             // replace an existing output folder
    bool bQueued = false;            // deliver through the splitter's queue threads
    bool bRaw = false;               // LPCM and subpictures as the pins deliver them (.lpcm, .sup)
    std::string palette;             // the VobSub index's 16 colours (rrggbb, ...); empty: the default
    std::size_t spoolMemory = 64u << 20;  // an input read once: bytes held in memory at most
};

struct SettingsOptions {
    std::string name;                // empty: show all
    std::string value;               // empty: show
    bool bUnset = false;
};

struct FiltersOptions {
    bool bJson = false;
};

int RunProbe(const ProbeOptions& options);
int RunDemux(const DemuxOptions& options);
int RunRegister(bool bRegister);
int RunFilters(const FiltersOptions& options);
int RunSettings(const SettingsOptions& options);
// The names RunSettings knows, as the registry spells them.
std::vector<std::string> SettingNames();

// "mpegsplit 0.1.0 (source v0.1-12-gabcdef, built with GCC 12.2.0, RelWithDebInfo)".
std::string VersionLine();

// "mpegsplit: SUBJECT: REASON" and, with a failure code, " (NAME 0x........: MEANING)"
// (the meaning left out when the reason ends with it already).
void ReportError(const std::string& subject, const std::string& reason, HRESULT hr = S_OK);
void ReportError(const std::string& subject, const CommandError& error);
// A usage error: "mpegsplit: REASON" and the usage status.
int ReportUsage(const std::string& reason);
