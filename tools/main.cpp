// mpegsplit: probe, demultiplex and register the MPEG splitter from the command line.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <CLI/CLI.hpp>

#include "tools/Commands.h"

namespace {

// The subcommand whose parse failed, for the usage hint.
std::string SelectedCommand(const CLI::App& app)
{
    for (const CLI::App* sub : app.get_subcommands())
        return sub->get_name();
    return std::string();
}

// The longest time --seek and --idle take: far beyond any stream, and small
// enough that a time in 100 ns units and a wait in nanoseconds stay exact.
constexpr double kMaxSeconds = 1e9;

// A number of seconds the run can honour: finite, not negative (above zero
// unless bZero), at most kMaxSeconds. NaN and infinities fail every test.
CLI::Validator Seconds(bool bZero)
{
    return CLI::Validator(
        [bZero](std::string& text) -> std::string {
            double d = 0.0;
            const bool bNumber = CLI::detail::lexical_cast(text, d);
            if (bNumber && std::isfinite(d) && (bZero ? d >= 0.0 : d > 0.0) && d <= kMaxSeconds)
                return std::string();
            return "must be a number of seconds " + std::string(bZero ? "from 0" : "above 0") + " up to 1e9, not " +
                   text;
        },
        "SECONDS");
}

// The command allocates and frees buffers of a few hundred KiB a few times per
// file (the probe's reads and timing windows, the stream writers' buffers).
// Above glibc's default threshold of 128 KiB each came from a fresh mapping,
// whose pages were faulted in and unmapped again every time: a large share of a
// probe's few milliseconds. Kept in the heap, the next buffer reuses them.
void KeepLargeBuffersInTheHeap()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    KeepLargeBuffersInTheHeap();
    CLI::App app{"Split MPEG-2 program streams and MPEG-1 system streams into their elementary streams.",
                 "mpegsplit"};
    app.require_subcommand(0, 1);
    bool bVersion = false;
    app.add_flag("--version", bVersion, "Print the version and how this build was made");
    app.footer("Run 'mpegsplit COMMAND --help' or 'mpegsplit help COMMAND' for the options of a command.");

    ProbeOptions probe;
    CLI::App* probeCmd = app.add_subcommand("probe", "List the output pins of a stream and the media types they offer");
    probeCmd->add_option("FILE", probe.files, "Input streams, one or more")->required();
    probeCmd->add_flag("--json", probe.bJson, "Print one JSON object per file, each on its own line (JSON Lines)");

    DemuxOptions demux;
    CLI::App* demuxCmd = app.add_subcommand("demux", "Write every elementary stream of a file into a folder");
    demuxCmd->add_option("FILE", demux.files,
                         "Input stream; a DVD (VIDEO_TS folder, its parent or an .iso); or several files read as one")
        ->required();
    demuxCmd->add_flag("--join", demux.bJoin, "Read the files given as one stream, in order (VTS_01_1.VOB VTS_01_2.VOB ...)");
    demuxCmd->add_option("--title", demux.title, "DVD title to demultiplex (default: the longest)")
        ->check(CLI::Range(1, 99));
    demuxCmd->add_option("--chapters", demux.chapters, "DVD chapters A or A-B of the title (default: all)");
    demuxCmd->add_option("--angle", demux.angle, "DVD angle of the title (default: 1)")->check(CLI::Range(1, 9));
    CLI::Option* outOpt = demuxCmd->add_option("-o,--output", demux.outputFolder,
                                               "Output folder (default: the input's base name plus .streams); - writes the one kept stream to standard output");
    demuxCmd->add_flag("--pes", demux.bPes, "Write whole PES packets where a pin offers them");
    demuxCmd->add_option("--seek", demux.seekSeconds, "Start SECONDS into the stream (through the video pin)")
        ->check(Seconds(true));
    CLI::Option* toOpt = demuxCmd->add_option("--to", demux.toSeconds,
                                              "End each stream at its last sample before SECONDS into the stream")
                             ->check(Seconds(false));
    demuxCmd->add_option("--duration", demux.durationSeconds, "End each stream SECONDS after the start of the run")
        ->check(Seconds(false))
        ->excludes(toOpt);
    CLI::Option* followOpt =
        demuxCmd->add_flag("--follow", demux.bFollow,
                           "Keep reading a file that is still being written; Ctrl-C or SIGTERM ends the run and keeps "
                           "what was written");
    demuxCmd->add_option("--idle", demux.idleSeconds, "With --follow: end once the file has not grown for SECONDS")
        ->check(Seconds(false))
        ->needs(followOpt)
        ->capture_default_str();
    CLI::Option* nullOpt = demuxCmd->add_flag("--null", demux.bNull, "Discard the samples, write nothing");
    // One value per --pins (a comma list; the option may be repeated), so that it
    // never takes the FILE after it.
    demuxCmd
        ->add_option("--pins", demux.pins,
                     "Only these pins, by name, index, stream id or kind: video, audio, subtitle or data (comma "
                     "list: Video,3,0xA0,subtitle)")
        ->delimiter(',')
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    CLI::Option* indexOpt =
        demuxCmd->add_flag("--index", demux.bIndex, "Write a CSV of the samples beside each stream file");
    demuxCmd->add_flag("-q,--quiet", demux.bQuiet, "No progress and no summary");
    CLI::Option* forceOpt = demuxCmd->add_flag("-f,--force", demux.bForce, "Replace an existing output folder");
    demuxCmd->add_flag("--queued", demux.bQueued,
                       "Deliver through the splitter's queue threads instead of on its reader thread");
    demuxCmd->add_flag("--raw", demux.bRaw,
                       "Write LPCM and subpictures only as the pins deliver them (.lpcm, .sup), without WAV and VobSub");
    demuxCmd->add_option("--palette", demux.palette,
                         "The VobSub index's 16 colours as rrggbb,rrggbb,... (default: a built-in palette)");
    demuxCmd->add_option("--spool-memory", demux.spoolMemory,
                         "Standard input from a pipe, a FIFO or a device: hold at most BYTES of it in memory, the "
                         "rest in a temporary file")
        ->check(CLI::Range(std::size_t{1} << 20, std::size_t{1} << 40))
        ->capture_default_str();
    nullOpt->excludes(outOpt)->excludes(indexOpt)->excludes(forceOpt);
    demuxCmd->footer("Ctrl-C, SIGTERM or SIGHUP ends a run with status 128 plus the signal's number and removes the "
                     "partial output. With --follow, Ctrl-C or SIGTERM while the streams are being written ends the "
                     "run as a normal end instead: the folder keeps what was written and its manifest says "
                     "\"end\": \"interrupted\". The same holds for a pipe, a FIFO or a device read as FILE (- is standard "
                     "input): it is read once, in order, to its writer's close. A second interrupt kills at once.");

