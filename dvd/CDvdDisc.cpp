/*
 * Turns a DVD-Video folder or image into a list of titles, then opens one title as a plain run of
 * sectors. Opening the disc goes through libdvdread: it walks the title table, resolves each title
 * to its program chain, and records cells, chapters, streams and the place of every title set's
 * VOB parts. All library handles are closed before that call returns, so the disc object keeps
 * only copied values and paths. Opening a title then needs no library: it plans the cells, maps
 * them onto the recorded parts and opens the files afresh.
 */
#include "dvd/CDvdDisc.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <dvdread/dvd_reader.h>
#include <dvdread/dvd_udf.h>
#include <dvdread/ifo_read.h>

namespace {

// The last thing libdvdread said, for the user's line; its messages are not
// printed (a missing decryption library is no concern of a reader that never decrypts).
struct LibraryLog {
    std::string last;
};

// Called by libdvdread with the LibraryLog given to DVDOpen2. Each error overwrites the one
// before, so the last one remains, cut to 255 characters.
void OnLibraryLog(void* pPriv, dvd_logger_level_t level, const char* format, va_list args)
{
    if (level != DVD_LOGGER_LEVEL_ERROR || !pPriv)
        return;
    char line[256];
    std::vsnprintf(line, sizeof(line), format, args);
    static_cast<LibraryLog*>(pPriv)->last = line;
}

// Closes the reader on every return path. It must not be copied, since both copies would close the
// same reader.
struct DiscHandle {
    dvd_reader_t* p = nullptr;
    ~DiscHandle() { if (p) DVDClose(p); }
};
struct IfoHandle {
    ifo_handle_t* p = nullptr;
    ~IfoHandle() { if (p) ifoClose(p); }
};

// Two decimal digits packed in one byte: 0x59 gives 5 * 10 + 9 = 59.
int Bcd(unsigned v) { return static_cast<int>(((v >> 4) & 0x0F) * 10 + (v & 0x0F)); }

// DVD playback time (BCD hours, minutes, seconds, frames; the two top bits of
// the frame byte name the rate: 1 is 25 fps, 3 is 29.97).
double Seconds(const dvd_time_t& t, double* pFps)
{
    const unsigned rate = (t.frame_u >> 6) & 3;
    const double fps = rate == 1 ? 25.0 : rate == 3 ? 30000.0 / 1001.0 : 0.0;
    if (pFps && fps > 0)
        *pFps = fps;
    // For example 01:30:15 with frame byte 0x52: the top bits give 1, so 25 fps, the rest is BCD
    // 12, and the result is 5415 + 12 / 25 = 5415.48. With an unknown rate the frames are left out
    // and *pFps keeps its old value.
    double s = Bcd(t.hour) * 3600.0 + Bcd(t.minute) * 60.0 + Bcd(t.second);
    if (fps > 0)
        s += Bcd(t.frame_u & 0x3F) / fps;
    return s;
}

std::string Language(unsigned type, uint16_t code)
{
    const char a = static_cast<char>(code >> 8), b = static_cast<char>(code & 0xFF);
    // The code is two letters in one word: 0x656E gives "en". Anything but two lowercase letters
    // counts as no language.
    if (type != 1 || a < 'a' || a > 'z' || b < 'a' || b > 'z')
        return std::string();
    return std::string{a, b};
}

// The entry of folder whose name equals name but for case; empty when none.
std::string FindNoCase(const std::string& folder, const std::string& name)
{
    DIR* pDir = ::opendir(folder.c_str());
    if (!pDir)
        return std::string();
    std::string found;
    while (const dirent* e = ::readdir(pDir))
        if (::strcasecmp(e->d_name, name.c_str()) == 0) {
            found = folder + "/" + e->d_name;
            break;
        }
    ::closedir(pDir);
    return found;
}

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder holding the IFO and VOB files: path itself or its VIDEO_TS.
std::string VideoTsFolder(const std::string& path)
{
    // The path itself is tried first, so that naming the VIDEO_TS folder directly works as well as
    // naming its parent.
    if (!FindNoCase(path, "VIDEO_TS.IFO").empty())
        return path;
    const std::string sub = FindNoCase(path, "VIDEO_TS");
    return !sub.empty() && IsFolder(sub) ? sub : std::string();
}

DvdStream AudioStream(const audio_attr_t& a, int k, uint16_t control)
{
    DvdStream s;
    // The number is the place in the IFO, so it keeps gaps where Open leaves out streams that the
    // program chain does not carry.
    s.number = k + 1;
    // The PGC's audio control names the stream's number in the multiplex.
    const int n = (control & 0x8000) ? (control >> 8) & 7 : k;
    // Control 0x8200 gives n = 2, so an AC-3 stream has substream 0x82, whatever its place k in
    // the IFO.
    s.language = Language(a.lang_type, a.lang_code);
    s.sampleRate = a.sample_frequency == 1 ? 96000 : 48000;
    s.channels = a.channels + 1;
    switch (a.audio_format) {
    case 0: s.format = "ac3"; s.streamId = 0xBD; s.subStreamId = 0x80 + n; break;
    // MPEG audio has a stream id of its own, so subStreamId stays -1.
    case 2: s.format = "mpeg1"; s.streamId = 0xC0 + n; break;
    case 3: s.format = "mpeg2"; s.streamId = 0xC0 + n; break;
    case 4:
        s.format = "lpcm"; s.streamId = 0xBD; s.subStreamId = 0xA0 + n;
        s.bits = a.quantization == 0 ? 16 : a.quantization == 1 ? 20 : 24;
        break;
    case 6: s.format = "dts"; s.streamId = 0xBD; s.subStreamId = 0x88 + n; break;
    default: s.format = "unknown"; s.streamId = 0xBD; s.subStreamId = -1; break;
    }
    return s;
}

DvdStream SubpictureStream(const subp_attr_t& a, int k, uint32_t control)
{
    DvdStream s;
    s.number = k + 1;
    // Control 0x83000000 gives n = 3 and so substream 0x23.
    const int n = (control & 0x80000000u) ? (control >> 24) & 0x1F : k;
    s.format = "subpicture";
    s.streamId = 0xBD;
    s.subStreamId = 0x20 + n;
    s.language = Language(a.type, a.lang_code);
    return s;
}

}  // namespace

