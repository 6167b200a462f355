#include "tools/CSplitterGraph.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "filter/MpegSplitterSetup.h"
#include "parser/CProgramStreamParser.h"
#include "host/FilterLoader.h"
#include "winapi/Registry.h"
#include "host/CFileRangeReader.h"
#include "tools/CSpooledSource.h"

namespace {

// The first pack header is looked for in this much of the file; a followed file
// is waited for until it holds this much (or stops growing).
constexpr LONGLONG kStartBytes = 65536;

CommandError Failure(HRESULT hr, std::string reason) { return CommandError{hr, std::move(reason)}; }

// Each pin takes the first surveyed stream not yet taken whose codec it can carry.
void MatchPins(std::vector<OutputPinInfo>* pPins, const StreamSurvey& survey)
{
    std::vector<std::vector<std::string>> codecs;
    for (const OutputPinInfo& pin : *pPins)
        codecs.push_back(CodecsOfPin(pin.name, pin.types.empty() ? nullptr : &pin.types.front()));
    const std::vector<int> streams = MatchPinsToStreams(codecs, survey);
    for (std::size_t i = 0; i < pPins->size(); ++i)
        (*pPins)[i].stream = streams[i];
}

// The splitter's input pin, with one reference; null when it has none.
IPin* InputPinOf(IBaseFilter* pFilter)
{
    IEnumPins* pEnum = nullptr;
    if (FAILED(pFilter->EnumPins(&pEnum)))
        return nullptr;
    IPin* pFound = nullptr;
    IPin* pPin = nullptr;
    ULONG cFetched = 0;
    while (!pFound && pEnum->Next(1, &pPin, &cFetched) == S_OK && cFetched == 1) {
        PIN_DIRECTION dir = PINDIR_OUTPUT;
        if (SUCCEEDED(pPin->QueryDirection(&dir)) && dir == PINDIR_INPUT)
            pFound = pPin;
        else
            pPin->Release();
    }
    pEnum->Release();
    return pFound;
}

}  // namespace

CSplitterGraph::~CSplitterGraph()
{
    for (OutputPinInfo& pin : m_pins)
        SafeRelease(pin.pPin);
    m_pins.clear();
    if (m_pGraph)
        m_pGraph->Stop();
    SafeRelease(m_pGraph);  // disconnects and releases the filters it holds
    SafeRelease(m_pSplitter);
    SafeRelease(m_pSource);
}

namespace {

// An input read once (standard input from a pipe, a FIFO, a character device)
// through a spool: loaded once cbStart bytes are there or the input has ended.
CTrackedFileSource* OpenSpooled(const std::string& file, int fd, bool bWriterWaits, const InputSpooling& spooling,
                                const std::atomic<int>* pCancel, LONGLONG* pllFileSize, CommandError* pFailure)
{
    HRESULT hr = S_OK;
    CSpooledSource* pSource = new (std::nothrow) CSpooledSource(&hr);
    if (!pSource || FAILED(hr)) {
        ::close(fd);
        *pFailure = Failure(pSource ? hr : E_OUTOFMEMORY, "cannot create the file source");
        SafeRelease(pSource);
        return nullptr;
    }
    pSource->CancelWhen(pCancel);
    LONGLONG llArrived = 0;
    // A quarter of the memory bound at most: the probe's bytes are all kept
    // until the run begins, beside the window the run's reads then need.
    const LONGLONG cbProbe = std::min<LONGLONG>(CProgramStreamParser::ProbeScanBytes(),
                                                static_cast<LONGLONG>(spooling.limits.cbMemory / 4));
    hr = pSource->Open(file.c_str(), fd, bWriterWaits, spooling.limits, kStartBytes, cbProbe, spooling.probeWait,
                       pCancel, &llArrived);
    std::string reason;
    if (hr == E_ABORT)
        reason = "interrupted while waiting for the input";
    else if (hr == S_FALSE)
        hr = VFW_E_FILE_TOO_SHORT, reason = "the input is empty (its writer closed it before any byte)";
    else if (FAILED(hr))
        reason = std::string("cannot read the input: ") + HResultMeaning(hr);
    const InputKind kind = pSource->Identity().kind;
    if (reason.empty() && !IsSplitterInput(kind))
        hr = VFW_E_TYPE_NOT_ACCEPTED, reason = RefusalReason(kind);
    if (!reason.empty()) {
        *pFailure = Failure(hr, reason);
        pSource->Release();
        return nullptr;
    }
    *pllFileSize = llArrived;
    return pSource;
}

}  // namespace

