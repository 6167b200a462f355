/*
 * Turns a program chain's cells into a byte stream layout in two steps. PlanTitle checks the
 * chapter range and goes through it in order; AddCells appends each chapter's sectors to the plan,
 * and the running byte and second totals become the chapter marks. PlaceRuns then cuts the plan's
 * runs into file extents, in the same order, for a CExtentReader.
 */
#include "dvd/DvdTitleMap.h"

namespace {

// Cells first..last (0-based, inclusive) as played at angle: outside blocks
// every cell, inside an angle block the angle-th cell of the block (the
// block's first when it has fewer). Adds to *pPlan's runs; the seconds played.
double AddCells(const std::vector<DvdCell>& cells, std::size_t first, std::size_t last, int angle, DvdTitlePlan* pPlan)
{
    double seconds = 0.0;
    auto add = [&](const DvdCell& c) {
        const ULONG count = c.lastSector - c.firstSector + 1;
        std::vector<SectorRun>& runs = pPlan->runs;
        // Cells that lie back to back share a run: sectors 0-99 then 100-149 become one run of
        // 150. A jump, forward or back, starts a new one.
        if (!runs.empty() && runs.back().first + runs.back().count == c.firstSector)
            runs.back().count += count;
        else
            runs.push_back({c.firstSector, count});
        pPlan->llBytes += static_cast<LONGLONG>(count) * kDvdSectorBytes;
        seconds += c.seconds;
    };
    for (std::size_t i = first; i <= last && i < cells.size();) {
        if (!cells[i].bAngleBlock) {
            // The unsigned count would wrap for a cell that ends before it starts, so such a cell
            // adds neither sectors nor seconds.
            if (cells[i].lastSector >= cells[i].firstSector)
                add(cells[i]);
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end + 1 < cells.size() && cells[end + 1].bAngleBlock && !cells[end].bBlockEnd &&
               !cells[end + 1].bBlockStart)
            ++end;
        const std::size_t count = end - i + 1;
        // In a block of three cells starting at index 4, angle 2 picks index 5, and angle 5 falls
        // back to index 4.
        const std::size_t chosen = static_cast<std::size_t>(angle - 1) < count ? i + static_cast<std::size_t>(angle - 1) : i;
        if (cells[chosen].lastSector >= cells[chosen].firstSector)
            add(cells[chosen]);
        i = end + 1;
    }
    return seconds;
}

}  // namespace

bool PlanTitle(const std::vector<DvdCell>& cells, const std::vector<int>& chapterCells, int firstChapter,
               int lastChapter, int angle, DvdTitlePlan* pPlan, std::string* pProblem)
{
    *pPlan = DvdTitlePlan{};
    const int chapters = static_cast<int>(chapterCells.size());
    if (chapters == 0 || cells.empty()) {
        *pProblem = "the title has no cells to play";
        return false;
    }
    if (firstChapter < 1 || lastChapter < firstChapter || lastChapter > chapters) {
        *pProblem = "no chapters " + std::to_string(firstChapter) +
                    (lastChapter != firstChapter ? "-" + std::to_string(lastChapter) : std::string()) +
                    " (the title has " + std::to_string(chapters) + ")";
        return false;
    }
    if (angle < 1) {
        *pProblem = "no angle " + std::to_string(angle);
        return false;
    }
    double start = 0.0;
    for (int c = firstChapter; c <= lastChapter; ++c) {
        const int cell = chapterCells[static_cast<std::size_t>(c - 1)];
        // With 6 cells and chapters starting at cells 1 and 4, chapter 1 gets next 4 and plays
        // indexes 0 to 2; chapter 2 gets next 7 and plays 3 to 5.
        const int next = c < chapters ? chapterCells[static_cast<std::size_t>(c)] : static_cast<int>(cells.size()) + 1;
        if (cell < 1 || cell > static_cast<int>(cells.size()) || next <= cell) {
            *pProblem = "chapter " + std::to_string(c) + " names cell " + std::to_string(cell) +
                        ", which the program chain does not hold in order";
            return false;
        }
        DvdChapterMark mark;
        mark.number = c;
        mark.firstCell = cell;
        mark.start = start;
        // Taken before AddCells adds to llBytes, so the mark points at the chapter's first byte:
        // 307200 after 150 sectors.
        mark.llOffset = pPlan->llBytes;
        start += AddCells(cells, static_cast<std::size_t>(cell - 1), static_cast<std::size_t>(next - 2), angle, pPlan);
        mark.end = start;
        pPlan->chapters.push_back(mark);
    }
    pPlan->seconds = start;
    return true;
}

bool PlaceRuns(const std::vector<SectorRun>& runs, const std::vector<VobPart>& vobs, std::vector<FileExtent>* pExtents,
               std::string* pProblem)
{
    pExtents->clear();
    for (const SectorRun& run : runs) {
        ULONGLONG sector = run.first;
        ULONGLONG left = run.count;
        ULONGLONG base = 0;  // first sector of the VOB looked at
        for (std::size_t v = 0; v < vobs.size() && left > 0; ++v) {
            const ULONGLONG end = base + vobs[v].sectors;
            // The sector never falls below base here, so the subtractions cannot wrap. With VOBs
            // of 100 and 50 sectors, a run of 20 from sector 90 yields 10 sectors from sector 90
            // of the first and 10 from the start of the second.
            if (sector < end) {
                const ULONGLONG here = std::min<ULONGLONG>(left, end - sector);
                pExtents->push_back({vobs[v].file,
                                     vobs[v].llOffset + static_cast<LONGLONG>(sector - base) * kDvdSectorBytes,
                                     static_cast<LONGLONG>(here) * kDvdSectorBytes});
                sector += here;
                left -= here;
            }
            base = end;
        }
        if (left > 0) {
            *pProblem = "sector " + std::to_string(sector) + " lies beyond the title set's VOB files";
            return false;
        }
    }
    return true;
}
