// What the host tests share: temporary files, the sample streams, and a pipeline
// of file source → test splitter (the factory's parsers) → one sink per output
// pin in a filter graph, with the checks of a run against a plain one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/Md5.h"
#include "common/PinSeeking.h"
#include "common/ScopedRegistry.h"
#include "common/TestSplitter.h"
#include "filter/CBaseSplitterFilter.h"
#include "host/CFileSource.h"
#include "host/CFilterGraph.h"
#include "host/CSinkFilter.h"
#include "host/ComPtr.h"
#include "input/CSplitterInputPin.h"
#include "parser/StreamParser.h"

namespace testkit {

using Bytes = std::vector<BYTE>;

// Generous: the sanitizer builds run the whole stream many times slower.
constexpr DWORD STREAM_TIMEOUT_MS = 120000;

inline std::string UniqueTempPath(const std::string& stem)
{
    static std::atomic<int> s_next{0};
    return (std::filesystem::temp_directory_path() /
            ("mpegsplit-host-" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(s_next++)))
        .string();
}

// A file removed when the object goes.
class TempFile {
public:
    explicit TempFile(const std::string& stem) : m_path(UniqueTempPath(stem)) {}
    ~TempFile()
    {
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& Path() const { return m_path; }
    void Write(const Bytes& bytes) const
    {
        std::ofstream file(m_path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

private:
    std::string m_path;
};

inline std::string SamplePath(const char* pszName)
{
    return std::string(MPEGSPLIT_SAMPLES_DIR) + "/" + pszName;
}

inline Bytes ReadFileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline std::string Md5Prefix(const Bytes& bytes)
{
    return CMd5::Of(bytes.data(), bytes.size()).substr(0, 12);
}

inline std::wstring PinName(CBasePin* pPin)
{
    return pPin && pPin->Name() ? std::wstring(pPin->Name()) : std::wstring();
}

// File source → splitter → one sink per output pin (or per chosen pin), in a
// graph. The pipeline keeps one reference on each filter besides the graph's.
class Pipeline {
public:
    Pipeline() = default;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    // The graph goes first, then the sinks, the splitter and the source: the
    // members' order.
    ~Pipeline()
    {
        if (m_pGraph)
            m_pGraph->Stop();
    }

    // The source to use instead of a plain CFileSource (a subclass); the
    // pipeline takes over its creator's reference.
    void UseSource(CFileSource* pSource) { m_pSource = mpegsplit::ComPtr<CFileSource>::Adopt(pSource); }

    // Builds the graph up to the splitter's output pins; each pin then gets a
    // sink through ConnectPin (or all of them through ConnectAll).
    void Open(const std::string& path)
    {
        HRESULT hr = S_OK;
        m_pGraph = mpegsplit::ComPtr<CFilterGraph>::Adopt(new CFilterGraph(&hr));
        ASSERT_EQ(S_OK, hr);
        if (!m_pSource)
            m_pSource = mpegsplit::ComPtr<CFileSource>::Adopt(new CFileSource(L"CFileSource", &hr));
        ASSERT_EQ(S_OK, hr);
        ASSERT_EQ(S_OK, m_pSource->Load(path.c_str())) << path;
        m_pSplitter = mpegsplit::ComPtr<CTestSplitter>::Adopt(new CTestSplitter(&hr));
        ASSERT_EQ(S_OK, hr);
        ASSERT_EQ(S_OK, m_pGraph->AddFilter(m_pSource.get(), L"Source"));
        ASSERT_EQ(S_OK, m_pGraph->AddFilter(m_pSplitter.get(), L"Splitter"));
        ASSERT_EQ(S_OK, m_pGraph->ConnectDirect(m_pSource->OutputPin(), m_pSplitter->InputPin(), nullptr));
    }

    std::vector<std::wstring> OutputPinNames()
    {
        std::vector<std::wstring> names;
        for (int i = 1; i < m_pSplitter->GetPinCount(); ++i)
            names.push_back(PinName(m_pSplitter->GetPin(i)));
        return names;
    }

    CBasePin* OutputPin(const std::wstring& name)
    {
        for (int i = 1; i < m_pSplitter->GetPinCount(); ++i)
            if (PinName(m_pSplitter->GetPin(i)) == name)
                return m_pSplitter->GetPin(i);
        return nullptr;
    }

    // A sink on the named pin that takes the first type offered, or only types
    // of the given major type.
    CSinkFilter* ConnectPin(const std::wstring& name, const GUID* pMajorType = nullptr)
    {
        CBasePin* pPin = OutputPin(name);
        EXPECT_NE(nullptr, pPin) << "no pin " << std::string(name.begin(), name.end());
        if (!pPin)
            return nullptr;
        HRESULT hr = S_OK;
        auto* pSink = new CSinkFilter((L"Sink " + name).c_str(), &hr);
        EXPECT_EQ(S_OK, hr);
        pSink->KeepBytes(TRUE);
        if (pMajorType)
            pSink->AcceptMajorType(*pMajorType);
        m_sinks[name] = mpegsplit::ComPtr<CSinkFilter>::Adopt(pSink);
        EXPECT_EQ(S_OK, m_pGraph->AddFilter(pSink, (L"Sink " + name).c_str()));
        EXPECT_EQ(S_OK, m_pGraph->ConnectDirect(pPin, pSink->InputPin(), nullptr));
        return pSink;
    }

    void ConnectAll()
    {
        for (const std::wstring& name : OutputPinNames())
            ConnectPin(name);
    }

    CSinkFilter* Sink(const std::wstring& name) { return m_sinks.at(name).get(); }
    const std::map<std::wstring, mpegsplit::ComPtr<CSinkFilter>>& Sinks() const { return m_sinks; }

    void ForEachSink(void (CSinkFilter::*pfn)())
    {
        for (auto& [name, pSink] : m_sinks)
            (pSink.get()->*pfn)();
    }

    // Runs and waits for the graph's completion event; the code that came.
    LONG RunToCompletion()
    {
        EXPECT_EQ(S_OK, m_pGraph->Run());
        return WaitForCompletion();
    }
    LONG WaitForCompletion(DWORD msTimeout = STREAM_TIMEOUT_MS)
    {
        LONG lCode = 0;
        EXPECT_EQ(S_OK, m_pGraph->WaitForCompletion(msTimeout, &lCode));
        return lCode;
    }

    CFilterGraph* Graph() const { return m_pGraph.get(); }
    CFileSource* Source() const { return m_pSource.get(); }
    CTestSplitter* Splitter() const { return m_pSplitter.get(); }

private:
    mpegsplit::ComPtr<CFileSource> m_pSource;
    mpegsplit::ComPtr<CTestSplitter> m_pSplitter;
    std::map<std::wstring, mpegsplit::ComPtr<CSinkFilter>> m_sinks;
    mpegsplit::ComPtr<CFilterGraph> m_pGraph;
};

inline std::string Narrow(const std::wstring& w)
{
    return std::string(w.begin(), w.end());
}

// What one pin delivers over a whole plain run, with the offset of every sample.
struct ReferenceStream {
    Bytes bytes;
    std::vector<ULONGLONG> sampleOffsets;
};

inline std::map<std::wstring, ReferenceStream> ReferenceRun(const std::string& path)
{
    std::map<std::wstring, ReferenceStream> streams;
    Pipeline p;
    p.Open(path);
    if (::testing::Test::HasFatalFailure())
        return streams;
    p.ConnectAll();
    EXPECT_EQ(EC_COMPLETE, p.RunToCompletion());
    p.Graph()->Stop();
    for (const auto& [name, pSink] : p.Sinks()) {
        ReferenceStream& stream = streams[name];
        stream.bytes = pSink->Bytes();
        for (const SinkRecord& r : pSink->Records())
            if (r.kind == SinkRecord::Sample)
                stream.sampleOffsets.push_back(r.llOffset);
    }
    return streams;
}

// The records after the last end of flush, and the bytes that came with them.
struct AfterFlush {
    std::vector<SinkRecord> records;
    Bytes bytes;
};

inline AfterFlush AfterLastFlush(CSinkFilter* pSink)
{
    const std::vector<SinkRecord> records = pSink->Records();
    const Bytes bytes = pSink->Bytes();
    std::size_t iFirst = 0;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].kind == SinkRecord::EndFlush)
            iFirst = i + 1;
    AfterFlush after;
    after.records.assign(records.begin() + static_cast<std::ptrdiff_t>(iFirst), records.end());
    const ULONGLONG llFrom = iFirst > 0 ? records[iFirst - 1].llOffset : 0;
    after.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(llFrom), bytes.end());
    return after;
}

// Whether bytes are the tail of the reference stream from one of its samples on.
inline ::testing::AssertionResult IsSuffixFromASample(const ReferenceStream& reference, const Bytes& bytes)
{
    if (bytes.size() > reference.bytes.size())
        return ::testing::AssertionFailure() << bytes.size() << " bytes, more than the whole stream";
    const ULONGLONG llStart = reference.bytes.size() - bytes.size();
    const bool bBoundary =
        bytes.empty() || std::find(reference.sampleOffsets.begin(), reference.sampleOffsets.end(), llStart) !=
                             reference.sampleOffsets.end();
    if (!bBoundary)
        return ::testing::AssertionFailure() << "starts at byte " << llStart << ", inside a packet";
    if (!std::equal(bytes.begin(), bytes.end(), reference.bytes.begin() + static_cast<std::ptrdiff_t>(llStart)))
        return ::testing::AssertionFailure() << "differs from the stream's tail from byte " << llStart;
    return ::testing::AssertionSuccess() << "tail from byte " << llStart;
}

}  // namespace testkit