bool CDvdDisc::Available() { return true; }

bool CDvdDisc::IsDvdPath(const std::string& path)
{
    if (IsFolder(path))
        return !VideoTsFolder(path).empty();
    // A file is judged by its extension alone, in either case; its content is first looked at in
    // Open.
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::string ext = path.substr(dot + 1);
    return ::strcasecmp(ext.c_str(), "iso") == 0 || ::strcasecmp(ext.c_str(), "img") == 0;
}

int CDvdDisc::LongestTitle() const
{
    int best = 0;
    // Starting below zero lets a title of zero length be chosen. The strict comparison keeps the
    // first of equals, and 0 means there are no titles.
    double seconds = -1;
    for (const DvdTitle& t : m_titles)
        if (t.seconds > seconds) {
            seconds = t.seconds;
            best = t.number;
        }
    return best;
}

std::unique_ptr<CDvdDisc> CDvdDisc::Open(const std::string& path, std::string* pProblem)
{
    std::unique_ptr<CDvdDisc> disc(new CDvdDisc());
    disc->m_path = path;
    // Whatever is not a folder is taken as an image, a missing path included; the trial open below
    // then reports the system's reason.
    disc->m_bImage = !IsFolder(path);
    const std::string folder = disc->m_bImage ? std::string() : VideoTsFolder(path);
    if (!disc->m_bImage && folder.empty()) {
        *pProblem = "is a folder without VIDEO_TS.IFO or a VIDEO_TS folder";
        return nullptr;
    }
    if (disc->m_bImage) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *pProblem = std::string("cannot open the disc image: ") + std::strerror(errno);
            return nullptr;
        }
        ::close(fd);
    }
    // libdvdread loads a decryption library by itself where one is installed;
    // it is told not to ask a drive for keys. No title VOB is read through it.
    ::setenv("DVDREAD_NOKEYS", "1", 0);
    // The order of these locals matters: they are destroyed in reverse, so the IFO handles close
    // before the reader they came from, and the log outlives them all.
    LibraryLog log;
    dvd_logger_cb logger{OnLibraryLog};
    DiscHandle dvd;
    dvd.p = DVDOpen2(&log, &logger, disc->m_bImage ? path.c_str() : folder.c_str());
    if (!dvd.p) {
        *pProblem = "libdvdread cannot open it as a DVD" + (log.last.empty() ? std::string() : ": " + log.last);
        return nullptr;
    }
    IfoHandle vmg;
    vmg.p = ifoOpen(dvd.p, 0);
    if (!vmg.p || !vmg.p->tt_srpt) {
        *pProblem = "cannot read VIDEO_TS.IFO (the title table)";
        return nullptr;
    }
    const tt_srpt_t* tt = vmg.p->tt_srpt;
    const int titleSets = vmg.p->vmgi_mat ? vmg.p->vmgi_mat->vmg_nr_of_title_sets : 0;
    disc->m_vobs.resize(static_cast<std::size_t>(std::max(titleSets, 0)));
    // One IFO per title set, opened when the first title needs it and shared by the rest. A failed
    // open leaves a handle holding null, so it is not tried again.
    std::vector<std::unique_ptr<IfoHandle>> vts(disc->m_vobs.size());
    for (int i = 0; i < tt->nr_of_srpts; ++i) {
        const title_info_t& info = tt->title[i];
        const int set = info.title_set_nr;
        // Every listed title has a set within 1..titleSets; OpenTitle indexes m_vobs by it without
        // a further check.
        if (set < 1 || set > titleSets)
            continue;
        std::unique_ptr<IfoHandle>& h = vts[static_cast<std::size_t>(set - 1)];
        if (!h) {
            h = std::make_unique<IfoHandle>();
            h->p = ifoOpen(dvd.p, set);
        }
        const ifo_handle_t* ifo = h->p;
        if (!ifo || !ifo->vts_ptt_srpt || !ifo->vts_pgcit || !ifo->vtsi_mat ||
            info.vts_ttn < 1 || info.vts_ttn > ifo->vts_ptt_srpt->nr_of_srpts)
            continue;
        const ttu_t& ttu = ifo->vts_ptt_srpt->title[info.vts_ttn - 1];
        if (ttu.nr_of_ptts < 1)
            continue;
        // The chain of the first chapter stands for the whole title: its cells, playing time and
        // stream controls are the ones used.
        const int pgcn = ttu.ptt[0].pgcn;
        if (pgcn < 1 || pgcn > ifo->vts_pgcit->nr_of_pgci_srp)
            continue;
        const pgc_t* pgc = ifo->vts_pgcit->pgci_srp[pgcn - 1].pgc;
        if (!pgc || !pgc->cell_playback || !pgc->program_map)
            continue;
        DvdTitle t;
        // Unreadable titles are skipped but still counted, so a title's number may differ from its
        // place in m_titles.
        t.number = i + 1;
        t.titleSet = set;
        t.angles = std::max<int>(1, info.nr_of_angles);
        t.seconds = Seconds(pgc->playback_time, &t.fps);
        for (int c = 0; c < pgc->nr_of_cells; ++c) {
            const cell_playback_t& cp = pgc->cell_playback[c];
            DvdCell cell;
            cell.firstSector = cp.first_sector;
            cell.lastSector = cp.last_sector;
            cell.bAngleBlock = cp.block_type == BLOCK_TYPE_ANGLE_BLOCK;
            cell.bBlockStart = cp.block_mode == BLOCK_MODE_FIRST_CELL;
            cell.bBlockEnd = cp.block_mode == BLOCK_MODE_LAST_CELL;
            cell.seconds = Seconds(cp.playback_time, nullptr);
            t.cells.push_back(cell);
        }
        // A chapter is a program of the title's program chain; chapters in
        // another chain end the list (the title plays its first chain).
        for (int p = 0; p < ttu.nr_of_ptts; ++p) {
            // With chapters in chains 1, 1, 2 and pgcn 1, two chapters are kept. The program map
            // turns each program into its first cell, counted from 1.
            const ptt_info_t& ptt = ttu.ptt[p];
            if (ptt.pgcn != pgcn || ptt.pgn < 1 || ptt.pgn > pgc->nr_of_programs)
                break;
            t.chapterCells.push_back(pgc->program_map[ptt.pgn - 1]);
        }
        const vtsi_mat_t* mat = ifo->vtsi_mat;
        for (int k = 0; k < mat->nr_of_vts_audio_streams && k < 8; ++k)
            if (pgc->audio_control[k] & 0x8000)
                t.audio.push_back(AudioStream(mat->vts_audio_attr[k], k, pgc->audio_control[k]));
        for (int k = 0; k < mat->nr_of_vts_subp_streams && k < 32; ++k)
            if (pgc->subp_control[k] & 0x80000000u)
                t.subpictures.push_back(SubpictureStream(mat->vts_subp_attr[k], k, pgc->subp_control[k]));
        std::string problem;
        // A title that cannot be planned stays listed with an empty plan, and the reason is
        // dropped.
        if (!PlanTitle(t.cells, t.chapterCells, 1, static_cast<int>(t.chapterCells.size()), 1, &t.plan, &problem))
            t.plan = DvdTitlePlan{};
        disc->m_titles.push_back(std::move(t));
    }
    if (disc->m_titles.empty()) {
        *pProblem = "the disc lists no title that can be read";
        return nullptr;
    }
    // Where each title set's VOB sectors are: VTS_nn_1..9.VOB in order.
    for (std::size_t s = 0; s < disc->m_vobs.size(); ++s) {
        TitleSetVobs& vobs = disc->m_vobs[s];
        if (disc->m_bImage)
            vobs.files.push_back(path);
        for (int k = 1; k <= 9; ++k) {
            char name[32];
            std::snprintf(name, sizeof(name), "VTS_%02d_%d.VOB", static_cast<int>(s + 1), k);
            if (disc->m_bImage) {
                uint32_t cbSize = 0;
                // Zero means the file is not there. The block number is widened before the
                // multiplication, because byte offsets on a disc can pass 32 bits.
                const uint32_t lb = UDFFindFile(dvd.p, (std::string("/VIDEO_TS/") + name).c_str(), &cbSize);
                if (lb == 0)
                    break;
                vobs.parts.push_back({0, static_cast<LONGLONG>(lb) * kDvdSectorBytes,
                                      static_cast<ULONG>(cbSize / kDvdSectorBytes)});
            } else {
                const std::string file = FindNoCase(folder, name);
                struct stat st {};
                // The first gap in the numbering ends the set, since the parts are taken as
                // following each other without a break.
                if (file.empty() || ::stat(file.c_str(), &st) != 0)
                    break;
                // The index is the size of files before the push below, so it names the file about
                // to be added.
                vobs.parts.push_back({static_cast<int>(vobs.files.size()), 0,
                                      static_cast<ULONG>(st.st_size / kDvdSectorBytes)});
                vobs.files.push_back(file);
            }
        }
    }
    return disc;
}

