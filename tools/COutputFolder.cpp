#include "tools/COutputFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "host/CFileSource.h"
#include "tools/JsonText.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "mpegsplit";
constexpr const char* kManifestName = "manifest.json";
constexpr const char* kMarkerName = ".mpegsplit-run";
// A manifest or marker larger than this is no file of ours.
constexpr off_t kManifestLimit = 64 << 20;
// What refusing to touch a folder is reported with.
constexpr HRESULT kRefused = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);

FolderProblem ErrnoProblem(const std::string& what, int error)
{
    return {what + ": " + std::strerror(error), HResultFromErrno(error)};
}

FolderProblem Refusal(const std::string& why) { return {why, kRefused}; }

// Closes a descriptor when it goes.
class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// The folder that holds path ("." for a bare name, "/" for one in the root) and
// the last component; the name is empty for the root itself. No loop over the
// components: trailing slashes go first, then one search for the last slash.
void SplitPath(const std::string& path, std::string* parent, std::string* name)
{
    std::string p = path;
    while (!p.empty() && p.back() == '/')
        p.pop_back();  // "out/" names "out"; "/" and "//" leave nothing
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        *parent = ".";
        *name = p;
        return;
    }
    *name = p.substr(slash + 1);
    std::size_t end = slash;
    while (end > 0 && p[end - 1] == '/')
        --end;
    *parent = end == 0 ? std::string("/") : p.substr(0, end);
}

// True when inner is outer or lies below it; both absolute and canonical.
bool IsAtOrBelow(const fs::path& inner, const fs::path& outer)
{
    const auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return mismatch.first == outer.end();
}

// A name a run writes directly into its folder: no path, no dot entry.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Reads a small regular file of the user's own in a folder, not through a
// link. False when it is not one.
bool ReadOwnFile(int dirFd, const char* name, std::string* pText)
{
    CFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size > kManifestLimit)
        return false;
    pText->assign(static_cast<std::size_t>(st.st_size), '\0');
    LONG cbRead = 0;
    if (FAILED(PreadFully(fd.Get(), 0, static_cast<LONG>(st.st_size), reinterpret_cast<BYTE*>(pText->data()),
                          &cbRead)))
        return false;
    pText->resize(static_cast<std::size_t>(cbRead));
    return true;
}

