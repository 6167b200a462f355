// What the program-stream probe costs at connection on a file: the probe's
// chunks and its look further for streams that start late (up to the
// "ProbeScanBytes" bound), read from the file as the filter reads its source,
// with pread. Not a test: it measures this machine.
//
// Usage: bench_connect FILE [--rounds N] [--cold]
//   --rounds N  probes to time (default 10); the median and the extremes are printed
//   --cold      drops the page cache before each probe (root only:
//               /proc/sys/vm/drop_caches), so that every byte comes from the disk
// The registry the splitter reads (MPEGSPLIT_REGISTRY) sets the bound.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "parser/CProgramStreamParser.h"
#include "parser/StreamTiming.h"
#include "winapi/HResultText.h"

namespace {

class NullSink final : public IStreamSink {
public:
    HRESULT Deliver(const BYTE*, LONG, REFERENCE_TIME, BOOL) override { return S_OK; }
    void AddMediaType(const AM_MEDIA_TYPE*) override {}
    void GetConnectedType(AM_MEDIA_TYPE* pmt) override { *pmt = AM_MEDIA_TYPE{}; }
};

class CountingCallback final : public ISplitterCallback {
public:
    HRESULT CreateOutputPin(LPCWSTR, IStreamSink** ppSink) override
    {
        m_sinks.push_back(std::make_unique<NullSink>());
        *ppSink = m_sinks.back().get();
        return S_OK;
    }
    CBaseFilter* GetFilter() override { return nullptr; }
    std::vector<std::unique_ptr<NullSink>> m_sinks;
};

// A whole file, read with pread: sequential reads for the chunks, positioned
// reads for the look further.
class FileByteSource final : public IByteSource, public IPositionedReader {
public:
    explicit FileByteSource(int fd) : m_fd(fd) {}

    HRESULT GetLength(LONGLONG* pTotal) override
    {
        const off_t end = lseek(m_fd, 0, SEEK_END);
        *pTotal = end;
        return end < 0 ? E_FAIL : S_OK;
    }
    HRESULT Rewind(LONGLONG) override
    {
        m_llPosition = 0;
        return S_OK;
    }
    HRESULT Read(BYTE* pBuffer, LONG lSize) override
    {
        LONG cbRead = 0;
        const HRESULT hr = ReadAt(m_llPosition, lSize, pBuffer, &cbRead);
        if (FAILED(hr))
            return hr;
        if (cbRead < lSize)
            return S_FALSE;
        m_llPosition += lSize;
        return S_OK;
    }
    BOOL IsComplete() override { return TRUE; }
    IPositionedReader* PositionedReader() override { return this; }

    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) override
    {
        *pcbRead = 0;
        while (*pcbRead < cb) {
            const ssize_t n = pread(m_fd, pBuffer + *pcbRead, static_cast<size_t>(cb - *pcbRead),
                                    static_cast<off_t>(llPosition + *pcbRead));
            if (n < 0)
                return E_FAIL;
            if (n == 0)
                break;
            *pcbRead += static_cast<LONG>(n);
        }
        m_llRead += *pcbRead;
        return S_OK;
    }

    LONGLONG m_llRead = 0;

private:
    int m_fd;
    LONGLONG m_llPosition = 0;
};

bool DropPageCache()
{
    sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    drop.flush();
    return static_cast<bool>(drop);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* pszFile = nullptr;
    int cRounds = 10;
    bool bCold = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            cRounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--cold") == 0)
            bCold = true;
        else if (!pszFile)
            pszFile = argv[i];
    }
    if (!pszFile) {
        std::fprintf(stderr, "usage: bench_connect FILE [--rounds N] [--cold]\n");
        return 2;
    }
    const int fd = open(pszFile, O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "bench_connect: cannot open %s: %s\n", pszFile, std::strerror(errno));
        return 1;
    }
    std::printf("%s, ProbeScanBytes %u, %s\n", pszFile, static_cast<unsigned>(CProgramStreamParser::ProbeScanBytes()),
                bCold ? "page cache dropped before each probe" : "warm (file read once first)");
    if (!bCold) {
        std::vector<BYTE> buffer(1 << 20);
        while (read(fd, buffer.data(), buffer.size()) > 0) {
        }
    }
    std::vector<double> ms;
    for (int round = 0; round < cRounds; ++round) {
        if (bCold && !DropPageCache()) {
            std::fprintf(stderr, "bench_connect: cannot drop the page cache (/proc/sys/vm/drop_caches needs root)\n");
            return 1;
        }
        CountingCallback callback;
        CProgramStreamParser parser(&callback);
        FileByteSource source(fd);
        const auto start = std::chrono::steady_clock::now();
        const HRESULT hr = parser.Probe(&source);
        const auto stop = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
        if (round == 0)
            std::printf("probe %s: %zu pins, %lld bytes read\n", DescribeHResult(hr).Label().c_str(),
                        callback.m_sinks.size(), static_cast<long long>(source.m_llRead));
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("connection probe over %d rounds: median %.2f ms, min %.2f ms, max %.2f ms\n", cRounds,
                sorted[sorted.size() / 2], sorted.front(), sorted.back());
    close(fd);
    return 0;
}
