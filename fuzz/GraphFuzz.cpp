// The whole graph over arbitrary bytes: the bytes become a file, a file source
// reads it, the MPEG splitter probes it at connection and streams it on its
// reader thread through its output queues into one sink per output pin. Between
// the start and the end of the stream the control byte may seek, pause or stop
// and start again, so that the engine's state changes meet whatever the parsers
// make of the input.
//
// The source may be slow (every read gives way to the other threads many times
// over, so that the queue threads run ahead of the reader) and the file may
// shrink under the run, as a file cut while it is played does.
//
// Checks beyond the sanitizers': the run ends (completion, an error, or the read
// failure event) within a time-out, no sink takes a sample after its end of
// stream, and no sink sees more than one end of stream per run and seek.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/FaultyFileSource.h"
#include "common/PinSeeking.h"
#include "filter/CMpegSplitter.h"
#include "fuzz/FuzzSupport.h"
#include "host/CFileSource.h"
#include "host/CFilterGraph.h"
#include "host/CSinkFilter.h"
#include "input/CSplitterInputPin.h"
#include "parser/CProgramStreamParser.h"
#include "parser/CSystemStreamParser.h"

namespace {

// Far longer than any input of the fuzzer's size takes; a run that has not
// ended by then hangs.
constexpr DWORD kRunTimeoutMs = 20000;

// The input never grows, so a probe read that finds nothing new is not retried
// after a wait.
class CNoWaitProgramStreamParser final : public CProgramStreamParser {
public:
    using CProgramStreamParser::CProgramStreamParser;

protected:
    void WaitBeforeReadRetry() override {}
};

class CFuzzSplitter final : public CMpegSplitter {
public:
    using CMpegSplitter::CMpegSplitter;

