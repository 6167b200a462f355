// The folder a demux writes into. Everything goes first into a temporary folder
// beside the final one; only Commit renames it into place, so an interrupted or
// failed run never leaves a folder that looks complete. An existing empty final
// folder is simply replaced; one with files in it is refused unless replacing it
// was asked for, and even then only when an earlier run wrote it: its
// manifest.json lists every file in it. Such a folder is swapped out in one
// rename and afterwards only the files its manifest names are removed. The
// folder that holds the input, the current folder and every folder above either
// are never replaced.
//
// Temporary folders are named ".NAME.partial-PID-N". Those of processes that no
// longer run (killed before they could clean up) are removed by the next run
// into the same place.
#pragma once

#include <string>

class COutputFolder {
public:
    // inputPath: the file the run reads, which the folder must not hold.
    COutputFolder(std::string finalPath, bool bReplace, std::string inputPath);
    // Removes the temporary folder and all in it unless Commit succeeded.
    ~COutputFolder();
    COutputFolder(const COutputFolder&) = delete;
    COutputFolder& operator=(const COutputFolder&) = delete;

    // Checks the final path and creates the temporary folder. Empty on success,
    // else the reason for a user.
    std::string Create();
    // The temporary folder (valid after Create) and the final one.
    const std::string& WorkPath() const { return m_workPath; }
    const std::string& FinalPath() const { return m_finalPath; }
    // Moves the temporary folder to the final path. Empty on success. When the
    // replaced folder gained files no run wrote while this one ran, it is kept
    // under a visible name given in *pKept (else *pKept is emptied).
    std::string Commit(std::string* pKept);

private:
    // Empty when the existing final folder may be replaced, else why not.
    std::string CheckReplaceable() const;
    // Removes what an earlier run wrote from a folder moved aside by Commit;
    // keeps the folder under a visible name when anything else is left in it.
    void RemoveReplaced(const std::string& oldPath, std::string* pKept) const;

    std::string m_finalPath;
    std::string m_inputPath;
    std::string m_workPath;
    bool m_bReplace;
    bool m_bCommitted = false;
};

// The default output folder for an input: its base name without the extension
// plus ".streams", in the current folder ("movie.vob" gives "movie.streams").
std::string DefaultOutputFolder(const std::string& inputPath);