CTrackedFileSource* OpenStreamFile(const std::string& file, double dFollowIdle, const std::atomic<int>* pCancel,
                                   LONGLONG* pllFileSize, CommandError* pFailure, const InputSpooling* pSpooling)
{
    const InputSpooling spooling = pSpooling ? *pSpooling : InputSpooling{};
    // "-" is standard input: a file is read at positions as any file is
    // (mpegsplit probe - < f.vob), a pipe or a socket through a spool.
    if (file == "-") {
        struct stat in {};
        if (::fstat(STDIN_FILENO, &in) != 0) {
            const int err = errno;
            *pFailure = Failure(HResultFromErrno(err), std::string("cannot read standard input: ") + std::strerror(err));
            return nullptr;
        }
        if (isatty(STDIN_FILENO)) {
            *pFailure = Failure(E_INVALIDARG, "standard input is a terminal; pipe a stream into it or name a file");
            return nullptr;
        }
        if (!S_ISREG(in.st_mode) && !S_ISDIR(in.st_mode) && !S_ISBLK(in.st_mode)) {
            const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                const int err = errno;
                *pFailure = Failure(HResultFromErrno(err), std::string("cannot read standard input: ") + std::strerror(err));
                return nullptr;
            }
            if (dFollowIdle > 0) {
                ::close(fd);
                *pFailure = Failure(E_INVALIDARG, "--follow is for a file being written; a pipe is read to its end as it is");
                return nullptr;
            }
            const bool bWriterWaits = S_ISFIFO(in.st_mode) || S_ISSOCK(in.st_mode);
            return OpenSpooled(file, fd, bWriterWaits, spooling, pCancel, pllFileSize, pFailure);
        }
    }
    const std::string path = file == "-" ? std::string("/dev/stdin") : file;
    // The file itself first, so that its problem is told in the system's words.
    // Opened without blocking: opening a FIFO for reading would wait for a
    // writer (a socket cannot be opened at all, so it is looked at first).
    struct stat st {};
    bool bStat = ::stat(path.c_str(), &st) == 0;
    if (!bStat || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            const int err = errno;
            *pFailure = Failure(HResultFromErrno(err), std::string("cannot open the file: ") + std::strerror(err));
            return nullptr;
        }
        bStat = ::fstat(fd, &st) == 0;
        ::close(fd);
    }
    if (bStat && S_ISDIR(st.st_mode)) {
        *pFailure = Failure(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "is a folder, not a stream file");
        return nullptr;
    }
    // A FIFO or a character device (a capture card) is read once, in order,
    // through a spool. Opening a FIFO waits for its writer, as reading it would.
    if (bStat && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        if (dFollowIdle > 0) {
            *pFailure = Failure(E_INVALIDARG, std::string("--follow is for a file being written; ") +
                                                  (S_ISFIFO(st.st_mode) ? "a FIFO" : "a device") +
                                                  " is read to its end as it is");
            return nullptr;
        }
        int fd = -1;
        do {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR && !(pCancel && *pCancel));
        if (fd < 0) {
            const int err = errno;
            *pFailure = Failure(HResultFromErrno(err), std::string("cannot open the file: ") + std::strerror(err));
            return nullptr;
        }
        return OpenSpooled(file, fd, S_ISFIFO(st.st_mode), spooling, pCancel, pllFileSize, pFailure);
    }
    // Other kinds are read at positions, which only a regular file offers.
    if (bStat && !S_ISREG(st.st_mode)) {
        const char* kind = S_ISSOCK(st.st_mode)  ? "a socket"
                           : S_ISBLK(st.st_mode) ? "a block device"
                                                 : "not a plain file";
        *pFailure = Failure(E_INVALIDARG, std::string("is ") + kind +
                                              ", not a regular file, a FIFO or a character device");
        return nullptr;
    }

    HRESULT hr = S_OK;
    CTrackedFileSource* pSource = new (std::nothrow) CTrackedFileSource(&hr);
    if (!pSource || FAILED(hr)) {
        *pFailure = Failure(pSource ? hr : E_OUTOFMEMORY, "cannot create the file source");
        SafeRelease(pSource);
        return nullptr;
    }
    // Given back on every failure below.
    auto fail = [&](HRESULT hrFailure, std::string reason) {
        *pFailure = Failure(hrFailure, std::move(reason));
        pSource->Release();
        return nullptr;
    };
    LONGLONG llFileSize = bStat ? static_cast<LONGLONG>(st.st_size) : 0;
    pSource->CancelWhen(pCancel);
    if (dFollowIdle > 0) {
        pSource->Follow(path.c_str(), dFollowIdle);
        llFileSize = pSource->WaitForStart(kStartBytes);
        if (llFileSize < 0)
            return fail(E_ABORT, "interrupted while waiting for the file to grow");
    }
    if (llFileSize == 0)
        return fail(VFW_E_FILE_TOO_SHORT, "the file is empty");
    hr = pSource->Load(path.c_str());
    if (FAILED(hr))
        return fail(hr, "cannot read the file");
    // What the file plainly is not is told before the splitter is tried on it.
    const InputKind kind = pSource->Identity().kind;
    if (!IsSplitterInput(kind))
        return fail(VFW_E_TYPE_NOT_ACCEPTED, RefusalReason(kind));
    *pllFileSize = llFileSize;
    return pSource;
}

