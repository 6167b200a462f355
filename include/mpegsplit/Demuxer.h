// mpegsplit: the splitter as a C++ library. Open an MPEG-2 program stream or an
// MPEG-1 system stream, see its streams, choose some, and take their samples as
// they arrive, either by pulling them (next) or through a callback (run).
//
//     mpegsplit::Demuxer d = mpegsplit::Demuxer::open("film.vob");
//     while (auto s = d.next())
//         use(d.streams()[s->stream], s->bytes, s->time);
//
// Nothing here needs a COM or Win32 header; this file includes only the
// standard library. Failures are mpegsplit::Error exceptions, or Result values
// from the try_ forms, carrying the splitter's HRESULT, its name and a message.
//
// Threads: a Demuxer is used from one thread at a time; a call from another
// thread while one is in progress is refused (VFW_E_WRONG_STATE), apart from
// stop() and bytes_read(), which any thread may call. Samples are produced by
// the splitter's own threads and handed over in arrival order; the bytes of a
// sample stay valid until the next call to next(), release(), seek(), stop()
// or the Demuxer's end. deliver() instead calls its function on the splitter's
// own thread, straight from the splitter's buffers, while the caller waits.
//
// Calls from the Demuxer's own functions:
// - run()'s function and deliver()'s on_tick run on the caller's thread. There
//   seek() and stop() take effect at once; next() and run() are refused
//   (VFW_E_WRONG_STATE), as are select() once running and a second deliver().
// - deliver()'s on_sample runs on a splitter thread, which a seek or a stop
//   made there would wait for. There stop() and seek() are taken when the
//   function returns and carried out on the caller's thread: after stop(),
//   on_sample is not called again; after seek(), the samples of the old
//   position are dropped and the next call brings the first of the new one. A
//   seek that cannot be made is refused at once, as seek() refuses it.
//   next(), try_next(), run(), deliver(), select() and select_all() are
//   refused (VFW_E_WRONG_STATE); release() does nothing.
// - Ending the Demuxer (its destructor, or a move over it) from any of them is
//   safe: the run stops there as by stop(), the call in progress (run() or
//   deliver()) returns normally (or rethrows what on_sample threw), and the
//   Demuxer's splitter, threads and buffers go when that call returns.
//
// A moved-from Demuxer holds nothing: every call on it throws Error
// (VFW_E_WRONG_STATE), apart from release() and stop(), which do nothing; it
// may be assigned to and destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mpegsplit {

namespace detail {
struct DemuxerFactory;
}

// 100-nanosecond units, the splitter's stream time.
using Duration = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;

// A failure: the HRESULT, its symbolic name ("VFW_E_TYPE_NOT_ACCEPTED", or the
// code in hexadecimal when it has none) and one line for the user.
class Error : public std::runtime_error {
public:
    Error(std::int32_t hr, std::string message);
    std::int32_t hr() const noexcept { return m_hr; }
    const std::string& name() const noexcept { return m_name; }
    // The message alone, without the code.
    const std::string& message() const noexcept { return m_message; }

private:
    std::int32_t m_hr;
    std::string m_name;
    std::string m_message;
};

