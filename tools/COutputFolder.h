// The folder a demux writes into. Everything goes first into a temporary folder
// beside the final one; only Commit renames it into place, so an interrupted or
// failed run never leaves a folder that looks complete.
//
// Nothing is removed that a run of this program did not demonstrably write.
// An existing final folder is replaced only when it is empty and writable, or
// when replacing was asked for and its manifest.json shows a run of mpegsplit
// wrote it: the manifest names the program and a run id, and every entry of the
// folder is a file the manifest lists, a regular file of the user's own with one
// link and exactly the size the manifest gives (the stream file's
// "file_bytes", the index's "index_bytes"). Such a folder is swapped out in one rename and
// afterwards only those files are removed. The folder that holds the input, the
// current folder and every folder above either are never replaced. Manifests of
// versions before the run id are refused (the folder is the user's to remove).
//
// The temporary folder is ".NAME.partial-PID-RUNID", made with a name no other
// run can have, opened once and used through its descriptor only: files are
// made in it with openat (O_EXCL, O_NOFOLLOW), and Commit renames it relative to
// the descriptor of the folder that holds it after checking that the name still
// leads to the folder that was made; a folder swapped for another one or for a
// link is never committed. While the run writes, the folder holds a run marker,
// ".mpegsplit-run", naming the run id and every file the run made in it.
// Temporary folders of runs that no longer run (killed before they could clean
// up) are removed by the next run into the same place, but only when the marker
// proves them ours: marker and folder the user's own, the marker's run id the
// one in the folder's name, and nothing in the folder but the files the marker
// lists (regular, one link). A folder that fails the test is left alone, with a
// note saying why.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "winapi/WinTypes.h"

// Why the folder cannot be used: the reason for the user and its result code.
struct FolderProblem {
    std::string reason;  // empty: no problem
    HRESULT hr = S_OK;
    explicit operator bool() const { return !reason.empty(); }
};

class COutputFolder {
public:
    // inputPath: the file the run reads, which the folder must not hold.
    COutputFolder(std::string finalPath, bool bReplace, std::string inputPath);
    // Removes the temporary folder and what the run made in it unless Commit
    // succeeded.
    ~COutputFolder();
    COutputFolder(const COutputFolder&) = delete;
    COutputFolder& operator=(const COutputFolder&) = delete;

    // Checks the final path and creates the temporary folder.
    FolderProblem Create();
    // Lines for the user about temporary folders Create found and left alone.
    const std::vector<std::string>& Notes() const { return m_notes; }
    // The temporary folder (valid after Create) as a path, for messages, and
    // as the descriptor files are made through. The final path.
    const std::string& WorkPath() const { return m_workPath; }
    int WorkFd() const { return m_workFd; }
    const std::string& FinalPath() const { return m_finalPath; }
    // The run's id, for the manifest's "run_id".
    const std::string& RunId() const { return m_runId; }

    // Records that the run makes a file of this name in the temporary folder
    // (before making it): 0, or the errno of the failure.
    int Claim(const std::string& name);
    // Claims and writes a new file in the temporary folder: 0, or an errno.
    int WriteFile(const std::string& name, const std::string& text);
    // The size of a file in the temporary folder; -1 when it cannot be seen.
    long long FileSize(const std::string& name) const;

    // Moves the temporary folder to the final path. When the replaced folder
    // gained files no run wrote while this one ran, it is kept under a visible
    // name given in *pKept (else *pKept is emptied).
    FolderProblem Commit(std::string* pKept);

private:
    // No problem when the existing final folder may be replaced, else why not.
    FolderProblem CheckReplaceable() const;
    // Removes what an earlier run wrote from a folder moved aside by Commit
    // (named oldName beside the final one); keeps the folder under a visible
    // name when anything else is left in it.
    void RemoveReplaced(const std::string& oldName, std::string* pKept) const;
    // Removes the temporary folders of runs into the same place that no longer
    // run, where they are provably ours; notes the others.
    void RemoveStalePartials();
    // A name in the folder that holds the final one, as a path for messages.
    std::string InParent(const std::string& name) const;

    std::string m_finalPath;
    std::string m_inputPath;
    std::string m_parentPath;  // the folder that holds the final one
    std::string m_name;        // the final folder's name in it
    std::string m_workName;    // the temporary folder's name in it
    std::string m_workPath;
    std::string m_runId;
    int m_parentFd = -1;
    int m_workFd = -1;
    dev_t m_workDev = 0;
    ino_t m_workIno = 0;
    std::vector<std::string> m_claimed;  // files made in the temporary folder
    std::vector<std::string> m_notes;
    bool m_bReplace;
    bool m_bCommitted = false;
};

// The default output folder for an input: its base name without the extension
// plus ".streams", in the current folder ("movie.vob" gives "movie.streams").
std::string DefaultOutputFolder(const std::string& inputPath);
