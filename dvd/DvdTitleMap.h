// The sectors a DVD title plays, from its program chain: the cells in playback
// order, one cell of each angle block (the chosen angle's), cut to a range of
// chapters, then placed on the title set's VOB files (VTS_nn_1..9.VOB, or their
// extents in a disc image) so that a CExtentReader reads them as one stream.
#pragma once

#include <string>
#include <vector>

#include "dvd/CExtentReader.h"

constexpr LONGLONG kDvdSectorBytes = 2048;

// A cell of a program chain (cell_playback): its sectors, inclusive, in the
// title set's VOB sector space, its angle block, and its playing time.
struct DvdCell {
    ULONG firstSector = 0;
    ULONG lastSector = 0;
    bool bAngleBlock = false;  // block_type is an angle block
    bool bBlockStart = false;  // block_mode: the first cell of its block
    bool bBlockEnd = false;    // block_mode: the last cell of its block
    double seconds = 0.0;
};

// A run of title-set sectors.
struct SectorRun {
    ULONG first = 0;
    ULONG count = 0;
};

struct DvdChapterMark {
    int number = 0;          // 1-based, as on the disc
    int firstCell = 0;       // 1-based cell of the program chain
    double start = 0.0;      // seconds from the start of the selection
    double end = 0.0;
    LONGLONG llOffset = 0;   // byte of the selection's stream where it begins
};

// What is read: the sector runs in order and the chapters they hold.
struct DvdTitlePlan {
    std::vector<SectorRun> runs;
    std::vector<DvdChapterMark> chapters;
    double seconds = 0.0;
    LONGLONG llBytes = 0;
};

// Plans chapters firstChapter..lastChapter (1-based, inclusive) at angle
// (1-based). chapterCells: the first cell (1-based) of each chapter, in chapter
// order. False with *pProblem for a chapter, angle or cell the chain lacks.
bool PlanTitle(const std::vector<DvdCell>& cells, const std::vector<int>& chapterCells, int firstChapter,
               int lastChapter, int angle, DvdTitlePlan* pPlan, std::string* pProblem);

// One VOB file of a title set in its sector space, in order: the file its bytes
// are in (the VOB itself, or the disc image) and where there.
struct VobPart {
    int file = 0;
    LONGLONG llOffset = 0;  // byte of the file where the VOB's first sector is
    ULONG sectors = 0;
};

// The extents that hold the runs, cut at VOB boundaries. False with *pProblem
// when a run lies beyond the VOB files.
bool PlaceRuns(const std::vector<SectorRun>& runs, const std::vector<VobPart>& vobs, std::vector<FileExtent>* pExtents,
               std::string* pProblem);
