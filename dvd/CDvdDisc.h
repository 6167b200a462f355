// CDvdDisc: what the IFO files of a DVD-Video disc say (a VIDEO_TS folder, the
// folder that holds one, or a disc image), read through libdvdread: the titles
// with their cells, chapters, angles and streams, and where each title set's
// VOB sectors are. The VOB sectors themselves are read by CExtentReader, from
// the VOB files or the image, never through libdvdread: its reads would go to a
// decryption library where one is installed, and a disc is never decrypted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dvd/DvdTitleMap.h"

// An audio or subpicture stream a title set's IFO lists.
struct DvdStream {
    int number = 0;          // 1-based, in the IFO's order
    int streamId = 0;        // 0xBD (private stream 1) or 0xC0..0xC7 (MPEG audio)
    int subStreamId = -1;    // 0x80+n AC-3, 0x88+n DTS, 0xA0+n LPCM, 0x20+n subpicture; -1 none
    std::string format;      // "ac3", "dts", "lpcm", "mpeg1", "mpeg2", "subpicture"
    std::string language;    // ISO 639-1 from the IFO, empty when it gives none
    int sampleRate = 0;      // audio
    int channels = 0;        // audio
    int bits = 0;            // LPCM: 16, 20 or 24; 0 otherwise
};

struct DvdTitle {
    int number = 0;          // 1-based, as the disc numbers it
    int titleSet = 0;
    int angles = 1;
    double seconds = 0.0;    // the program chain's playback time
    double fps = 0.0;        // 25 or 29.97 from the playback time; 0 unknown
    std::vector<DvdCell> cells;         // the program chain's, in playback order
    std::vector<int> chapterCells;      // first cell of each chapter, 1-based
    std::vector<DvdStream> audio;
    std::vector<DvdStream> subpictures;
    // The whole title at angle 1: chapter starts and ends for a listing.
    DvdTitlePlan plan;
};

class CDvdDisc {
public:
    // Whether path names a DVD: a folder holding VIDEO_TS.IFO or a VIDEO_TS
    // folder, or a file named *.iso / *.img.
    static bool IsDvdPath(const std::string& path);
    // Whether libdvdread is built in.
    static bool Available();

    // Reads the IFO files. Null with *pProblem for the user when the path holds
    // no readable DVD-Video structure.
    static std::unique_ptr<CDvdDisc> Open(const std::string& path, std::string* pProblem);

    const std::vector<DvdTitle>& Titles() const { return m_titles; }
    bool IsImage() const { return m_bImage; }
    // The title with the longest playback time (the first of equals).
    int LongestTitle() const;

    // A reader over the sectors of chapters first..last of the title at angle,
    // with the plan behind it. Null with *pProblem.
    std::unique_ptr<CExtentReader> OpenTitle(const DvdTitle& title, int firstChapter, int lastChapter, int angle,
                                             DvdTitlePlan* pPlan, std::string* pProblem) const;

    struct TitleSetVobs {
        std::vector<std::string> files;  // the VOB files, or the image once
        std::vector<VobPart> parts;
    };

private:
    std::string m_path;
    bool m_bImage = false;
    std::vector<DvdTitle> m_titles;
    std::vector<TitleSetVobs> m_vobs;  // by title set - 1
};
