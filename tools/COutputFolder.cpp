#include "tools/COutputFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tools/JsonText.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestName = "manifest.json";
// A manifest larger than this is no manifest of ours.
constexpr std::uintmax_t kManifestLimit = 64u << 20;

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

// True when inner is outer or lies below it; both absolute and canonical.
bool IsAtOrBelow(const fs::path& inner, const fs::path& outer)
{
    const auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return mismatch.first == outer.end();
}

// The names an earlier run wrote into folder, by its manifest: the manifest
// itself and every pin's stream and index file. False with *pWhy set when the
// folder has no manifest of ours.
bool ManifestFiles(const std::string& folder, std::set<std::string>* pNames, std::string* pWhy)
{
    const std::string path = folder + "/" + kManifestName;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kManifestLimit) {
        *pWhy = "no earlier run wrote it (it has no manifest.json)";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The input's name may hold escaped bytes, which the parser would refuse.
    const nlohmann::json manifest = nlohmann::json::parse(JsonWithoutByteEscapes(text), nullptr, false);
    if (!manifest.is_object() || !manifest.contains("pins") || !manifest["pins"].is_array()) {
        *pWhy = "its manifest.json is not one an earlier run wrote";
        return false;
    }
    pNames->insert(kManifestName);
    for (const nlohmann::json& pin : manifest["pins"]) {
        if (!pin.is_object())
            continue;
        for (const char* key : {"file", "index_file"}) {
            const auto it = pin.find(key);
            if (it != pin.end() && it->is_string())
                pNames->insert(it->get<std::string>());
        }
    }
    // A DVD title's chapters file sits beside its streams.
    if (const auto it = manifest.find("chapters_file"); it != manifest.end() && it->is_string())
        pNames->insert(it->get<std::string>());
    return true;
}

// Whether an entry of a folder is the input file under another name.
bool IsSameFile(const struct stat& a, const struct stat* pInput)
{
    return pInput && a.st_dev == pInput->st_dev && a.st_ino == pInput->st_ino;
}

// The running process that owns a temporary folder name ".NAME.partial-PID-...",
// or 0 when the name is not one.
pid_t PartialOwner(const std::string& entry, const std::string& prefix)
{
    if (entry.compare(0, prefix.size(), prefix) != 0)
        return 0;
    pid_t pid = 0;
    std::size_t i = prefix.size();
    for (; i < entry.size() && entry[i] >= '0' && entry[i] <= '9' && pid < 100000000; ++i)
        pid = pid * 10 + (entry[i] - '0');
    return i < entry.size() && entry[i] == '-' ? pid : 0;
}

// Removes the temporary folders that runs into parent/name left when they were
// killed: those whose process no longer exists. Only the plain files in them
// go (a run writes nothing else), so a folder holding more is left alone.
void RemoveStalePartials(const std::string& parent, const std::string& name)
{
    const std::string prefix = "." + name + ".partial-";
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        const pid_t pid = PartialOwner(entry, prefix);
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        const std::string folder = parent + "/" + entry;
        struct stat st;
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        std::error_code ecInner;
        for (fs::directory_iterator file(folder, ecInner), fileEnd; !ecInner && file != fileEnd;
             file.increment(ecInner)) {
            struct stat fileStat;
            if (lstat(file->path().c_str(), &fileStat) == 0 && S_ISREG(fileStat.st_mode))
                unlink(file->path().c_str());
        }
        rmdir(folder.c_str());
    }
}

}  // namespace

COutputFolder::COutputFolder(std::string finalPath, bool bReplace, std::string inputPath)
    : m_finalPath(std::move(finalPath)), m_inputPath(std::move(inputPath)), m_bReplace(bReplace)
{
}

COutputFolder::~COutputFolder()
{
    if (!m_bCommitted && !m_workPath.empty()) {
        std::error_code ec;
        fs::remove_all(m_workPath, ec);
    }
}

