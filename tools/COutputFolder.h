// The folder a demux writes into. Everything goes first into a temporary folder
// beside the final one; only Commit renames it into place, so an interrupted or
// failed run never leaves a folder that looks complete. An existing empty final
// folder is simply replaced; one with files in it is refused unless replacing it
// was asked for, and is then swapped out in one rename and removed afterwards.
#pragma once

#include <string>

class COutputFolder {
public:
    COutputFolder(std::string finalPath, bool bReplace);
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
    // Moves the temporary folder to the final path. Empty on success.
    std::string Commit();

private:
    std::string m_finalPath;
    std::string m_workPath;
    bool m_bReplace;
    bool m_bCommitted = false;
};

// The default output folder for an input: its base name without the extension
// plus ".streams", in the current folder ("movie.vob" gives "movie.streams").
std::string DefaultOutputFolder(const std::string& inputPath);