// The files a run of this program wrote into a folder, by its manifest: name
// to size on disk as the run left it ("file_bytes", "index_bytes"; -1: any
// size, for the manifest itself). Empty reason on success.
std::string ManifestFiles(int dirFd, std::map<std::string, long long>* pFiles)
{
    std::string text;
    struct stat st {};
    if (::fstatat(dirFd, kManifestName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return "no earlier run wrote it (it has no manifest.json)";
    if (!ReadOwnFile(dirFd, kManifestName, &text))
        return "its manifest.json is not a plain file of yours that an earlier run wrote";
    // The input's name may hold escaped bytes, which the parser would refuse.
    const nlohmann::json manifest = nlohmann::json::parse(JsonWithoutByteEscapes(text), nullptr, false);
    if (!manifest.is_object() || !manifest.contains("pins") || !manifest["pins"].is_array())
        return "its manifest.json is not one an earlier run wrote";
    const auto program = manifest.find("program");
    const auto runId = manifest.find("run_id");
    if (program == manifest.end() && runId == manifest.end())
        return "its manifest.json is not one an earlier run wrote (it names no program and run id, as those of "
               "older versions did not either: such a folder is yours to remove)";
    if (program == manifest.end() || *program != kProgram || runId == manifest.end() || !runId->is_string() ||
        runId->get<std::string>().empty())
        return "its manifest.json is not one an earlier run wrote";
    (*pFiles)[kManifestName] = -1;
    for (const nlohmann::json& pin : manifest["pins"]) {
        if (!pin.is_object())
            return "its manifest.json is not one an earlier run wrote";
        for (const auto& [fileKey, sizeKey] : {std::pair{"file", "file_bytes"}, std::pair{"index_file", "index_bytes"},
                                             std::pair{"idx_file", "idx_bytes"},
                                             std::pair{"payload_file", "payload_file_bytes"}}) {
            const auto file = pin.find(fileKey);
            if (file == pin.end())
                continue;
            const auto size = pin.find(sizeKey);
            if (!file->is_string() || !IsPlainName(file->get<std::string>()) || *file == kManifestName ||
                size == pin.end() || !size->is_number_unsigned())
                return "its manifest.json is not one an earlier run wrote";
            (*pFiles)[file->get<std::string>()] = size->get<long long>();
        }
    }
    // A DVD title's chapters file sits beside its streams.
    if (const auto file = manifest.find("chapters_file"); file != manifest.end()) {
        const auto size = manifest.find("chapters_bytes");
        if (!file->is_string() || !IsPlainName(file->get<std::string>()) || *file == kManifestName ||
            size == manifest.end() || !size->is_number_unsigned())
            return "its manifest.json is not one an earlier run wrote";
        (*pFiles)[file->get<std::string>()] = size->get<long long>();
    }
    return std::string();
}

// Whether an entry of a folder is the input file under another name.
bool IsSameFile(const struct stat& a, const struct stat* pInput)
{
    return pInput && a.st_dev == pInput->st_dev && a.st_ino == pInput->st_ino;
}

// Why an entry of a folder is not a file a run wrote: regular, the user's own,
// one link, and the size expected (-1: any). Empty when it is.
std::string NotOurs(int dirFd, const std::string& name, long long llExpected, const struct stat* pInput)
{
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return "holds " + name + ", which cannot be looked at";
    if (S_ISREG(st.st_mode) && IsSameFile(st, pInput))
        return "holds the input file (as " + name + ")";
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
        return "holds " + name + ", which no earlier run wrote";
    if (llExpected >= 0 && static_cast<long long>(st.st_size) != llExpected)
        return "holds " + name + ", which is not the size its manifest gives (" + std::to_string(llExpected) +
               " bytes): it changed since a run wrote it";
    return std::string();
}

// The names in a folder, dot entries apart; false when it cannot be read.
bool FolderNames(int dirFd, std::vector<std::string>* pNames)
{
    const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* pDir = ::fdopendir(fd);
    if (!pDir) {
        ::close(fd);
        return false;
    }
    errno = 0;
    while (const dirent* pEntry = ::readdir(pDir)) {
        const std::string name = pEntry->d_name;
        if (name != "." && name != "..")
            pNames->push_back(name);
    }
    const bool bRead = errno == 0;
    ::closedir(pDir);
    return bRead;
}

// Judges a folder against what a run wrote (its manifest's files): empty when
// every entry is one; *pOurs gets the entries that are.
std::string JudgeFolder(int dirFd, const std::map<std::string, long long>& files, const struct stat* pInput,
                        std::vector<std::string>* pOurs)
{
    std::vector<std::string> names;
    if (!FolderNames(dirFd, &names))
        return "cannot be read";
    std::string why;
    for (const std::string& name : names) {
        const auto it = files.find(name);
        std::string notOurs = it == files.end() ? "holds " + name + ", which no earlier run wrote"
                                                : NotOurs(dirFd, name, it->second, pInput);
        if (notOurs.empty())
            pOurs->push_back(name);
        else if (why.empty() || notOurs.rfind("holds the input", 0) == 0)
            why = std::move(notOurs);  // the input is the gravest reason
    }
    return why;
}

// A fresh run id: 128 random bits in hex.
std::string NewRunId()
{
    std::random_device random;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof(part), "%08x", static_cast<unsigned>(random()));
        id += part;
    }
    return id;
}

// The process and run id of a temporary folder name ".NAME.partial-PID-RUNID"
// (the run id may carry ".old", a replaced folder moved aside); false when the
// name is not one.
bool ParsePartialName(const std::string& entry, const std::string& prefix, pid_t* pPid, std::string* pRunId)
{
    if (entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    pid_t pid = 0;
    std::size_t i = prefix.size();
    for (; i < entry.size() && entry[i] >= '0' && entry[i] <= '9' && pid < 100000000; ++i)
        pid = pid * 10 + (entry[i] - '0');
    if (i == prefix.size() || i >= entry.size() || entry[i] != '-' || pid <= 0)
        return false;
    *pPid = pid;
    *pRunId = entry.substr(i + 1);
    return true;
}

}  // namespace

COutputFolder::COutputFolder(std::string finalPath, bool bReplace, std::string inputPath)
    : m_finalPath(std::move(finalPath)), m_inputPath(std::move(inputPath)), m_bReplace(bReplace)
{
}

std::string COutputFolder::InParent(const std::string& name) const
{
    return m_parentPath == "." ? name : m_parentPath == "/" ? "/" + name : m_parentPath + "/" + name;
}

