// The delay of a live input: a writer feeds a stream into a pipe at a steady
// rate (default 9 Mbit/s, the most a DVD's program stream carries, in 16 KiB
// writes) and the splitter reads it through the command's spooled source; for
// every sample whose last byte was written after the connection (the probe
// apart), the time from the write that completed that byte to the sample's
// delivery. Prints the count, the median, the 95th percentile and the maximum,
// then the same per pin with the longest wait for a new sample (the longest
// gap between two deliveries on the pin, from the connection on): what a
// renderer fed by that pin would wait.
//
//   bench_live FILE [BITS_PER_SECOND [WRITE_BYTES]] [--every MS] [--queued]
//
// --every MS writes one WRITE_BYTES block every MS milliseconds instead (a
// source that gives one block every 100 ms: --every 100); --queued delivers
// each pin from its own output thread (the designed path, demux --queued)
// rather than from the reader thread.
//
// The module is found as the command finds it (MPEGSPLIT_FILTER_MODULE, else
// beside the program or in the build folder above it).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mpegsplit/FilterSource.h"
#include "tools/CSpooledSource.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char> ReadAll(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv)
{
    std::vector<const char*> args;
    double dEveryMs = 0;
    bool bQueued = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--every" && i + 1 < argc)
            dEveryMs = std::atof(argv[++i]);
        else if (arg == "--queued")
            bQueued = true;
        else
            args.push_back(argv[i]);
    }
    if (args.empty()) {
        std::fprintf(stderr, "usage: bench_live FILE [BITS_PER_SECOND [WRITE_BYTES]] [--every MS] [--queued]\n");
        return 2;
    }
    const std::vector<char> stream = ReadAll(args[0]);
    const std::size_t cbWrite = args.size() > 2 ? static_cast<std::size_t>(std::atol(args[2])) : 16384;
    // A block every dEveryMs is a rate of its own.
    const double dBits =
        dEveryMs > 0 ? static_cast<double>(cbWrite) * 8.0 * 1000.0 / dEveryMs : args.size() > 1 ? std::atof(args[1]) : 9e6;
    if (stream.empty() || dBits <= 0 || cbWrite == 0) {
        std::fprintf(stderr, "bench_live: nothing to write\n");
        return 2;
    }
    if (!std::getenv("MPEGSPLIT_FILTER_MODULE")) {
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        for (const auto& candidate : {self / "mpegsplit_filter.so", self.parent_path() / "mpegsplit_filter.so"})
            if (std::filesystem::exists(candidate)) {
                setenv("MPEGSPLIT_FILTER_MODULE", candidate.c_str(), 1);
                break;
            }
    }
    signal(SIGPIPE, SIG_IGN);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 1;
    const std::size_t cWrites = (stream.size() + cbWrite - 1) / cbWrite;
    std::vector<std::atomic<Clock::rep>> written(cWrites);
    const Clock::time_point start = Clock::now();
    std::thread writer([&] {
        const auto period = std::chrono::duration<double>(static_cast<double>(cbWrite) * 8.0 / dBits);
        for (std::size_t i = 0; i < cWrites; ++i) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * i));
            const std::size_t at = i * cbWrite;
            const std::size_t cb = std::min(cbWrite, stream.size() - at);
            for (std::size_t done = 0; done < cb;) {
                const ssize_t n = ::write(fds[1], stream.data() + at + done, cb - done);
                if (n <= 0) {
                    ::close(fds[1]);
                    return;
                }
                done += static_cast<std::size_t>(n);
            }
            written[i].store(Clock::now().time_since_epoch().count(), std::memory_order_release);
        }
        ::close(fds[1]);
    });

    HRESULT hr = S_OK;
    CSpooledSource* pSource = new CSpooledSource(&hr);
    LONGLONG llArrived = 0;
    hr = pSource->Open("live", fds[0], true, SpoolLimits{}, 65536, 150 << 20, std::chrono::milliseconds(1000), nullptr,
                       &llArrived);
    if (FAILED(hr)) {
        std::fprintf(stderr, "bench_live: cannot open the spool (0x%08X)\n", static_cast<unsigned>(hr));
        writer.join();
        return 1;
    }
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    // By pin: the samples after the connection, the longest write-to-delivery
    // time, the longest gap between deliveries and the last delivery. The
    // queued path calls from one thread per pin, hence the lock.
    struct PinWaits {
        std::string name;
        std::size_t cSamples = 0;
        double dMaxLatency = 0;
        double dMaxGap = 0;
        Clock::time_point last;
    };
    std::vector<PinWaits> pins;
    std::mutex mutexPins;
    Clock::time_point connected;
    try {
        mpegsplit::OpenOptions open;
        open.stall_timeout = std::chrono::milliseconds(0);
        open.stream_threads = bQueued;
        mpegsplit::Demuxer demuxer = mpegsplit::open_filter_source(pSource, "live", open);
        connected = Clock::now();
        for (const mpegsplit::Stream& s : demuxer.streams())
            pins.push_back({s.name, 0, 0, 0, connected});
        pSource->StartReleasing();
        demuxer.deliver(
            [&](const mpegsplit::Sample& sample) {
                const Clock::time_point now = Clock::now();
                std::lock_guard<std::mutex> lock(mutexPins);
                if (sample.stream >= 0 && static_cast<std::size_t>(sample.stream) < pins.size()) {
                    PinWaits& pin = pins[static_cast<std::size_t>(sample.stream)];
                    ++pin.cSamples;
                    pin.dMaxGap = std::max(pin.dMaxGap, Ms(now - pin.last));
                    pin.last = now;
                }
                const auto* p = reinterpret_cast<const BYTE*>(sample.bytes.data());
                const LONG cb = static_cast<LONG>(sample.bytes.size());
                const LONGLONG llAt = pSource->FileOffsetOf(p, cb);
                if (llAt < 0 || cb <= 0)
                    return true;
                const std::size_t i = static_cast<std::size_t>((llAt + cb - 1) / static_cast<LONGLONG>(cbWrite));
                const Clock::rep wrote = i < cWrites ? written[i].load(std::memory_order_acquire) : 0;
                const Clock::time_point tWrote{Clock::duration(wrote)};
                if (wrote != 0 && tWrote > connected) {
                    latencies.push_back(Ms(now - tWrote));
                    if (static_cast<std::size_t>(sample.stream) < pins.size()) {
                        double& dMax = pins[static_cast<std::size_t>(sample.stream)].dMaxLatency;
                        dMax = std::max(dMax, latencies.back());
                    }
                }
                return true;
            },
            [] { return true; });
    } catch (const mpegsplit::Error& e) {
        std::fprintf(stderr, "bench_live: %s\n", e.what());
        writer.join();
        pSource->Release();
        return 1;
    }
    writer.join();
    pSource->Release();
    if (latencies.empty()) {
        std::fprintf(stderr, "bench_live: no sample came after the probe\n");
        return 1;
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
    std::printf(
        "live pipe at %.1f Mbit/s in %zu-byte writes: probe %.0f ms (%lld bytes); %zu samples after it: "
        "write to delivery median %.2f ms, p95 %.2f ms, max %.2f ms (%s)\n",
        dBits / 1e6, cbWrite, Ms(connected - start), static_cast<long long>(llArrived), latencies.size(), at(0.5),
        at(0.95), latencies.back(), bQueued ? "queued: a thread per pin" : "direct: the reader thread");
    for (std::size_t i = 0; i < pins.size(); ++i)
        std::printf("  pin %2zu %-10s %6zu samples: longest wait for a new sample %7.1f ms, write to delivery max "
                    "%7.1f ms\n",
                    i + 1, pins[i].name.c_str(), pins[i].cSamples, pins[i].dMaxGap, pins[i].dMaxLatency);
    return 0;
}
