// Running the mpegsplit command this build made, in a folder of the test's own,
// and reading what it wrote.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/Md5.h"

namespace cli_test {

namespace fs = std::filesystem;

struct CliResult {
    int status = -1;     // exit status, or 128 + signal
    std::string out;     // stdout
    std::string err;     // stderr
};

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string Md5Of(const std::string& bytes) { return CMd5::Of(bytes.data(), bytes.size()); }

inline std::string SamplePath(const char* name) { return std::string(MPEGSPLIT_SAMPLES_DIR) + "/" + name; }

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The names in a folder, sorted, dot files included.
inline std::vector<std::string> FolderEntries(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every stream file of a folder, by name, with the MD5 of its bytes (the
// manifest apart: it names the input and the run).
inline std::vector<std::pair<std::string, std::string>> StreamFiles(const fs::path& folder)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : FolderEntries(folder))
        if (name != "manifest.json")
            files.emplace_back(name, Md5Of(ReadFile(folder / name)));
    return files;
}

// Each test runs the command in a fresh folder with a registry file of its own.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "mpegsplit-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        setenv("MPEGSPLIT_REGISTRY", (m_folder / "registry.reg").c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }

    const fs::path& Folder() const { return m_folder; }
    // Where the next runs start, relative to the test's folder (default: itself).
    void RunIn(const fs::path& subfolder) { m_runIn = subfolder; }
    // Where the next runs' standard output goes (default: a file read by Wait);
    // a FIFO must have its reading end open.
    void StdoutTo(const fs::path& path) { m_stdout = path; }

    // Runs mpegsplit with the arguments in the test's folder and waits for it.
    // A file size limit makes every write beyond it fail (EFBIG).
    CliResult Run(const std::vector<std::string>& args, rlim_t cbFileLimit = RLIM_INFINITY)
    {
        return Wait(Start(args, cbFileLimit));
    }

    // Starts mpegsplit as Run does, without waiting; its process id. An
    // address-space limit makes allocations and thread stacks beyond it fail.
    pid_t Start(const std::vector<std::string>& args, rlim_t cbFileLimit = RLIM_INFINITY,
                rlim_t cbAddressSpace = RLIM_INFINITY)
    {
        const fs::path out = m_stdout.empty() ? m_folder / ".stdout" : m_stdout;
        const fs::path err = m_folder / ".stderr";
        // Everything the child needs is made before the fork: after it, only
        // calls that are safe in a copy of a threaded process.
        const std::string workingFolder = (m_folder / m_runIn).string();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(MPEGSPLIT_CLI));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int fdErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int fdIn = open("/dev/null", O_RDONLY);
            if (fdOut < 0 || fdErr < 0 || fdIn < 0 || dup2(fdOut, 1) < 0 || dup2(fdErr, 2) < 0 || dup2(fdIn, 0) < 0 ||
                chdir(workingFolder.c_str()) != 0)
                _exit(127);
            if (cbFileLimit != RLIM_INFINITY) {
                const rlimit limit{cbFileLimit, cbFileLimit};
                signal(SIGXFSZ, SIG_IGN);
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    _exit(127);
            }
            if (cbAddressSpace != RLIM_INFINITY) {
                const rlimit limit{cbAddressSpace, cbAddressSpace};
                if (setrlimit(RLIMIT_AS, &limit) != 0)
                    _exit(127);
            }
            execv(MPEGSPLIT_CLI, argv.data());
            _exit(127);
        }
        return pid;
    }

    // Waits for a run Start began. With a guard, a run still going after it is
    // killed and reported with status -2: a hang fails the test instead of
    // stopping the suite.
    CliResult Wait(pid_t pid, std::chrono::seconds guard = std::chrono::seconds(0))
    {
        CliResult result;
        int status = 0;
        if (pid < 0)
            return result;
        const auto deadline = std::chrono::steady_clock::now() + guard;
        pid_t done = 0;
        while (guard.count() > 0 && (done = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            usleep(10000);
        if (done < 0)
            return result;
        bool bKilled = false;
        if (done == 0 && guard.count() > 0) {
            kill(pid, SIGKILL);
            bKilled = true;
        }
        if (done == 0 && waitpid(pid, &status, 0) != pid)
            return result;
        result.status = bKilled ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadFile(m_folder / ".stdout");
        result.err = ReadFile(m_folder / ".stderr");
        fs::remove(m_folder / ".stdout");
        fs::remove(m_folder / ".stderr");
        return result;
    }

private:
    fs::path m_folder;
    fs::path m_runIn;
    fs::path m_stdout;
};

// A run that should end at once is given this long before it counts as hung.
constexpr std::chrono::seconds kGuard(60);

// Polls done() until it holds or kGuard passes; whether it held. For what a
// test watches from outside a child process (its files), which has no
// handshake to wait on.
inline bool WaitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace cli_test