std::unique_ptr<CExtentReader> CDvdDisc::OpenTitle(const DvdTitle& title, int firstChapter, int lastChapter,
                                                   int angle, DvdTitlePlan* pPlan, std::string* pProblem) const
{
    if (angle > title.angles) {
        *pProblem = "no angle " + std::to_string(angle) + " (it has " +
                    std::to_string(title.angles) + ")";
        return nullptr;
    }
    // Planning and placing come before any file is opened, so their failures leave no descriptors
    // to close. *pPlan may already be filled when a later step returns null.
    if (!PlanTitle(title.cells, title.chapterCells, firstChapter, lastChapter, angle, pPlan, pProblem))
        return nullptr;
    const TitleSetVobs& vobs = m_vobs[static_cast<std::size_t>(title.titleSet - 1)];
    std::vector<FileExtent> extents;
    if (!PlaceRuns(pPlan->runs, vobs.parts, &extents, pProblem))
        return nullptr;
    std::vector<int> fds;
    // Descriptors are opened in the order of vobs.files, because the parts refer to files by
    // index. If one fails, those opened so far are closed here.
    for (const std::string& file : vobs.files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *pProblem = file + ": cannot open it: " + std::strerror(errno);
            for (int open : fds)
                ::close(open);
            return nullptr;
        }
        fds.push_back(fd);
    }
    return std::make_unique<CExtentReader>(std::move(fds), std::move(extents));
}