    CLI::App* registerCmd =
        app.add_subcommand("register", "Register the splitter module (its class and its filter record)");
    CLI::App* unregisterCmd = app.add_subcommand("unregister", "Remove the splitter module's registration");

    FiltersOptions filters;
    CLI::App* filtersCmd = app.add_subcommand("filters", "List the filter mapper's records");
    filtersCmd->add_flag("--json", filters.bJson, "Print one JSON object");

    SettingsOptions settings;
    CLI::App* settingsCmd = app.add_subcommand("settings", "Show or set the splitter's registry settings");
    settingsCmd->add_option("NAME", settings.name, "The setting to show or set (any case); all are shown without one")
        ->transform(CLI::IsMember(SettingNames(), CLI::ignore_case));
    CLI::Option* valueOpt =
        settingsCmd->add_option("VALUE", settings.value, "New value, decimal or 0x hexadecimal (32 bits)");
    settingsCmd->add_flag("--unset", settings.bUnset, "Delete the value (the built-in default applies)")
        ->excludes(valueOpt);

    // "help [COMMAND]" is "[COMMAND] --help", so that both print the very same
    // text; a word that is no command is left to the help command's check.
    std::string helpCommand;
    CLI::App* helpCmd = app.add_subcommand("help", "Print this help, or with a COMMAND the same as 'COMMAND --help'");
    std::vector<std::string> commandNames;
    for (const CLI::App* sub : app.get_subcommands({}))
        commandNames.push_back(sub->get_name());
    helpCmd->add_option("COMMAND", helpCommand, "The command whose options to print")
        ->check(CLI::IsMember(commandNames));
    std::vector<char*> args(argv, argv + argc);
    char helpFlag[] = "--help";
    if (argc >= 2 && argc <= 3 && std::string(argv[1]) == "help" &&
        (argc == 2 || std::find(commandNames.begin(), commandNames.end(), argv[2]) != commandNames.end())) {
        args.erase(args.begin() + 1);
        args.push_back(helpFlag);
    }

    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        const std::string command = SelectedCommand(app);
        std::string reason = e.what();
        if (reason.empty())
            reason = "no command given";
        reason += command.empty() ? " (see mpegsplit --help)" : " (see mpegsplit " + command + " --help)";
        return ReportUsage(reason);
    }

    const auto runCommand = [&]() -> int {
        if (bVersion) {
            std::printf("%s\n", VersionLine().c_str());
            return kExitSuccess;
        }
        if (probeCmd->parsed())
            return RunProbe(probe);
        if (demuxCmd->parsed()) {
            demux.file = demux.files.front();
            // An empty name is no folder; it never stands for the default.
            if (outOpt->count() > 0 && demux.outputFolder.empty())
                return ReportUsage("-o: the output folder name is empty (leave -o out for the default, or give - "
                                   "for standard output)");
            return RunDemux(demux);
        }
        if (registerCmd->parsed())
            return RunRegister(TRUE);
        if (unregisterCmd->parsed())
            return RunRegister(FALSE);
        if (filtersCmd->parsed())
            return RunFilters(filters);
        if (settingsCmd->parsed()) {
            if (settings.bUnset && settings.name.empty())
                return ReportUsage("settings --unset needs a NAME (see mpegsplit settings --help)");
            return RunSettings(settings);
        }
        return ReportUsage("no command given (see mpegsplit --help)");
    };
    // Memory that runs out outside the splitter's own calls ends the command
    // here, with one line, once the stack has unwound (and a partial output
    // folder has been removed on the way).
    try {
        return runCommand();
    } catch (const std::bad_alloc&) {
        ReportError(std::string(), "out of memory", E_OUTOFMEMORY);
        return kExitFailure;
    }
}
