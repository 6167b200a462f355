#include "tools/COutputFolder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string ErrnoText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The folder that holds path ("." for a bare name), and the last component.
void SplitPath(const std::string& path, std::string* parent, std::string* name)
{
    fs::path p(path);
    while (!p.empty() && p.filename().empty())
        p = p.parent_path();  // "out/" names "out"
    *name = p.filename().string();
    *parent = p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

}  // namespace

COutputFolder::COutputFolder(std::string finalPath, bool bReplace)
    : m_finalPath(std::move(finalPath)), m_bReplace(bReplace)
{
}

COutputFolder::~COutputFolder()
{
    if (!m_bCommitted && !m_workPath.empty()) {
        std::error_code ec;
        fs::remove_all(m_workPath, ec);
    }
}

std::string COutputFolder::Create()
{
    std::string parent, name;
    SplitPath(m_finalPath, &parent, &name);
    if (name.empty() || name == "." || name == "..")
        return "not a usable folder name";
    struct stat st;
    if (lstat(m_finalPath.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return "exists and is not a folder";
        std::error_code ec;
        if (!m_bReplace && !fs::is_empty(m_finalPath, ec))
            return "output folder exists and is not empty (use --force to replace it)";
    } else if (errno != ENOENT) {
        return ErrnoText("cannot look at the output folder", errno);
    }
    // A fresh name beside the final folder, made with the user's usual mode
    // (mkdtemp would make it private to the user).
    const std::string prefix = parent + "/." + name + ".partial-" + std::to_string(getpid()) + "-";
    for (unsigned attempt = 0;; ++attempt) {
        std::string candidate = prefix + std::to_string(attempt);
        if (mkdir(candidate.c_str(), 0777) == 0) {
            m_workPath = std::move(candidate);
            break;
        }
        if (errno != EEXIST || attempt >= 1000)
            return ErrnoText("cannot create a folder beside it", errno);
    }
    return std::string();
}

std::string COutputFolder::Commit()
{
    if (m_workPath.empty())
        return "no output folder was created";
    if (rename(m_workPath.c_str(), m_finalPath.c_str()) == 0) {
        m_bCommitted = true;
        return std::string();
    }
    const int error = errno;
    if (!(m_bReplace && (error == ENOTEMPTY || error == EEXIST)))
        return ErrnoText("cannot move the output into place", error);
    // Replace an existing folder: swap both in one step where the file system
    // can, so the final path always names a whole output; the old one then
    // lives at the work path and goes with the destructor's cleanup.
    if (renameat2(AT_FDCWD, m_workPath.c_str(), AT_FDCWD, m_finalPath.c_str(), RENAME_EXCHANGE) == 0) {
        std::error_code ec;
        fs::remove_all(m_workPath, ec);
        m_bCommitted = true;
        return std::string();
    }
    // No exchange on this file system: move the old folder aside first.
    const std::string old = m_workPath + ".old";
    if (rename(m_finalPath.c_str(), old.c_str()) != 0)
        return ErrnoText("cannot move the old output folder aside", errno);
    if (rename(m_workPath.c_str(), m_finalPath.c_str()) != 0) {
        const int moveError = errno;
        rename(old.c_str(), m_finalPath.c_str());
        return ErrnoText("cannot move the output into place", moveError);
    }
    std::error_code ec;
    fs::remove_all(old, ec);
    m_bCommitted = true;
    return std::string();
}

std::string DefaultOutputFolder(const std::string& inputPath)
{
    fs::path p(inputPath);
    std::string stem = p.stem().string();
    if (stem.empty() || stem == "." || stem == "..")
        stem = "output";
    return stem + ".streams";
}