CTrackedFileSource* OpenReaderSource(IPositionedReader* pReader, LONGLONG llSize, const std::string& name,
                                     CommandError* pFailure)
{
    if (llSize <= 0) {
        *pFailure = Failure(VFW_E_FILE_TOO_SHORT, "the stream is empty");
        return nullptr;
    }
    HRESULT hr = S_OK;
    CTrackedFileSource* pSource = new (std::nothrow) CTrackedFileSource(&hr);
    if (!pSource || FAILED(hr)) {
        *pFailure = Failure(pSource ? hr : E_OUTOFMEMORY, "cannot create the file source");
        SafeRelease(pSource);
        return nullptr;
    }
    hr = pSource->LoadReader(pReader, llSize, name.c_str());
    if (FAILED(hr)) {
        *pFailure = Failure(hr, "cannot read the stream");
        pSource->Release();
        return nullptr;
    }
    const InputKind kind = pSource->Identity().kind;
    if (!IsSplitterInput(kind)) {
        *pFailure = Failure(VFW_E_TYPE_NOT_ACCEPTED, RefusalReason(kind));
        pSource->Release();
        return nullptr;
    }
    return pSource;
}

bool CSplitterGraph::Build(const std::string& file, CommandError* pFailure)
{
    const std::string path = file == "-" ? std::string("/dev/stdin") : file;
    m_pSource = OpenStreamFile(file, 0.0, nullptr, &m_llFileSize, pFailure);
    if (!m_pSource)
        return false;
    m_inputSubtype = m_pSource->OutputType().subtype;
    HRESULT hr = S_OK;

    if (!CreateSplitter(pFailure))
        return false;
    m_pGraph = new (std::nothrow) CFilterGraph(&hr);
    if (!m_pGraph || FAILED(hr)) {
        *pFailure = Failure(m_pGraph ? hr : E_OUTOFMEMORY, "cannot create the filter graph");
        return false;
    }
    hr = m_pGraph->AddFilter(m_pSource, L"Source");
    if (SUCCEEDED(hr))
        hr = m_pGraph->AddFilter(m_pSplitter, L"MPEG Splitter");
    if (FAILED(hr)) {
        *pFailure = Failure(hr, "cannot build the filter graph");
        return false;
    }

    // Connecting the splitter's input runs its probe of the file. The source's
    // own type is given, so that the connection reports the probe's verdict
    // rather than "no type in common".
    IPin* pInput = InputPinOf(m_pSplitter);
    if (!pInput) {
        *pFailure = Failure(VFW_E_NOT_FOUND, "the splitter has no input pin");
        return false;
    }
    hr = m_pGraph->ConnectDirect(m_pSource->OutputPin(), pInput, &m_pSource->OutputType());
    pInput->Release();
    m_hrProbe = hr;
    if (hr == VFW_E_TYPE_NOT_ACCEPTED) {
        *pFailure = Failure(hr, "not an MPEG program or system stream (no timestamped audio or video found)");
        return false;
    }
    if (FAILED(hr)) {
        *pFailure = Failure(hr, "the splitter does not take this stream");
        return false;
    }
    hr = ReadPins();
    if (FAILED(hr)) {
        *pFailure = Failure(hr, "cannot read the splitter's output pins");
        return false;
    }
    SurveyFile(path);
    if (m_pins.empty() && m_survey.streams.empty()) {
        *pFailure = Failure(VFW_E_UNKNOWN_FILE_TYPE, "no elementary streams found");
        return false;
    }
    return true;
}

