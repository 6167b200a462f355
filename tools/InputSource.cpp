#include "tools/InputSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "parser/CProgramStreamParser.h"
#include "tools/CSpooledSource.h"

using mpegsplit::ComPtr;

namespace {

// The first pack header is looked for in this much of the file; a followed file
// is waited for until it holds this much (or stops growing).
constexpr LONGLONG kStartBytes = 65536;

CommandError Failure(HRESULT hr, std::string reason) { return CommandError{hr, std::move(reason)}; }

// A new source of type T; empty with *pFailure filled when it cannot be made.
template <typename T>
ComPtr<T> NewSource(CommandError* pFailure)
{
    HRESULT hr = S_OK;
    auto pSource = ComPtr<T>::Adopt(new (std::nothrow) T(&hr));
    if (!pSource || FAILED(hr)) {
        *pFailure = Failure(pSource ? hr : E_OUTOFMEMORY, "cannot create the file source");
        return nullptr;
    }
    return pSource;
}

// The tail every open shares: the loaded source, when its first bytes show
// what the splitter reads; empty, with *pFailure filled, for what it plainly
// is not ("an MPEG transport stream, not a program stream").
ComPtr<CTrackedFileSource> Identified(CTrackedFileSource* pSource, CommandError* pFailure)
{
    const InputKind kind = pSource->Identity().kind;
    if (!IsSplitterInput(kind)) {
        *pFailure = Failure(VFW_E_TYPE_NOT_ACCEPTED, RefusalReason(kind));
        return nullptr;
    }
    return ComPtr<CTrackedFileSource>(pSource);
}

// An input read once (standard input from a pipe, a FIFO, a character device)
// through a spool: loaded once cbStart bytes are there or the input has ended.
ComPtr<CTrackedFileSource> OpenSpooled(const std::string& file, int fd, bool bWriterWaits,
                                       const InputSpooling& spooling, const std::atomic<int>* pCancel,
                                       LONGLONG* pllFileSize, CommandError* pFailure)
{
    const ComPtr<CSpooledSource> pSource = NewSource<CSpooledSource>(pFailure);
    if (!pSource) {
        ::close(fd);
        return nullptr;
    }
    pSource->CancelWhen(pCancel);
    LONGLONG llArrived = 0;
    // A quarter of the memory bound at most: the probe's bytes are all kept
    // until the run begins, beside the window the run's reads then need.
    const LONGLONG cbProbe = std::min<LONGLONG>(CProgramStreamParser::ProbeScanBytes(),
                                                static_cast<LONGLONG>(spooling.limits.cbMemory / 4));
    HRESULT hr = pSource->Open(file.c_str(), fd, bWriterWaits, spooling.limits, kStartBytes, cbProbe,
                               spooling.probeWait, pCancel, &llArrived);
    std::string reason;
    if (hr == E_ABORT)
        reason = "interrupted while waiting for the input";
    else if (hr == S_FALSE)
        hr = VFW_E_FILE_TOO_SHORT, reason = "the input is empty (its writer closed it before any byte)";
    else if (FAILED(hr))
        reason = std::string("cannot read the input: ") + HResultMeaning(hr);
    if (!reason.empty()) {
        *pFailure = Failure(hr, reason);
        return nullptr;
    }
    ComPtr<CTrackedFileSource> pIdentified = Identified(pSource.get(), pFailure);
    if (pIdentified)
        *pllFileSize = llArrived;
    return pIdentified;
}

}  // namespace

ComPtr<CTrackedFileSource> OpenStreamFile(const std::string& file, double dFollowIdle, const std::atomic<int>* pCancel,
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

    const ComPtr<CTrackedFileSource> pSource = NewSource<CTrackedFileSource>(pFailure);
    if (!pSource)
        return nullptr;
    auto fail = [pFailure](HRESULT hrFailure, std::string reason) {
        *pFailure = Failure(hrFailure, std::move(reason));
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
    const HRESULT hr = pSource->Load(path.c_str());
    if (FAILED(hr))
        return fail(hr, "cannot read the file");
    // What the file plainly is not is told before the splitter is tried on it.
    ComPtr<CTrackedFileSource> pIdentified = Identified(pSource.get(), pFailure);
    if (pIdentified)
        *pllFileSize = llFileSize;
    return pIdentified;
}

ComPtr<CTrackedFileSource> OpenReaderSource(IPositionedReader* pReader, LONGLONG llSize, const std::string& name,
                                            CommandError* pFailure)
{
    if (llSize <= 0) {
        *pFailure = Failure(VFW_E_FILE_TOO_SHORT, "the stream is empty");
        return nullptr;
    }
    const ComPtr<CTrackedFileSource> pSource = NewSource<CTrackedFileSource>(pFailure);
    if (!pSource)
        return nullptr;
    const HRESULT hr = pSource->LoadReader(pReader, llSize, name.c_str());
    if (FAILED(hr)) {
        *pFailure = Failure(hr, "cannot read the stream");
        return nullptr;
    }
    return Identified(pSource.get(), pFailure);
}