std::string COutputFolder::CheckReplaceable() const
{
    std::error_code ec;
    const fs::path folder = fs::canonical(m_finalPath, ec);
    if (ec)
        return ErrnoText("cannot look at the output folder", ec.value());
    const fs::path current = fs::canonical(".", ec);
    if (ec || IsAtOrBelow(current, folder))
        return "is the current folder or holds it; refusing to replace it";
    // The input by the name given (a link in the folder is the input too) and
    // by what that name leads to.
    struct stat inputStat;
    const bool bInput = !m_inputPath.empty() && stat(m_inputPath.c_str(), &inputStat) == 0;
    if (!m_inputPath.empty()) {
        const fs::path input(m_inputPath);
        const fs::path inputFolder = fs::canonical(input.has_parent_path() ? input.parent_path() : fs::path("."), ec);
        const bool bBelowByName = !ec && IsAtOrBelow(inputFolder / input.filename(), folder);
        const fs::path target = fs::canonical(input, ec);
        if (bBelowByName || (!ec && IsAtOrBelow(target, folder)))
            return "holds the input file; refusing to replace it";
    }

    bool bEmpty = true;
    for (fs::directory_iterator it(m_finalPath, ec), end; !ec && it != end; it.increment(ec))
        bEmpty = false;
    if (ec)
        return ErrnoText("cannot look at the output folder", ec.value());
    if (bEmpty)
        return std::string();
    if (!m_bReplace)
        return "output folder exists and is not empty (use --force to replace it)";

    std::set<std::string> names;
    std::string why;
    if (!ManifestFiles(m_finalPath, &names, &why))
        return why + "; refusing to replace it";
    for (fs::directory_iterator it(m_finalPath, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        struct stat st;
        const bool bPlain = lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (bPlain && IsSameFile(st, bInput ? &inputStat : nullptr))
            return "holds the input file (as " + entry + "); refusing to replace it";
        if (!bPlain || names.count(entry) == 0)
            return "holds " + entry + ", which no earlier run wrote; refusing to replace it";
    }
    if (ec)
        return ErrnoText("cannot look at the output folder", ec.value());
    return std::string();
}

std::string COutputFolder::Create()
{
    std::string parent, name;
    SplitPath(m_finalPath, &parent, &name);
    if (name.empty() || name == "." || name == "..")
        return "not a usable folder name";
    RemoveStalePartials(parent, name);
    struct stat st;
    if (lstat(m_finalPath.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return "exists and is not a folder";
        const std::string problem = CheckReplaceable();
        if (!problem.empty())
            return problem;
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

void COutputFolder::RemoveReplaced(const std::string& oldPath, std::string* pKept) const
{
    std::set<std::string> names;
    std::string why;
    ManifestFiles(oldPath, &names, &why);
    struct stat inputStat;
    const bool bInput = !m_inputPath.empty() && stat(m_inputPath.c_str(), &inputStat) == 0;
    std::error_code ec;
    for (fs::directory_iterator it(oldPath, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st;
        if (names.count(it->path().filename().string()) != 0 && lstat(it->path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && !IsSameFile(st, bInput ? &inputStat : nullptr))
            unlink(it->path().c_str());
    }
    if (rmdir(oldPath.c_str()) == 0)
        return;
    // Something appeared that no run wrote: it stays, where the user sees it.
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const std::string kept = m_finalPath + ".replaced-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        if (rename(oldPath.c_str(), kept.c_str()) == 0) {
            *pKept = kept;
            return;
        }
        if (errno != EEXIST && errno != ENOTEMPTY)
            break;
    }
    *pKept = oldPath;
}

std::string COutputFolder::Commit(std::string* pKept)
{
    pKept->clear();
    if (m_workPath.empty())
        return "no output folder was created";
    if (rename(m_workPath.c_str(), m_finalPath.c_str()) == 0) {
        m_bCommitted = true;
        return std::string();
    }
    const int error = errno;
    if (!(m_bReplace && (error == ENOTEMPTY || error == EEXIST)))
        return ErrnoText("cannot move the output into place", error);
    // The folder may have appeared or changed since Create: it is judged again.
    const std::string problem = CheckReplaceable();
    if (!problem.empty())
        return problem;
    // Replace an existing folder: swap both in one step where the file system
    // can, so the final path always names a whole output; the old one then
    // lives at the work path until what it holds of an earlier run is removed.
    if (renameat2(AT_FDCWD, m_workPath.c_str(), AT_FDCWD, m_finalPath.c_str(), RENAME_EXCHANGE) == 0) {
        m_bCommitted = true;
        RemoveReplaced(m_workPath, pKept);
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
    m_bCommitted = true;
    RemoveReplaced(old, pKept);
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
