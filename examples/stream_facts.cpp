// Prints one JSON object per stream of an MPEG file (its index, codec, kind and
// the facts its headers state); given a time, seeks there and prints where the
// first video sample lies and whether a decoder can start at it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <mpegsplit/Demuxer.h>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
        return std::fprintf(stderr, "usage: stream_facts FILE [SECONDS]\n"), 2;
    try {
        mpegsplit::Demuxer demuxer = mpegsplit::Demuxer::open(argv[1]);
        const char* kinds[] = {"video", "audio", "subtitle", "data"};
        for (const mpegsplit::Stream& s : demuxer.streams()) {
            std::string line = "{\"index\":" + std::to_string(s.index) + ",\"codec\":\"" + s.codec +
                               "\",\"kind\":\"" + kinds[static_cast<int>(s.kind)] + "\"";
            for (auto [key, value] : {std::pair{"sample_rate", s.sample_rate}, {"channels", s.channels},
                                      {"width", s.width}, {"height", s.height}})
                if (value)
                    line += ",\"" + std::string(key) + "\":" + std::to_string(value);
            std::printf("%s}\n", line.c_str());
        }
        if (argc == 3) {
            const double t = std::strtod(argv[2], nullptr);
            demuxer.seek(std::chrono::duration_cast<mpegsplit::Duration>(std::chrono::duration<double>(t)));
            while (auto sample = demuxer.next()) {
                if (demuxer.streams()[sample->stream].kind != mpegsplit::StreamKind::Video)
                    continue;
                const auto at = demuxer.segment_start();
                std::printf("{\"seek\":%g,\"first_video_time\":%s,\"key_frame\":%s}\n", t,
                            at ? std::to_string(std::chrono::duration<double>(*at).count()).c_str() : "null",
                            sample->key_frame ? "true" : "false");
                break;
            }
        }
    } catch (const mpegsplit::Error& e) {
        return std::fprintf(stderr, "stream_facts: %s\n", e.what()), 1;
    }
}