// A value or the Error that stopped it, for callers who do not use exceptions.
template <typename T>
class Result {
public:
    Result(T value) : m_v(std::move(value)) {}
    Result(Error error) : m_v(std::move(error)) {}
    bool has_value() const noexcept { return m_v.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    // The value; throws the Error when there is none.
    T& value() &
    {
        if (!has_value())
            throw std::get<1>(m_v);
        return std::get<0>(m_v);
    }
    T&& value() && { return std::move(value()); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, Error> m_v;
};

// One media type a stream offers, named as the platform names it without the
// MEDIATYPE_/MEDIASUBTYPE_/FORMAT_ prefix ("Video", "MPEG2_VIDEO",
// "MPEG2Video"), with its format block as bytes.
struct MediaType {
    std::string major;
    std::string subtype;
    std::string format;
    std::vector<std::uint8_t> format_block;
};

enum class Delivery {
    Payload,     // elementary-stream bytes only (the default)
    WholePacket  // whole PES packets, headers included, where the stream offers them
};

// What a stream carries.
enum class StreamKind { Video, Audio, Subtitle, Data };

// The codecs the splitter delivers; Stream::codec names them as FFprobe does.
enum class Codec {
    Unknown,       // "unknown" and any name without a value here
    Mpeg1Video,    // "mpeg1video"
    Mpeg2Video,    // "mpeg2video"
    Mpeg4,         // "mpeg4"
    H264,          // "h264"
    Hevc,          // "hevc"
    Mp1,           // "mp1"
    Mp2,           // "mp2"
    Mp3,           // "mp3"
    Aac,           // "aac"
    Ac3,           // "ac3"
    Dts,           // "dts"
    PcmDvd,        // "pcm_dvd"
    DvdSubtitle,   // "dvd_subtitle"
    DvdNavPacket,  // "dvd_nav_packet"
};

// What the survey of the source's start read from a stream's own headers, as
// `mpegsplit probe` reports it (its "stream" object in probe --json): 0 or
// empty where the headers say nothing.
struct SurveyedFacts {
    // As FFprobe names it; "unknown" when the first payload names no codec.
    std::string codec;
    StreamKind kind = StreamKind::Data;
    std::string profile;           // "Main", "High", "LC"
    int level = -1;                // as FFprobe numbers it (8, 30); -1 unknown
    std::string level_name;        // "Main", "3.0"
    int width = 0;
    int height = 0;
    int frame_rate_num = 0;        // 30000/1001
    int frame_rate_den = 0;
    int sample_rate = 0;           // Hz
    int channels = 0;
    std::string channel_layout;    // "mono", "stereo", "5.1(side)"
    int bits_per_sample = 0;
    std::int64_t bit_rate = 0;     // bits per second; 0 unknown or variable
    std::string summary;           // "ac3, 48000 Hz, stereo, 192 kbit/s"
    bool has_pts = false;          // a packet of it in the surveyed bytes had a PTS
    std::uint64_t packets = 0;     // its packets in the surveyed bytes
};

// Indexes: the library counts streams from 0 (Stream::index, Sample::stream);
// the mpegsplit command numbers the same pins from 1 (`--pins 1` is index 0,
// the file "1-Video.m2v" holds stream 0).
struct Stream {
    int index = 0;      // 0-based, the order the splitter lists its pins in
    std::string name;   // the pin's name: "Video", "Audio", "AC3", "Private_2"
    // The PES stream id (0xE0, 0xC0, 0xBD, ...) and the private stream 1
    // sub-stream id (0x80 ...), from the survey of the file's start at open;
    // unset when the survey could not tell which stream the pin carries.
    std::optional<std::uint8_t> stream_id;
    std::optional<std::uint8_t> sub_stream_id;
    StreamKind kind = StreamKind::Data;
    Codec codec_id = Codec::Unknown;
    // As FFprobe and `mpegsplit probe --json` name it: "mpeg2video", "h264",
    // "mp2", "ac3", "pcm_dvd", "dts", "aac", "dvd_subtitle", "dvd_nav_packet".
    std::string codec;
    // The facts the stream's own headers state, read as `mpegsplit probe` reads
    // them (0 when they say nothing); from the offered media type only when the
    // survey could not tell which stream the pin carries.
    int width = 0;
    int height = 0;
    double frame_rate = 0.0;       // frames per second
    int sample_rate = 0;           // Hz
    int channels = 0;
    std::int64_t bit_rate = 0;     // bits per second
    // ISO 639 code where the source states it: for a DVD title opened with
    // open_dvd, the language the title set's IFO gives the stream; empty
    // otherwise (a program stream itself carries none).
    std::string language;
    std::vector<MediaType> media_types;  // in the order offered, the preferred first
    bool offers_whole_packets = false;   // Delivery::WholePacket is possible
    std::string summary;           // "mpeg2video Main@Main, 720x480, 30000/1001 fps"
    // The surveyed stream the pin carries, as its headers describe it; unset
    // when the survey could not tell which one (stream_id is then unset at open).
    std::optional<SurveyedFacts> surveyed;
};

// A stream of the file that no pin delivers, as the survey of the file's
// start found it.
struct UndeliveredStream {
    std::uint8_t stream_id = 0;
    std::optional<std::uint8_t> sub_stream_id;
    std::string codec;             // as FFprobe names it: "dts", "mpeg4", "unknown"
    std::uint64_t packets = 0;     // in the surveyed start of the file
    SurveyedFacts facts;           // what its headers say (codec and packets as above)
    // Why no pin carries it: "the splitter does not deliver mpeg4 streams";
    // for a codec it delivers, that its probe did not set the stream up (a
    // stream that starts after the probe's first ProbeScanBytes bytes, or one
    // the ExtendedStreams setting turns off); or that its first payload names
    // no codec the splitter delivers.
    std::string reason;
};

struct Sample {
    int stream = 0;                      // Stream::index (0-based)
    std::span<const std::byte> bytes;    // valid until the next call (see above)
    // The splitter's time: 100 ns units from the first timestamped packet it
    // routed after the start or the latest seek, which is time 0 (see
    // segment_start() for where that lies in the stream). Set when the packet
    // had a PTS (has_time).
    std::optional<Duration> time;
    bool has_time = false;
    // The packet's own PTS, 90 kHz ticks of the stream's clock, 33 bits as in
    // the file; unset without a time, or when the stream could not be placed
    // (the survey did not tell which stream the pin carries), and without
    // OpenOptions::sample_pts.
    std::optional<std::int64_t> pts;
    // Never set: the splitter states no end for a sample (a PES packet says
    // nothing of its length in time). Kept for source compatibility.
    std::optional<Duration> stop_time;
    // A decoder can start here: for video the payload holds an MPEG-1/2
    // sequence header, GOP header or I-picture, an H.264 IDR picture or
    // recovery point SEI, an HEVC IRAP picture; every audio frame is one;
    // false for subtitle and data samples and other video. Always false with
    // OpenOptions::key_frames off.
    bool key_frame = false;
    // Deprecated: the splitter's sync-point flag, which means only "the
    // packet had a PTS" (has_time), not a key frame; use key_frame.
    bool sync_point = false;
    bool discontinuity = false;          // the first sample after a start or a seek
    bool preroll = false;                // before the start a seek asked for
};

// An event of the run: from the splitter (its own codes among them,
// "EC_MPEGSPLIT_READ_FAILED") or from the graph ("EC_COMPLETE" once every
// chosen stream has ended).
struct Event {
    std::int32_t code = 0;
    std::string name;          // "EC_COMPLETE"; empty for a code without a name
    std::int64_t param1 = 0;   // EC_ERRORABORT: the HRESULT that stopped the run
    std::int64_t param2 = 0;
};

// A chapter of a DVD title, in the title's playing time (the program chain's
// cell times summed from the title's start).
struct Chapter {
    int number = 0;      // 1-based, as the disc numbers it
    Duration start{0};
    Duration end{0};
};

// The DVD title a Demuxer of open_dvd reads, as its IFO files describe it.
struct Title {
    int number = 0;      // 1-based, as the disc numbers it
    int title_set = 0;   // the VTS_nn_ files it lies in
    Duration duration{0};  // the program chain's playback time
    int angles = 1;      // angles the title offers; angle 1 is read
    std::vector<Chapter> chapters;
};

struct OpenOptions {
    // The splitter module (mpegsplit_filter.so) to load. Empty: looked for at
    // run time in $MPEGSPLIT_FILTER_MODULE, beside the program, in
    // ../lib/mpegsplit relative to it, and where this library's installation put
    // it; only when none is found, the module its class is registered to.
    std::filesystem::path filter_module;
    // How many samples may wait for next() before the splitter is held back.
    std::size_t queue_limit = 256;
    // A run that delivers nothing and ends nothing for this long fails with
    // VFW_E_TIMEOUT (zero: wait for ever).
    std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
    // For deliver(): false, the splitter calls from its reader thread, one
    // thread for every stream (the fastest); true, each stream from its own
    // output thread, so a slow stream does not hold back the others (the calls
    // are still made one at a time).
    bool stream_threads = false;
    // For an input read once (a pipe, a FIFO, a device, a read function): the
    // bytes its spool holds in memory at most; beyond them it keeps what has
    // arrived in an unlinked temporary file.
    std::size_t spool_memory = std::size_t{64} << 20;
    // A source in which the splitter finds no stream to deliver (its streams
    // are all of codecs it does not handle) opens with no streams, so that
    // undelivered_streams() can name what it holds, instead of being refused
    // (VFW_E_TYPE_NOT_ACCEPTED).
    bool keep_without_streams = false;
    // Sample::pts: true, each stream's own PTS of its samples, which the
    // Demuxer finds by reading the source's packets ahead of the run, at its
    // start and after each seek (through the source: a caller's own source
    // sees these reads); false, pts stays unset and only the run reads the
    // source (for a caller that times the samples itself).
    bool sample_pts = true;
    // Sample::key_frame: true, every video sample's payload is searched for
    // the start of a key frame; false, Sample::key_frame stays false and the
    // search is saved (about a fifth of a plain run's time on MPEG-2 video),
    // for a caller that does not look at it. seek() lands on a key frame either
    // way: the samples after a seek are still searched until one is found.
    bool key_frames = true;
};

class Demuxer {
public:
    // Opens the file and probes it. Throws Error: the file cannot be opened or
    // read, is no MPEG program or system stream, or has no stream to deliver.
    static Demuxer open(const std::filesystem::path& file, const OpenOptions& options = OpenOptions());
    static Result<Demuxer> try_open(const std::filesystem::path& file,
                                    const OpenOptions& options = OpenOptions()) noexcept;
    // A path naming a FIFO, a character device (a capture card) or a pipe
    // (/dev/stdin) is read once, in order, as open(int) reads it; opening a
    // FIFO waits for its writer.

    // Reads an open descriptor; the caller keeps fd (the Demuxer reads a
    // duplicate of it). A regular file is read at positions, from its start.
    // Anything else (a pipe, a FIFO, a socket, a character device) is read
    // once, in order, through a spool: a reader thread of the Demuxer's own
    // keeps what arrives (in memory up to a bound, beyond it in an unlinked
    // temporary file) and lets go of what every stream has consumed, and the
    // splitter reads it as a source still growing, to the end its writer
    // makes. open waits for the input's start (the packs the probe needs, up
    // to a second more of a live input). Such an input cannot seek (seek()
    // is refused, E_INVALIDARG); its duration() is the splitter's estimate
    // until its end has arrived.
    static Demuxer open(int fd, const OpenOptions& options = OpenOptions());
    static Result<Demuxer> try_open(int fd, const OpenOptions& options = OpenOptions()) noexcept;

    // Reads through a function of the caller's, read once, in order, as
    // open(int) reads a pipe: the function fills a prefix of the span it is
    // given and returns how many bytes it wrote, 0 at the end of the input
    // (it may block until bytes are there). It is called on a thread of the
    // Demuxer's own, one call at a time, from open until it returns 0 or the
    // Demuxer ends; the Demuxer's end waits for a call in progress. If it
    // throws, the input ends there and the run fails (next() throws Error,
    // E_FAIL, with what it threw).
    using ReadFunction = std::function<std::size_t(std::span<std::byte>)>;
    static Demuxer open(ReadFunction read, const OpenOptions& options = OpenOptions());
    static Result<Demuxer> try_open(ReadFunction read, const OpenOptions& options = OpenOptions()) noexcept;

    // Opens a title of a DVD-Video disc: a VIDEO_TS folder, the folder holding
    // one, or a disc image (.iso, .img). title 0 is the longest title. The
    // title's IFO gives its cells, read in program-chain order across the title
    // set's VOB files (at angle 1) as one stream, its chapters (title()) and its
    // streams' languages (Stream::language). The sectors are read as they are
    // on the disc, never decrypted: a title whose packs are scrambled (CSS) is
    // refused (HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)). Throws Error: no DVD
    // structure there or no DVD support in this build (E_FAIL), no such title
    // (E_INVALIDARG), and as open() does.
    static Demuxer open_dvd(const std::filesystem::path& disc, int title = 0,
                            const OpenOptions& options = OpenOptions());
    static Result<Demuxer> try_open_dvd(const std::filesystem::path& disc, int title = 0,
                                        const OpenOptions& options = OpenOptions()) noexcept;
    // Every title of the disc, as title() describes the one opened, in the
    // disc's order: to choose one before opening it. Throws Error as open_dvd.
    static std::vector<Title> dvd_titles(const std::filesystem::path& disc);

    Demuxer(Demuxer&&) noexcept;
    Demuxer& operator=(Demuxer&&) noexcept;
    ~Demuxer();

    const std::vector<Stream>& streams() const;
    // Where the splitter module came from.
    const std::filesystem::path& filter_module() const;
    // Empty, or one line for the user when the splitter's class is registered to
    // another module file than filter_module(), which was preferred to it.
    const std::string& module_note() const;
    // Bytes of the file, at open.
    std::uint64_t file_size() const;
    // "MPEG2_PROGRAM" or "MPEG1System".
    const std::string& container() const;
    // The playing time as `mpegsplit probe` gives it: the span of the streams'
    // PTSs (the runs of a clock that restarts summed); the splitter's estimate
    // from the byte rate for a file still growing or without PTSs; unset when
    // neither is known.
    std::optional<Duration> duration() const;
    // The earliest PTS at the file's start, as probe's start_time; unset when
    // the file has none. Times given to seek() and segment_start() count from
    // here (playing time), as `mpegsplit demux --seek` does.
    std::optional<Duration> start_time() const;
    // Where the current segment begins, in playing time: 0 before any seek;
    // after seek(T), the time of the entry point the reader moved to (at or
    // before T). Sample::time restarts near 0 there: the splitter times each
    // sample from the first timestamped packet it routes after the seek.
    // Unset when the seek went by the byte rate alone (no video, or no entry
    // point found).
    std::optional<Duration> segment_start() const;
    // The splitter's own playing time as its seeking reports it (from the
    // source's byte rate: probe's splitter_duration); unset when it states none.
    std::optional<Duration> splitter_duration() const;
    // The splitter's verdict on the source when it probed it at open, as its
    // connection returned it (an HRESULT, as Error::hr() gives codes): 0
    // (S_OK), or another success code of the splitter's, such as 1 (S_FALSE)
    // for a probe that let a source stand in which it set up no stream.
    std::int32_t probe_result() const;
    // The source's average byte rate in bytes per second, measured from the
    // file's timestamps; 0 when unknown.
    double byte_rate() const;
    // Source bytes read for the run so far (the reads at open apart), for
    // progress; safe to call from any thread, deliver()'s function included.
    // Counted for a file given to open(); 0 for a caller's own source.
    std::uint64_t bytes_read() const;
    // The DVD title read, for a Demuxer of open_dvd; unset otherwise.
    const std::optional<Title>& title() const;
    // The streams of the file that no pin delivers, in order of appearance.
    const std::vector<UndeliveredStream>& undelivered_streams() const;
    // The bytes at the source's start that the survey read (for the streams'
    // facts and the undelivered streams); 0 when it could not be made.
    std::uint64_t surveyed_bytes() const;
    // The events received since open, in order; callable during deliver()'s
    // on_tick and after the run.
    std::vector<Event> events() const;

    // Before the first sample: which streams to deliver and how. Every stream,
    // as payload, when nothing is chosen. Throws for an unknown index, a value
    // outside Delivery (E_INVALIDARG), for WholePacket on a stream that does not
    // offer it, or once running.
    void select(int stream, Delivery delivery = Delivery::Payload);
    void select_all(Delivery delivery = Delivery::Payload);

    // Starts (on the first call) and returns the next sample, or nothing once
    // every chosen stream has ended (or after stop()). Throws Error when the
    // run fails (read error, parse error, stall).
    std::optional<Sample> next();
    Result<std::optional<Sample>> try_next() noexcept;
    // Gives the current sample's bytes back before the next call.
    void release() noexcept;

    // Calls f for every sample, on this thread, until the end or until f
    // returns false (or ends the Demuxer). Throws as next() does, and rethrows
    // what f threw.
    void run(const std::function<bool(const Sample&)>& f);

    // Calls on_sample for every sample on the splitter's own thread as it
    // arrives (no queue, no copy; the bytes are valid during the call only),
    // while this thread waits for the end, calling on_tick about every 100 ms.
    // Ends early when either returns false. Throws as next() does, and
    // rethrows what on_sample threw. Not mixed with next() in one run.
    void deliver(const std::function<bool(const Sample&)>& on_sample,
                 const std::function<bool()>& on_tick = {});

    // Moves the start to a playing time (from start_time()), before or during
    // the run; samples already waiting are dropped and the next sample comes
    // from the new position. With a video stream the reader moves to the pack
    // holding the last entry point at or before the time (a sequence header, an
    // H.264 IDR or recovery point, an HEVC IRAP picture with its parameter
    // sets), where `mpegsplit demux --seek` starts: the video's samples before
    // the entry in that pack are passed over, and its first sample starts at the
    // entry (cut to it, unless delivered as whole packets), a key frame.
    // Without video the reader moves by the byte rate through the one chosen
    // stream; with several chosen streams and no video the seek is refused
    // (E_INVALIDARG), as the splitter would not move. A time at or beyond
    // duration() is refused (E_INVALIDARG), unless the source is still growing
    // (its end is not known yet); without a duration the run starts from the
    // beginning.
    void seek(Duration time);
    // Moves the start to a byte offset of the source, for a caller that found
    // its own entry point (from an index such as `mpegsplit demux --index`
    // writes, or its own search): the reader starts at the largest position
    // the splitter can be moved to (by the source's byte rate) that is not past
    // offset, and every stream's samples come from there as the splitter
    // delivers them (none is passed over). segment_start() is then unset.
    // Refused (E_INVALIDARG) as seek() refuses a time: an input read once, the
    // choice of streams; without a byte rate the run starts from the beginning.
    // Returns the byte the reader was moved to. Called on the Demuxer's own
    // thread (from run()'s function and on_tick too), not from deliver()'s
    // function (VFW_E_WRONG_STATE).
    std::uint64_t seek_to_offset(std::uint64_t offset);
    // Ends the run now: next() then returns nothing, deliver() returns and its
    // on_sample is not called again. Also done by ~Demuxer. From any thread:
    // from another thread, a next() or deliver() in progress ends at once; while
    // the caller's thread holds a sample from next() between calls, the sample
    // stays valid and the caller's next call ends the run.
    void stop() noexcept;

    class Impl;

private:
    friend struct detail::DemuxerFactory;
    explicit Demuxer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace mpegsplit