COutputFolder::~COutputFolder()
{
    if (!m_bCommitted && m_workFd >= 0) {
        // Only what this run made goes, through the folder it made; the folder
        // itself only while its name still leads to it.
        for (const std::string& name : m_claimed)
            ::unlinkat(m_workFd, name.c_str(), 0);
        ::unlinkat(m_workFd, kMarkerName, 0);
        struct stat st {};
        if (::fstatat(m_parentFd, m_workName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            st.st_dev == m_workDev && st.st_ino == m_workIno)
            ::unlinkat(m_parentFd, m_workName.c_str(), AT_REMOVEDIR);
    }
    if (m_workFd >= 0)
        ::close(m_workFd);
    if (m_parentFd >= 0)
        ::close(m_parentFd);
}

FolderProblem COutputFolder::CheckReplaceable() const
{
    std::error_code ec;
    const fs::path folder = fs::canonical(m_finalPath, ec);
    if (ec)
        return ErrnoProblem("cannot look at the output folder", ec.value());
    const fs::path current = fs::canonical(".", ec);
    if (ec || IsAtOrBelow(current, folder))
        return Refusal("is the current folder or holds it; refusing to replace it");
    // The input by the name given (a link in the folder is the input too) and
    // by what that name leads to.
    struct stat inputStat {};
    const bool bInput = !m_inputPath.empty() && ::stat(m_inputPath.c_str(), &inputStat) == 0;
    if (!m_inputPath.empty()) {
        const fs::path input(m_inputPath);
        const fs::path inputFolder = fs::canonical(input.has_parent_path() ? input.parent_path() : fs::path("."), ec);
        const bool bBelowByName = !ec && IsAtOrBelow(inputFolder / input.filename(), folder);
        const fs::path target = fs::canonical(input, ec);
        if (bBelowByName || (!ec && IsAtOrBelow(target, folder)))
            return Refusal("holds the input file; refusing to replace it");
    }

    CFd dirFd(::openat(m_parentFd, m_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dirFd.Get() < 0)
        return ErrnoProblem("cannot look at the output folder", errno);
    struct stat st {};
    std::vector<std::string> names;
    if (::fstat(dirFd.Get(), &st) != 0 || !FolderNames(dirFd.Get(), &names))
        return ErrnoProblem("cannot look at the output folder", errno ? errno : EIO);
    // The user's way of saying "not this folder": it is never written into or replaced.
    if ((st.st_mode & 0222) == 0 || ::faccessat(m_parentFd, m_name.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) != 0)
        return Refusal("the output folder is read-only; refusing to replace it");
    if (names.empty())
        return {};
    if (!m_bReplace)
        return {"output folder exists and is not empty (use --force to replace it)",
                kRefused};

    std::map<std::string, long long> files;
    const std::string why = ManifestFiles(dirFd.Get(), &files);
    if (!why.empty())
        return Refusal(why + "; refusing to replace it");
    std::vector<std::string> ours;
    const std::string notOurs = JudgeFolder(dirFd.Get(), files, bInput ? &inputStat : nullptr, &ours);
    if (!notOurs.empty())
        return Refusal(notOurs + "; refusing to replace it");
    return {};
}

void COutputFolder::RemoveStalePartials()
{
    const std::string prefix = "." + m_name + ".partial-";
    std::vector<std::string> entries;
    if (!FolderNames(m_parentFd, &entries))
        return;
    for (const std::string& entry : entries) {
        pid_t pid = 0;
        std::string runId;
        if (!ParsePartialName(entry, prefix, &pid, &runId) || pid == ::getpid() || ::kill(pid, 0) == 0 ||
            errno != ESRCH)
            continue;
        const std::string shown = InParent(entry);
        CFd dirFd(::openat(m_parentFd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (dirFd.Get() < 0 || ::fstat(dirFd.Get(), &st) != 0 || st.st_uid != ::geteuid()) {
            m_notes.push_back(shown + ": left alone: not a folder of yours that a run of mpegsplit made");
            continue;
        }
        // A replaced folder moved aside is judged by its manifest, a temporary
        // folder by its run marker.
        constexpr const char* kAside = ".old";
        const bool bAside = runId.size() > 4 && runId.compare(runId.size() - 4, 4, kAside) == 0;
        std::map<std::string, long long> files;
        std::string why;
        if (bAside) {
            why = ManifestFiles(dirFd.Get(), &files);
        } else {
            std::string marker;
            const std::string expected = std::string(kProgram) + " run " + runId + "\n";
            if (!ReadOwnFile(dirFd.Get(), kMarkerName, &marker) || marker.compare(0, expected.size(), expected) != 0) {
                why = "it has no run marker of mpegsplit's naming its run";
            } else {
                files[kMarkerName] = -1;
                for (std::size_t at = expected.size(); at < marker.size();) {
                    const std::size_t end = marker.find('\n', at);
                    if (end == std::string::npos)
                        break;  // a name the run was writing when it was killed
                    const std::string name = marker.substr(at, end - at);
                    if (IsPlainName(name))
                        files[name] = -1;
                    at = end + 1;
                }
            }
        }
        std::vector<std::string> ours;
        if (why.empty())
            why = JudgeFolder(dirFd.Get(), files, nullptr, &ours);
        if (!why.empty()) {
            m_notes.push_back(shown + ": left alone: " + why);
            continue;
        }
        // The marker goes last, so that a folder half cleaned is still ours.
        std::stable_partition(ours.begin(), ours.end(), [](const std::string& n) { return n != kMarkerName; });
        for (const std::string& name : ours)
            ::unlinkat(dirFd.Get(), name.c_str(), 0);
        if (::unlinkat(m_parentFd, entry.c_str(), AT_REMOVEDIR) != 0)
            m_notes.push_back(shown + ": left alone: something was added to it while it was cleaned");
    }
}

FolderProblem COutputFolder::Create()
{
    SplitPath(m_finalPath, &m_parentPath, &m_name);
    if (m_name.empty())
        return {"is the root folder, not a usable output folder name", E_INVALIDARG};
    if (m_name == "." || m_name == "..")
        return {"not a usable output folder name (it must end in a folder's own name)", E_INVALIDARG};
    m_parentFd = ::open(m_parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_parentFd < 0)
        return ErrnoProblem("cannot open the folder it goes in (" + m_parentPath + ")", errno);
    RemoveStalePartials();
    struct stat st {};
    if (::fstatat(m_parentFd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(st.st_mode))
            return Refusal("exists and is not a folder");
        const FolderProblem problem = CheckReplaceable();
        if (problem)
            return problem;
    } else if (errno != ENOENT) {
        return ErrnoProblem("cannot look at the output folder", errno);
    }
    // A fresh name beside the final folder, made with the user's usual mode
    // (mkdtemp would make it private to the user); the run id makes it one
    // that no other run has made or will make.
    for (unsigned attempt = 0;; ++attempt) {
        m_runId = NewRunId();
        m_workName = "." + m_name + ".partial-" + std::to_string(::getpid()) + "-" + m_runId;
        if (::mkdirat(m_parentFd, m_workName.c_str(), 0777) == 0)
            break;
        if (errno != EEXIST || attempt >= 10)
            return ErrnoProblem("cannot create a folder beside it", errno);
    }
    m_workPath = InParent(m_workName);
    m_workFd = ::openat(m_parentFd, m_workName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_workFd < 0 || ::fstat(m_workFd, &st) != 0 || st.st_uid != ::geteuid()) {
        const int error = m_workFd < 0 ? errno : EPERM;
        ::unlinkat(m_parentFd, m_workName.c_str(), AT_REMOVEDIR);
        return ErrnoProblem("cannot open the folder made beside it", error);
    }
    m_workDev = st.st_dev;
    m_workIno = st.st_ino;
    const std::string marker = std::string(kProgram) + " run " + m_runId + "\n";
    CFd fd(::openat(m_workFd, kMarkerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.Get() < 0 || ::write(fd.Get(), marker.data(), marker.size()) != static_cast<ssize_t>(marker.size()))
        return ErrnoProblem("cannot write into the folder made beside it", errno ? errno : EIO);
    return {};
}

int COutputFolder::Claim(const std::string& name)
{
    if (m_workFd < 0)
        return EBADF;
    if (!IsPlainName(name) || name == kMarkerName)
        return EINVAL;
    CFd fd(::openat(m_workFd, kMarkerName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Get() < 0)
        return errno;
    const std::string line = name + "\n";
    if (::write(fd.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return errno ? errno : EIO;
    m_claimed.push_back(name);
    return 0;
}

int COutputFolder::WriteFile(const std::string& name, const std::string& text)
{
    if (const int error = Claim(name))
        return error;
    const int fd = ::openat(m_workFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    std::size_t cbDone = 0;
    int error = 0;
    while (cbDone < text.size()) {
        const ssize_t n = ::write(fd, text.data() + cbDone, text.size() - cbDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        cbDone += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

long long COutputFolder::FileSize(const std::string& name) const
{
    struct stat st {};
    if (m_workFd < 0 || ::fstatat(m_workFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<long long>(st.st_size);
}

void COutputFolder::RemoveReplaced(const std::string& oldName, std::string* pKept) const
{
    struct stat inputStat {};
    const bool bInput = !m_inputPath.empty() && ::stat(m_inputPath.c_str(), &inputStat) == 0;
    CFd dirFd(::openat(m_parentFd, oldName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dirFd.Get() >= 0) {
        std::map<std::string, long long> files;
        std::vector<std::string> ours;
        if (ManifestFiles(dirFd.Get(), &files).empty())
            JudgeFolder(dirFd.Get(), files, bInput ? &inputStat : nullptr, &ours);
        // The manifest last: while anything of the run is left, it says what.
        std::stable_partition(ours.begin(), ours.end(), [](const std::string& n) { return n != kManifestName; });
        for (const std::string& name : ours)
            ::unlinkat(dirFd.Get(), name.c_str(), 0);
        if (::unlinkat(m_parentFd, oldName.c_str(), AT_REMOVEDIR) == 0)
            return;
    }
    // Something appeared that no run wrote: it stays, where the user sees it.
    const std::string oldPath = InParent(oldName);
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const std::string keptName = m_name + ".replaced-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        if (::renameat2(m_parentFd, oldName.c_str(), m_parentFd, keptName.c_str(), RENAME_NOREPLACE) == 0) {
            *pKept = InParent(keptName);
            return;
        }
        if (errno != EEXIST && errno != ENOTEMPTY)
            break;
    }
    *pKept = oldPath;
}

FolderProblem COutputFolder::Commit(std::string* pKept)
{
    pKept->clear();
    if (m_workFd < 0)
        return {"no output folder was created", E_UNEXPECTED};
    // The name must still lead to the folder this run made and wrote through
    // its descriptor: one swapped for another folder or a link is not ours.
    struct stat st {};
    if (::fstatat(m_parentFd, m_workName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != m_workDev || st.st_ino != m_workIno)
        return {"the temporary folder " + m_workPath + " was moved or replaced while the run wrote it; nothing was "
                "committed",
                HRESULT_FROM_WIN32(ERROR_FILE_INVALID)};
    if (::unlinkat(m_workFd, kMarkerName, 0) != 0)
        return ErrnoProblem("cannot finish the temporary folder " + m_workPath, errno);
    if (::renameat2(m_parentFd, m_workName.c_str(), m_parentFd, m_name.c_str(), RENAME_NOREPLACE) == 0 ||
        (errno == EINVAL && ::renameat(m_parentFd, m_workName.c_str(), m_parentFd, m_name.c_str()) == 0)) {
        m_bCommitted = true;
        return {};
    }
    int error = errno;
    // An empty folder in the way (allowed by Create) is replaced by a plain
    // rename, which only succeeds while it is still empty.
    if ((error == EEXIST || error == ENOTEMPTY) &&
        ::renameat(m_parentFd, m_workName.c_str(), m_parentFd, m_name.c_str()) == 0) {
        m_bCommitted = true;
        return {};
    }
    error = errno;
    if (!(m_bReplace && (error == ENOTEMPTY || error == EEXIST)))
        return ErrnoProblem("cannot move the output into place", error);
    // The folder may have appeared or changed since Create: it is judged again.
    const FolderProblem problem = CheckReplaceable();
    if (problem)
        return problem;
    // Replace an existing folder: swap both in one step where the file system
    // can, so the final path always names a whole output; the old one then
    // lives at the work name until what it holds of an earlier run is removed.
    if (::renameat2(m_parentFd, m_workName.c_str(), m_parentFd, m_name.c_str(), RENAME_EXCHANGE) == 0) {
        m_bCommitted = true;
        RemoveReplaced(m_workName, pKept);
        return {};
    }
    // No exchange on this file system: move the old folder aside first.
    const std::string old = m_workName + ".old";
    if (::renameat(m_parentFd, m_name.c_str(), m_parentFd, old.c_str()) != 0)
        return ErrnoProblem("cannot move the old output folder aside", errno);
    if (::renameat(m_parentFd, m_workName.c_str(), m_parentFd, m_name.c_str()) != 0) {
        const int moveError = errno;
        ::renameat(m_parentFd, old.c_str(), m_parentFd, m_name.c_str());
        return ErrnoProblem("cannot move the output into place", moveError);
    }
    m_bCommitted = true;
    RemoveReplaced(old, pKept);
    return {};
}

std::string DefaultOutputFolder(const std::string& inputPath)
{
    fs::path p(inputPath);
    std::string stem = p.stem().string();
    if (stem.empty() || stem == "." || stem == "..")
        stem = "output";
    return stem + ".streams";
}
