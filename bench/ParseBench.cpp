// Throughput of program-stream demultiplexing: Parse over a large program stream
// in memory (samples repeated to about 64 MB), with sinks that only count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "parser/CProgramStreamParser.h"
#include "winapi/Guid.h"
#include "baseclasses/MediaType.h"
#include "tests/common/MemoryByteSource.h"

namespace {

using Bytes = std::vector<BYTE>;

class CountingSink final : public IStreamSink {
public:
    HRESULT Deliver(const BYTE* pData, LONG lLength, REFERENCE_TIME rtTime, BOOL) override
    {
        benchmark::DoNotOptimize(pData);
        benchmark::DoNotOptimize(rtTime);
        ++m_cDeliveries;
        m_cbDelivered += static_cast<std::size_t>(lLength);
        return S_OK;
    }
    void AddMediaType(const AM_MEDIA_TYPE*) override {}
    void GetConnectedType(AM_MEDIA_TYPE* pmt) override
    {
        *pmt = AM_MEDIA_TYPE{};
        if (m_bPes)
            pmt->majortype = MEDIATYPE_MPEG2_PES;
    }

    bool m_bPes = false;
    std::size_t m_cDeliveries = 0;
    std::size_t m_cbDelivered = 0;
};

class CountingCallback final : public ISplitterCallback {
public:
    HRESULT CreateOutputPin(LPCWSTR, IStreamSink** ppSink) override
    {
        m_sinks.push_back(std::make_unique<CountingSink>());
        *ppSink = m_sinks.back().get();
        return S_OK;
    }
    CBaseFilter* GetFilter() override { return nullptr; }

    std::vector<std::unique_ptr<CountingSink>> m_sinks;
};

Bytes ReadSample(const char* pszName)
{
    std::ifstream file(std::string(MPEGSPLIT_SAMPLES_DIR) + "/" + pszName, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The samples one after the other, repeated to about 64 MB.
Bytes RepeatedSamples(std::initializer_list<const char*> names)
{
    Bytes one;
    for (const char* pszName : names) {
        const Bytes sample = ReadSample(pszName);
        one.insert(one.end(), sample.begin(), sample.end());
    }
    Bytes all;
    if (one.empty())
        return all;
    all.reserve(64 << 20);
    while (all.size() + one.size() <= (64u << 20))
        all.insert(all.end(), one.begin(), one.end());
    return all;
}

// The three DVD-style samples of MPEG video, MPEG audio, AC-3 and private stream 2.
const Bytes& LargeProgramStream()
{
    static const Bytes s_stream = RepeatedSamples({"dvd_ac3_mp2.vob", "dvd_target.vob", "wrap.vob"});
    return s_stream;
}

// The samples of the further kinds: LPCM, DTS and subpictures in private stream 1,
// H.264 and AAC named by a program stream map.
const Bytes& LargeExtendedStream()
{
    static const Bytes s_stream = RepeatedSamples({"dvd_lpcm_dts.vob", "dvd_spu.vob", "h264_aac_psm.mpg"});
    return s_stream;
}

struct ProbedParser {
    CountingCallback callback;
    CProgramStreamParser parser{&callback};
};

std::unique_ptr<ProbedParser> MakeParser(benchmark::State& state, const Bytes& stream, bool bWholePackets)
{
    auto p = std::make_unique<ProbedParser>();
    CMemoryByteSource source(stream);
    if (stream.empty() || FAILED(p->parser.Probe(&source))) {
        state.SkipWithError("the sample streams could not be probed");
        return nullptr;
    }
    for (auto& sink : p->callback.m_sinks)
        sink->m_bPes = bWholePackets;
    p->parser.UpdateDeliveryModes();
    return p;
}

void Report(benchmark::State& state, const Bytes& stream, const ProbedParser& p)
{
    std::size_t cDeliveries = 0;
    for (const auto& sink : p.callback.m_sinks)
        cDeliveries += sink->m_cDeliveries;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    state.counters["pins"] = static_cast<double>(p.callback.m_sinks.size());
    // Deliveries per second over all iterations.
    state.counters["packets"] = benchmark::Counter(static_cast<double>(cDeliveries), benchmark::Counter::kIsRate);
}

// The whole stream in one call, then the end of input.
void ParseWholeStream(benchmark::State& state, const Bytes& stream, bool bWholePackets)
{
    auto p = MakeParser(state, stream, bWholePackets);
    if (!p)
        return;
    for (auto _ : state) {
        p->parser.Restart(0);
        LONG lConsumed = 0;
        p->parser.Parse(stream.data(), static_cast<LONG>(stream.size()), &lConsumed);
        LONG lTail = 0;
        p->parser.ParseAtEnd(stream.data() + lConsumed, static_cast<LONG>(stream.size()) - lConsumed, &lTail);
    }
    Report(state, stream, *p);
}

void BM_ParseOneSpan(benchmark::State& state) { ParseWholeStream(state, LargeProgramStream(), state.range(0) != 0); }
BENCHMARK(BM_ParseOneSpan)->ArgName("whole_packets")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same over the further stream kinds, each packet delivered as its payload.
void BM_ParseExtendedKinds(benchmark::State& state) { ParseWholeStream(state, LargeExtendedStream(), false); }
BENCHMARK(BM_ParseExtendedKinds)->Unit(benchmark::kMillisecond);

// Blocks of 16384 bytes the way the filter hands them over: the unconsumed tail
// followed by the new block, contiguous (the sequential allocator's layout).
void BM_ParseFilterBlocks(benchmark::State& state)
{
    const Bytes& stream = LargeProgramStream();
    auto p = MakeParser(state, stream, false);
    if (!p)
        return;
    const std::size_t cbBlock = PARSER_BUFFER_SIZE;
    for (auto _ : state) {
        p->parser.Restart(0);
        std::size_t start = 0;
        for (std::size_t end = std::min(cbBlock, stream.size());; end = std::min(end + cbBlock, stream.size())) {
            LONG lConsumed = 0;
            p->parser.Parse(stream.data() + start, static_cast<LONG>(end - start), &lConsumed);
            start += static_cast<std::size_t>(lConsumed);
            if (end == stream.size())
                break;
        }
        LONG lTail = 0;
        p->parser.ParseAtEnd(stream.data() + start, static_cast<LONG>(stream.size() - start), &lTail);
    }
    Report(state, stream, *p);
}
BENCHMARK(BM_ParseFilterBlocks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
