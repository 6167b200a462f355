// Prints every stream of an MPEG file with its packet count and first time.
#include <cstdio>
#include <map>

#include <mpegsplit/Demuxer.h>

// Reads the file's samples once, tallying them by stream index, then prints one line per stream;
// exit code 2 means wrong usage, 1 a demuxer error.
int main(int argc, char** argv)
{
    if (argc != 2)
        return std::fprintf(stderr, "usage: stream_counts FILE\n"), 2;
    try {
        mpegsplit::Demuxer demuxer = mpegsplit::Demuxer::open(argv[1]);
        std::map<int, long> packets;
        std::map<int, double> first;
        while (auto sample = demuxer.next()) {
            ++packets[sample->stream];
            // Samples without a time are passed over, so the first timed one is kept.
            if (sample->time && !first.count(sample->stream))
                first[sample->stream] = std::chrono::duration<double>(*sample->time).count();
        }
        // A stream without samples shows 0 packets and -1.000 s.
        for (const mpegsplit::Stream& s : demuxer.streams())
            std::printf("%d %-9s %-16s %6ld packets, first time %.3f s\n", s.index, s.name.c_str(), s.codec.c_str(),
                        packets[s.index], first.count(s.index) ? first[s.index] : -1.0);
    } catch (const mpegsplit::Error& e) {
        return std::fprintf(stderr, "stream_counts: %s\n", e.what()), 1;
    }
}
