// What a file is, told from its first bytes before any parser sees it: an MPEG
// program or system stream (its first pack header, after any leading bytes a
// resync would skip), an MPEG transport stream (sync bytes at a packet stride),
// or one of the common formats that are plainly not a multiplex, named so that a
// user learns what the file holds. Knows nothing of the filter graph.
#pragma once

#include <cstddef>

#include "winapi/WinTypes.h"

enum class InputKind {
    Unknown,              // nothing recognised: left to the splitter's probe
    ProgramStream,        // ISO/IEC 13818-1 pack header
    SystemStream,         // ISO/IEC 11172-1 pack header
    TransportStream,      // 188-byte packets
    TransportStream192,   // 192-byte packets (a 4-byte time code before each)
    TransportStream204,   // 204-byte packets (16 check bytes after each)
    IsoMedia,             // MP4, MOV, 3GP: ISO base media "ftyp"
    Matroska,             // EBML header (Matroska, WebM)
    Avi,                  // RIFF AVI
    Wave,                 // RIFF WAVE
    Cdxa,                 // RIFF CDXA: a Video CD track's raw sectors (dwOffset: the first sector)
    Png,
    Jpeg,
    Ogg,
    Flv,
    MpegVideoElementary,  // a bare video sequence: 00 00 01 B3 first
};

struct InputIdentity {
    InputKind kind = InputKind::Unknown;
    // Where the pack header or the first sync byte lies.
    DWORD dwOffset = 0;
};

// Looks at cb bytes from the start of a file (the more the surer; 64 KiB is plenty).
InputIdentity IdentifyInput(const BYTE* p, std::size_t cb);

// True for the kinds the splitter takes (program and system streams) and for
// Unknown, which is left to its probe.
bool IsSplitterInput(InputKind kind);

// "an MPEG transport stream, not a program stream": the user's line for a kind
// the splitter does not take; empty for the others.
const char* RefusalReason(InputKind kind);
