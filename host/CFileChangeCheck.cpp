#include "host/CFileChangeCheck.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// "The volume for a file has been externally altered so that the opened file
// is no longer valid": a file that shrank or was replaced while it was read.
constexpr HRESULT kFileChanged = HRESULT_FROM_WIN32(ERROR_FILE_INVALID);

}  // namespace

void CFileChangeCheck::Watch(int fd, const char* pszName)
{
    struct stat st {};
    const bool bRegular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_llOpenSize = bRegular ? static_cast<LONGLONG>(st.st_size) : 0;
    m_absolutePath.clear();
    if (bRegular) {
        m_absolutePath = pszName;
        if (pszName[0] != '/') {
            char cwd[4096];
            if (::getcwd(cwd, sizeof(cwd)))
                m_absolutePath = std::string(cwd) + "/" + pszName;
        }
    }
}

void CFileChangeCheck::Forget()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_llOpenSize = 0;
    m_absolutePath.clear();
}

void CFileChangeCheck::ClearProblem()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_problem.clear();
}

HRESULT CFileChangeCheck::Check(int fd, LONGLONG llStart, LONG cbWanted, LONG cbRead)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_problem.empty())
        return kFileChanged;
    if (m_absolutePath.empty())
        return S_OK;  // no regular file: nothing to compare with
    const LONGLONG llEnd = llStart + cbRead;
    // Only a read that met the end of the file (or the size at Watch) can tell.
    if (cbRead >= cbWanted && llEnd < m_llOpenSize)
        return S_OK;
    struct stat open {}, named {};
    if (::fstat(fd, &open) != 0)
        return S_OK;  // the read itself succeeded; nothing is known to be wrong
    if (cbRead < cbWanted && llEnd < m_llOpenSize) {
        m_problem = "the file shrank while it was read (to " + std::to_string(static_cast<LONGLONG>(open.st_size)) +
                    " bytes, from " + std::to_string(m_llOpenSize) + " when it was opened)";
    } else if (::stat(m_absolutePath.c_str(), &named) != 0 || named.st_dev != open.st_dev ||
               named.st_ino != open.st_ino) {
        m_problem = "the file was replaced or removed while it was read";
    }
    return m_problem.empty() ? S_OK : kFileChanged;
}

std::string CFileChangeCheck::Problem()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_problem;
}
