// The command's file source over its input: a file read at positions, a
// growing file followed, an input read once through a spool, or the bytes a
// reader gives (a DVD title, files joined end to end).
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "host/CSpool.h"
#include "host/ComPtr.h"
#include "tools/CTrackedFileSource.h"
#include "tools/CommandError.h"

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
// loaded source with *pllFileSize set (the size then, for a followed file);
// empty with *pFailure filled.
mpegsplit::ComPtr<CTrackedFileSource> OpenStreamFile(const std::string& file, double dFollowIdle,
                                                     const std::atomic<int>* pCancel, LONGLONG* pllFileSize,
                                                     CommandError* pFailure, const InputSpooling* pSpooling = nullptr);

// The same source over bytes a reader gives (a DVD title, files joined end to
// end): llSize bytes named name. The reader must outlive the source. The
// loaded source; empty with *pFailure filled.
mpegsplit::ComPtr<CTrackedFileSource> OpenReaderSource(IPositionedReader* pReader, LONGLONG llSize,
                                                       const std::string& name, CommandError* pFailure);
