// CVobSubIndex: the text half of a VobSub pair (.idx): the settings block, the
// stream's "id:" line, then one "timestamp: hh:mm:ss:mmm, filepos: ..." line
// per subpicture, filepos being the hexadecimal offset in the .sub of the first
// pack that carries it. Lines go out through stdio's buffer, nothing is
// allocated per line.
#pragma once

#include <cstdio>
#include <string>

#include "tools/VobSubPalette.h"
#include "winapi/WinTypes.h"

// What the index states about its stream.
struct VobSubSettings {
    DWORD dwWidth = 720;             // the video's frame size
    DWORD dwHeight = 480;
    VobSubPalette palette = DefaultVobSubPalette();
    std::string language = "--";     // two letters (ISO 639-1); "--" when unknown
    int iIndex = 0;                  // the subpicture stream's number: sub-stream id - 0x20
};

class CVobSubIndex {
public:
    CVobSubIndex() = default;
    ~CVobSubIndex();
    CVobSubIndex(const CVobSubIndex&) = delete;
    CVobSubIndex& operator=(const CVobSubIndex&) = delete;

    // Creates the file and writes the settings and the stream's id line; the
    // errno of a failure, or 0.
    int Open(const std::string& path, const VobSubSettings& settings);
    // One subpicture; the errno of a failure, or 0.
    int Add(double dSeconds, ULONGLONG llFilePos);
    // The errno of a failure, or 0.
    int Close();
    const std::string& Path() const { return m_path; }

    // The block written before the first timestamp, with its lines ended by '\n'.
    static std::string Header(const VobSubSettings& settings);
    // "timestamp: 00:01:02:345, filepos: 00001f800\n" into buf (at least 64
    // bytes); seconds below zero are written as 0, times are rounded to the
    // millisecond. The length written.
    static int FormatEntry(char* buf, std::size_t cb, double dSeconds, ULONGLONG llFilePos);

private:
    std::FILE* m_pFile = nullptr;
    std::string m_path;
};