void CSplitterGraph::SurveyFile(const std::string& path)
{
    m_timing = m_pSource->Timing();
    if (auto* pSpooled = dynamic_cast<CSpooledSource*>(m_pSource)) {
        SurveyStreams(pSpooled->ArrivedBytes(), pSpooled->Spool().Arrived(), &m_survey);
        MatchPins(&m_pins, m_survey);
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    CFileRangeReader reader(fd);
    LONGLONG llSize = 0;
    if (SUCCEEDED(reader.Size(&llSize)))
        SurveyStreams(&reader, llSize, &m_survey);
    ::close(fd);
    MatchPins(&m_pins, m_survey);
}

bool CSplitterGraph::SplitterDuration(REFERENCE_TIME* prtDuration) const
{
    if (m_pins.empty())
        return false;
    IMediaSeeking* pSeeking = nullptr;
    if (FAILED(m_pins.front().pPin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeeking))))
        return false;
    REFERENCE_TIME rt = -1;
    const HRESULT hr = pSeeking->GetDuration(&rt);
    pSeeking->Release();
    if (FAILED(hr) || rt < 0)
        return false;
    *prtDuration = rt;
    return true;
}

bool CSplitterGraph::CreateSplitter(CommandError* pFailure)
{
    std::wstring module;
    std::string tried;
    HRESULT hr = CreateMpegSplitter(&m_pSplitter, &module, std::string(), &tried);
    if (SUCCEEDED(hr))
        m_modulePath = RegWideToUtf8(module);
    if (FAILED(hr) || !m_pSplitter) {
        std::string reason = "cannot create the splitter filter";
        // A damaged registry file is named with its line, so the user can mend it.
        if (const std::string problem = RegistryFileProblem(); !problem.empty())
            reason += ": " + problem;
        else if (!tried.empty())
            reason += " (tried " + tried + ")";
        *pFailure = Failure(FAILED(hr) ? hr : E_UNEXPECTED, reason);
        return false;
    }
    return true;
}

HRESULT CSplitterGraph::ReadPins()
{
    IEnumPins* pEnum = nullptr;
    HRESULT hr = m_pSplitter->EnumPins(&pEnum);
    if (FAILED(hr))
        return hr;
    IPin* pPin = nullptr;
    ULONG cFetched = 0;
    int index = 0;
    while (pEnum->Next(1, &pPin, &cFetched) == S_OK && cFetched == 1) {
        PIN_DIRECTION dir = PINDIR_INPUT;
        PIN_INFO info{};
        if (FAILED(pPin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT || FAILED(pPin->QueryPinInfo(&info))) {
            pPin->Release();
            continue;
        }
        SafeRelease(info.pFilter);
        OutputPinInfo pin{++index, RegWideToUtf8(info.achName), pPin, {}};
        IEnumMediaTypes* pTypes = nullptr;
        if (SUCCEEDED(pPin->EnumMediaTypes(&pTypes))) {
            AM_MEDIA_TYPE* pmt = nullptr;
            while (pTypes->Next(1, &pmt, &cFetched) == S_OK && cFetched == 1) {
                pin.types.emplace_back(*pmt);
                DeleteMediaType(pmt);
            }
            pTypes->Release();
        }
        m_pins.push_back(std::move(pin));
    }
    pEnum->Release();
    return S_OK;
}
