#include "winapi/RegistryStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace registry {
namespace {

std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return {};
}

// The file a write replaces: a symbolic link is followed, so the link stays.
std::string WriteTarget(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            std::string r = real;
            std::free(real);
            return r;
        }
    }
    return path;
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool MakeFolders(const std::string& folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const std::string parent = FolderOf(folder);
    if (parent != folder && !MakeFolders(parent))
        return false;
    return mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

// Reads the whole file; a missing file reads as empty.
LONG ReadFileText(const std::string& path, std::string* out)
{
    out->clear();
    if (path.empty())
        return ERROR_SUCCESS;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ERROR_SUCCESS : ERROR_CANTREAD;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return ERROR_CANTREAD;
        }
        if (n == 0)
            break;
        out->append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return ERROR_SUCCESS;
}

}  // namespace

LONG LoadHive(const std::string& path, Hive* hive, ParseError* err)
{
    std::string raw;
    if (LONG r = ReadFileText(path, &raw); r != ERROR_SUCCESS)
        return r;
    ParseError local;
    if (!ParseRegFile(raw, hive, err ? err : &local))
        return ERROR_REGISTRY_CORRUPT;
    return ERROR_SUCCESS;
}

namespace {

bool WriteAll(int fd, const std::string& s)
{
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

LONG ReplaceFile(const std::string& target, const std::string& text)
{
    const std::string folder = FolderOf(target);
    std::string tmpl = target + ".XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd < 0)
        return ERROR_CANTWRITE;
    struct stat st;
    fchmod(fd, stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
    const bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0 || !ok || rename(tmpl.c_str(), target.c_str()) != 0) {
        unlink(tmpl.c_str());
        return ERROR_CANTWRITE;
    }
    const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return ERROR_SUCCESS;
}

// Serialises writers of this process; the flock serialises processes.
std::mutex g_writeLock;

// The exclusive lock on "<file>.lock", held while a read-modify-write runs. The
// holder removes the lock file before it unlocks, so none is left behind; a
// waiter that then gets the lock on the removed file sees that the name no
// longer leads to its file and starts again on the current one.
class CFileLock {
public:
    CFileLock() = default;
    ~CFileLock() { Release(); }
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    LONG Acquire(const std::string& target)
    {
        if (!MakeFolders(FolderOf(target)))
            return ERROR_CANTWRITE;
        const std::string path = target + ".lock";
        for (;;) {
            m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (m_fd < 0)
                return ERROR_CANTWRITE;
            while (flock(m_fd, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    close(m_fd);
                    m_fd = -1;
                    return ERROR_CANTWRITE;
                }
            }
            struct stat held {};
            struct stat named {};
            if (fstat(m_fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino)
                break;
            close(m_fd);
            m_fd = -1;
        }
        m_path = path;
        return ERROR_SUCCESS;
    }
    void Release()
    {
        if (m_fd >= 0) {
            unlink(m_path.c_str());
            flock(m_fd, LOCK_UN);
            close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
    std::string m_path;
};

// A batch of this thread's writes (CRegistryBatch): the contents read when it
// began, with the changes made since, held under both locks until it ends.
struct BatchState {
    std::unique_lock<std::mutex> guard;
    CFileLock lock;
    std::string target;
    Hive hive;
    bool dirty = false;
    int depth = 0;
};
thread_local BatchState* t_batch = nullptr;

}  // namespace

LONG CurrentHive(Hive* storage, Hive** out)
{
    if (t_batch) {
        *out = &t_batch->hive;
        return ERROR_SUCCESS;
    }
    *out = storage;
    return LoadHive(RegistryFilePath(), storage);
}

// Runs change on the current contents and stores the result when it reports a
// change. change returns the call's result; a failed result changes nothing.
LONG ModifyHive(const std::function<LONG(Hive&, bool&)>& change)
{
    if (t_batch) {
        bool changed = false;
        const LONG result = change(t_batch->hive, changed);
        if (result == ERROR_SUCCESS && changed)
            t_batch->dirty = true;
        return result;
    }
    const std::string path = RegistryFilePath();
    if (path.empty())
        return ERROR_CANTWRITE;
    const std::string target = WriteTarget(path);
    std::lock_guard<std::mutex> guard(g_writeLock);
    CFileLock lock;
    if (LONG r = lock.Acquire(target); r != ERROR_SUCCESS)
        return r;
    Hive hive;
    LONG result = LoadHive(target, &hive);
    if (result == ERROR_SUCCESS) {
        bool changed = false;
        result = change(hive, changed);
        if (result == ERROR_SUCCESS && changed)
            result = ReplaceFile(target, SerializeHive(hive));
    }
    return result;
}

}  // namespace registry

using namespace registry;

CRegistryBatch::CRegistryBatch()
{
    if (t_batch) {
        ++t_batch->depth;
        return;
    }
    const std::string path = RegistryFilePath();
    if (path.empty())
        return;
    auto state = std::make_unique<BatchState>();
    state->target = WriteTarget(path);
    state->guard = std::unique_lock<std::mutex>(g_writeLock);
    // When the batch cannot begin (no lock, a corrupt file) every call goes its
    // own way and reports the fault itself.
    if (state->lock.Acquire(state->target) != ERROR_SUCCESS || LoadHive(state->target, &state->hive) != ERROR_SUCCESS)
        return;
    state->depth = 1;
    m_pState = state.release();
    t_batch = static_cast<BatchState*>(m_pState);
}

CRegistryBatch::~CRegistryBatch() { Commit(); }

LONG CRegistryBatch::Commit()
{
    if (!m_pState) {
        if (t_batch && !m_bCommitted) {
            m_bCommitted = true;
            --t_batch->depth;
        }
        return ERROR_SUCCESS;
    }
    auto* state = static_cast<BatchState*>(m_pState);
    m_pState = nullptr;
    m_bCommitted = true;
    t_batch = nullptr;
    const LONG result = state->dirty ? ReplaceFile(state->target, SerializeHive(state->hive)) : ERROR_SUCCESS;
    delete state;  // releases the file lock, then the mutex
    return result;
}

std::string RegistryFilePath()
{
    if (const char* p = std::getenv("MPEGSPLIT_REGISTRY"); p && *p)
        return p;
    // A relative XDG_CONFIG_HOME is ignored, as the base-directory rules say.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
        return std::string(x) + "/mpegsplit/registry.reg";
    const std::string home = HomeFolder();
    if (home.empty())
        return {};
    return home + "/.config/mpegsplit/registry.reg";
}

std::string RegistryFileProblem()
{
    const std::string path = RegistryFilePath();
    Hive hive;
    ParseError err;
    switch (LoadHive(path, &hive, &err)) {
    case ERROR_SUCCESS:
        return {};
    case ERROR_REGISTRY_CORRUPT:
        return path + ":" + std::to_string(err.line) + ": " + err.what;
    default:
        return path + ": cannot be read";
    }
}
