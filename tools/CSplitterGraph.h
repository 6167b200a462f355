// CSplitterGraph: the graph probe builds: a file source and the splitter
// (created from its module), connected, so that the splitter has probed the
// file and made its output pins. The pins and the types they offer are read
// once here, in the splitter's enumeration order. Beside them the graph surveys
// the start of the file for every stream it holds (with or without a pin) and
// measures its timing, for what probe tells the user.
// Kept for probe alone (demux runs on mpegsplit::Demuxer): probe shows the connection's result, which no Demuxer keeps.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "host/CFilterGraph.h"
#include "winapi/Interfaces.h"
#include "baseclasses/MediaType.h"
#include "host/CSpool.h"
#include "tools/CTrackedFileSource.h"
#include "analysis/StreamSurvey.h"
#include "tools/CommandError.h"

struct OutputPinInfo {
    int index;                     // 1-based, in enumeration order
    std::string name;              // "Video", "Audio", "AC3", "Private_2"
    IPin* pPin;                    // counted
    std::vector<CMediaType> types; // in the order offered (the first is preferred)
    int stream = -1;               // its stream in the survey; -1 when none matches
};

// How an input that can be read only once is spooled, and how much of it the
// probe is given: its first 64 KiB (or all, when it ends sooner), then what
// arrives of the splitter's probe scan (ProbeScanBytes, at most a quarter of
// what the spool holds in memory) within probeWait.
struct InputSpooling {
    SpoolLimits limits;
    std::chrono::milliseconds probeWait{1000};
};

// The file as the splitter's source: not a folder, socket or block device, not
// empty, and not plainly another kind of file ("an MPEG transport stream, not a
// program stream"). "-" is standard input. A FIFO, a character device and
// standard input from a pipe are read once, in order, through a spool
// (CSpooledSource, with *pSpooling's limits when given); a regular file at positions.
// With dFollowIdle > 0 the source follows a growing file, waiting first until it
// holds its start; its waits end once *pCancel (when given) is non-zero. The
// loaded source with one reference and *pllFileSize set (the size then, for a
// followed file); null with *pFailure filled.
CTrackedFileSource* OpenStreamFile(const std::string& file, double dFollowIdle, const std::atomic<int>* pCancel,
                                   LONGLONG* pllFileSize, CommandError* pFailure,
                                   const InputSpooling* pSpooling = nullptr);

// The same source over bytes a reader gives (a DVD title, files joined end to
// end): llSize bytes named name. The reader must outlive the source. The
// loaded source with one reference; null with *pFailure filled.
CTrackedFileSource* OpenReaderSource(IPositionedReader* pReader, LONGLONG llSize, const std::string& name,
                                     CommandError* pFailure);

class CSplitterGraph {
public:
    CSplitterGraph() = default;
    // Stops the graph and releases everything.
    ~CSplitterGraph();
    CSplitterGraph(const CSplitterGraph&) = delete;
    CSplitterGraph& operator=(const CSplitterGraph&) = delete;

    // Opens the file (OpenStreamFile), creates the splitter and connects it,
    // which probes the file. False with *pFailure filled when the file cannot
    // be used, when the splitter cannot be made, or when it refuses the stream
    // or finds nothing to deliver in it. A file whose streams all lack a pin
    // still builds (the survey lists them); the caller decides.
    bool Build(const std::string& path, CommandError* pFailure);

    const std::vector<OutputPinInfo>& Pins() const { return m_pins; }
    // The input's subtype (MPEG1System or MPEG2_PROGRAM) and the connection's result.
    const GUID& InputSubtype() const { return m_inputSubtype; }
    HRESULT ProbeResult() const { return m_hrProbe; }
    // False for an input read once whose writer had not closed it when the
    // probe was done: FileSize is then what had arrived.
    bool InputEnded() const { return !m_pSource || m_pSource->GrowthEnded(); }
    // What the source's first bytes show (InputKind::Cdxa: a Video CD track's sectors).
    InputKind SourceKind() const { return m_pSource ? m_pSource->Identity().kind : InputKind::Unknown; }
    LONGLONG FileSize() const { return m_llFileSize; }
    // Every stream seen at the start of the file, and the measured timing.
    const StreamSurvey& Survey() const { return m_survey; }
    const StreamTiming& Timing() const { return m_timing; }
    // The splitter's own duration (IMediaSeeking::GetDuration of the first pin),
    // 100 ns units; false when it reports none.
    bool SplitterDuration(REFERENCE_TIME* prtDuration) const;
    // The module the splitter came from.
    const std::string& ModulePath() const { return m_modulePath; }

private:
    bool CreateSplitter(CommandError* pFailure);
    HRESULT ReadPins();
    // Surveys the file through a descriptor of its own and matches the pins to streams.
    void SurveyFile(const std::string& path);

    CFilterGraph* m_pGraph = nullptr;          // counted
    CTrackedFileSource* m_pSource = nullptr;   // counted
    IBaseFilter* m_pSplitter = nullptr;        // counted
    std::vector<OutputPinInfo> m_pins;
    GUID m_inputSubtype = GUID_NULL;
    HRESULT m_hrProbe = S_OK;
    LONGLONG m_llFileSize = 0;
    std::string m_modulePath;
    StreamSurvey m_survey;
    StreamTiming m_timing;
};