    CStreamParser* CreateParser(ISplitterCallback* pCallback, const CMediaType* pmt) override
    {
        if (pmt->subtype == MEDIASUBTYPE_MPEG1System)
            return new CSystemStreamParser(pCallback);
        return new CNoWaitProgramStreamParser(pCallback);
    }
};

// The input lives in a memory file, reopened by path by the file source.
int g_fd = -1;
std::string g_path;

// The file source with the input's misbehaviour: slow reads, and the file cut
// to half its size once a number of reads has been made.
CFileSource* NewFuzzFileSource(bool bSlow, int cReadsBeforeShrink, HRESULT* phr)
{
    auto* pSource = new testkit::CFaultyFileSource(L"Source", phr);
    auto pcLeft = std::make_shared<std::atomic<int>>(cReadsBeforeShrink);
    pSource->BeforeEachRead([bSlow, pcLeft] {
        if (bSlow)
            for (int i = 0; i < 200; ++i)
                sched_yield();
        if (pcLeft->load() > 0 && --*pcLeft == 0) {
            struct stat st {};
            if (fstat(g_fd, &st) == 0 && ftruncate(g_fd, st.st_size / 2) != 0)
                __builtin_trap();
        }
    });
    return pSource;
}

void WriteInput(const BYTE* pData, std::size_t cb)
{
    if (ftruncate(g_fd, 0) != 0)
        __builtin_trap();
    std::size_t done = 0;
    while (done < cb) {
        const ssize_t n = pwrite(g_fd, pData + done, cb - done, static_cast<off_t>(done));
        if (n <= 0)
            __builtin_trap();
        done += static_cast<std::size_t>(n);
    }
}

// Runs until the graph reports the end of the run; a run that does not end is
// a hang.
void WaitForEnd(CFilterGraph* pGraph)
{
    LONG lCode = 0;
    if (pGraph->WaitForCompletion(kRunTimeoutMs, &lCode) != S_OK) {
        std::fprintf(stderr, "the graph did not finish within %lu ms; its events:\n",
                     static_cast<unsigned long>(kRunTimeoutMs));
        for (const GraphEvent& e : pGraph->GetEvents())
            std::fprintf(stderr, "  0x%lX (0x%lX)\n", static_cast<unsigned long>(e.lEventCode),
                         static_cast<unsigned long>(e.lParam1));
        __builtin_trap();
    }
}

// A seek flushes, after which a stream may end once more in the same run.
void CheckSinks(const std::vector<CSinkFilter*>& sinks, LONG cEndsAllowed)
{
    for (CSinkFilter* pSink : sinks) {
        if (pSink->SamplesAfterEndOfStream() != 0)
            __builtin_trap();
        if (pSink->EndOfStreamCount() > cEndsAllowed)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::UseFuzzRegistry();
    g_fd = memfd_create("mpegsplit-graph-fuzz", MFD_CLOEXEC);
    if (g_fd < 0)
        __builtin_trap();
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

// Input layout: two control bytes, then the stream.
//   control bit 0: odd-numbered pins are connected with MEDIATYPE_MPEG2_PES
//   control bit 1: even-numbered pins are connected with MEDIATYPE_MPEG2_PES
//   control bit 2: a seek to the time in bits 5-7 (seconds) right after Run
//   control bit 3: Pause and Run again right after Run
//   control bit 4: after the first run ends, Stop and run again to the end
//   source bit 0: slow reads
//   source bits 1-7: when not 0, the file shrinks to half its size at that read
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pInput, std::size_t cbInput)
{
    if (cbInput < 2)
        return 0;
    const BYTE control = pInput[0];
    const BYTE sourceControl = pInput[1];
    WriteInput(pInput + 2, cbInput - 2);

    HRESULT hr = S_OK;
    CFilterGraph* pGraph = new CFilterGraph(&hr);
    CFileSource* pSource = NewFuzzFileSource((sourceControl & 1) != 0, sourceControl >> 1, &hr);
    auto* pSplitter = new CFuzzSplitter(nullptr, &hr);
    if (FAILED(hr))
        __builtin_trap();
    pSplitter->NonDelegatingAddRef();
    std::vector<CSinkFilter*> sinks;

    if (pSource->Load(g_path.c_str()) == S_OK && pGraph->AddFilter(pSource, L"Source") == S_OK &&
        pGraph->AddFilter(pSplitter, L"Splitter") == S_OK &&
        SUCCEEDED(pGraph->ConnectDirect(pSource->OutputPin(), pSplitter->InputPin(), nullptr))) {
        int cConnected = 0;
        for (int i = 1; i < pSplitter->GetPinCount(); ++i) {
            CBasePin* pPin = pSplitter->GetPin(i);
            auto* pSink = new CSinkFilter(L"Sink", &hr);
            pSink->KeepRecords(FALSE);
            if (control & (i % 2 ? 1 : 2))
                pSink->AcceptMajorType(MEDIATYPE_MPEG2_PES);
            sinks.push_back(pSink);
            pGraph->AddFilter(pSink, nullptr);
            // A pin without the PES variant connects with what it offers.
            if (FAILED(pGraph->ConnectDirect(pPin, pSink->InputPin(), nullptr))) {
                pSink->SetAcceptRule([](const CMediaType&) { return true; });
                if (SUCCEEDED(pGraph->ConnectDirect(pPin, pSink->InputPin(), nullptr)))
                    ++cConnected;
            } else {
                ++cConnected;
            }
        }
        // A graph without a connected renderer has nothing to complete.
        LONG cEndsAllowed = 0;
        if (cConnected > 0 && pGraph->Run() == S_OK) {
            ++cEndsAllowed;
            if (control & 4) {
                ++cEndsAllowed;
                testkit::SeekPin(pSplitter->GetPin(1), REFERENCE_TIME{control >> 5} * 10000000);
            }
            if (control & 8) {
                pGraph->Pause();
                pGraph->Run();
            }
            WaitForEnd(pGraph);
            CheckSinks(sinks, cEndsAllowed);
            if (control & 16) {
                pGraph->Stop();
                if (pGraph->Run() == S_OK) {
                    ++cEndsAllowed;
                    WaitForEnd(pGraph);
                }
            }
            pGraph->Stop();
            CheckSinks(sinks, cEndsAllowed);
        }
    }

    pGraph->Stop();
    pGraph->Release();  // disconnects and releases the filters it holds
    for (CSinkFilter* pSink : sinks)
        pSink->Release();
    pSplitter->NonDelegatingRelease();
    pSource->Release();
    return 0;
}
