#include "tools/CTrackedFileSource.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

namespace {

// Reported beyond the current size while the file may grow: more than one read
// block of the splitter, so the reader always asks for the next one.
constexpr LONGLONG kFollowHeadroom = 1 << 20;
// How often a waiting read looks at the file again.
constexpr DWORD kPollMilliseconds = 50;
// "The volume for a file has been externally altered so that the opened file
// is no longer valid": what a followed file that shrank or was replaced gives.
constexpr HRESULT kFileChanged = HRESULT_FROM_WIN32(ERROR_FILE_INVALID);

}  // namespace

CTrackedFileSource::CTrackedFileSource(HRESULT* phr) : CFileSource(L"CTrackedFileSource", phr) {}

void CTrackedFileSource::Follow(const char* pszPath, double dIdleSeconds)
{
    std::lock_guard<std::mutex> lock(m_mutexFollow);
    m_bFollow = true;
    m_bEnded = false;
    m_path = pszPath;
    m_idle = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dIdleSeconds));
    m_lastGrowth = Clock::now();
}

bool CTrackedFileSource::GrowthEnded()
{
    // Once ended (always, when not following) nothing can start it again: the
    // file is not looked at, so the length asked after every block costs no
    // system call.
    {
        std::lock_guard<std::mutex> lock(m_mutexFollow);
        if (m_bEnded)
            return true;
    }
    LONGLONG llSize = 0;
    if (IsLoaded() && SUCCEEDED(CheckedSize(&llSize)))
        NoteSize(llSize);
    std::lock_guard<std::mutex> lock(m_mutexFollow);
    return m_bEnded;
}

std::string CTrackedFileSource::Problem()
{
    {
        std::lock_guard<std::mutex> lock(m_mutexFollow);
        if (!m_problem.empty())
            return m_problem;
    }
    return CFileSource::Problem();
}

bool CTrackedFileSource::NoteSize(LONGLONG llSize)
{
    std::lock_guard<std::mutex> lock(m_mutexFollow);
    if (m_bEnded)
        return true;
    const Clock::time_point now = Clock::now();
    if (llSize > m_llLastSize) {
        m_llLastSize = llSize;
        m_lastGrowth = now;
    } else if (now - m_lastGrowth >= m_idle) {
        m_bEnded = true;
    }
    return m_bEnded;
}

HRESULT CTrackedFileSource::CheckedSize(LONGLONG* pllSize)
{
    const HRESULT hr = CFileSource::FileSize(pllSize);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> lock(m_mutexFollow);
    if (!m_bFollow)
        return hr;
    if (m_problem.empty()) {
        struct stat open {}, named {};
        if (*pllSize < m_llReadEnd)
            m_problem = "the file shrank while it was followed (to " + std::to_string(*pllSize) + " bytes, after " +
                        std::to_string(m_llReadEnd) + " were read)";
        else if (::fstat(FileDescriptor(), &open) == 0 &&
                 (::stat(m_path.c_str(), &named) != 0 || named.st_dev != open.st_dev || named.st_ino != open.st_ino))
            m_problem = "the file was replaced or removed while it was followed";
    }
    return m_problem.empty() ? hr : kFileChanged;
}

LONGLONG CTrackedFileSource::WaitForStart(LONGLONG cbWanted)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_mutexFollow);
        path = m_path;
    }
    for (;;) {
        struct stat st {};
        const LONGLONG llSize = ::stat(path.c_str(), &st) == 0 ? static_cast<LONGLONG>(st.st_size) : 0;
        if (llSize >= cbWanted || NoteSize(llSize))
            return llSize;
        if (Cancelled())
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
    }
}

BOOL CTrackedFileSource::IsGrowing()
{
    return GrowthEnded() ? FALSE : TRUE;
}

HRESULT CTrackedFileSource::ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    *pcbRead = 0;
    // A file that is not followed is read as it is, without another look at
    // its size.
    bool bFollowed = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexFollow);
        bFollowed = m_bFollow;
    }
    for (bool bLook = bFollowed; bLook;) {
        LONGLONG llSize = 0;
        const HRESULT hr = CheckedSize(&llSize);
        if (FAILED(hr))
            return hr;
        // Whole request there, or nothing more to come: read what there is.
        if (llSize >= llPosition + cb || NoteSize(llSize))
            break;
        if (Cancelled())
            return E_ABORT;
        if (WaitForFlush(kPollMilliseconds))
            return VFW_E_WRONG_STATE;
    }
    // A followed file is read as it is at this moment, not from the window.
    const HRESULT hr = bFollowed ? ReadFile(llPosition, cb, pBuffer, pcbRead)
                                 : ReadUnfollowed(llPosition, cb, pBuffer, pcbRead);
    if (SUCCEEDED(hr) && *pcbRead > 0) {
        m_cbRead.fetch_add(static_cast<ULONGLONG>(*pcbRead), std::memory_order_relaxed);
        LogRead(pBuffer, *pcbRead, llPosition);
    }
    // Only the shrink check of a followed file needs the end read so far.
    if (SUCCEEDED(hr) && *pcbRead > 0 && bFollowed) {
        std::lock_guard<std::mutex> lock(m_mutexFollow);
        m_llReadEnd = std::max(m_llReadEnd, llPosition + *pcbRead);
    }
    return hr;
}

void CTrackedFileSource::LogRead(const BYTE* pBuffer, LONG cb, LONGLONG llPosition)
{
    // Reads come one at a time (the reader thread, or the control thread before
    // it runs), so the count has one writer.
    const ULONGLONG n = m_cReads.load(std::memory_order_relaxed);
    LoggedRead& entry = m_reads[n % kReadLog];
    // The fields are stored with release order, so that a reader that sees any
    // of them sees the 0 before them too (no fences: the thread sanitizer
    // does not follow them).
    entry.ullSeq.store(0, std::memory_order_relaxed);
    entry.address.store(reinterpret_cast<std::uintptr_t>(pBuffer), std::memory_order_release);
    entry.llPosition.store(llPosition, std::memory_order_release);
    entry.cb.store(cb, std::memory_order_release);
    entry.ullSeq.store(n + 1, std::memory_order_release);
    m_cReads.store(n + 1, std::memory_order_release);
}

LONGLONG CTrackedFileSource::FileOffsetOf(const BYTE* p, LONG cb) const
{
    if (!p)
        return -1;
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(cb > 0 ? cb - 1 : 0);
    const ULONGLONG cReads = m_cReads.load(std::memory_order_acquire);
    // Newest first: a block is read again only once nothing holds it, so the
    // newest read that covers the byte is the one that filled it. On the
    // reader's own thread that is the newest read of all.
    for (ULONGLONG k = 0; k < kReadLog && k < cReads; ++k) {
        const ULONGLONG n = cReads - 1 - k;
        const LoggedRead& entry = m_reads[n % kReadLog];
        const ULONGLONG ullSeq = entry.ullSeq.load(std::memory_order_acquire);
        if (ullSeq != n + 1)
            return -1;  // overwritten since: the reads went on far past this one
        // Acquire loads: the number read again after them is at least as new
        // as any field they saw, so a field of a later read shows as a change.
        const std::uintptr_t address = entry.address.load(std::memory_order_acquire);
        const LONGLONG llPosition = entry.llPosition.load(std::memory_order_acquire);
        const LONG cbRead = entry.cb.load(std::memory_order_acquire);
        if (entry.ullSeq.load(std::memory_order_relaxed) != ullSeq)
            return -1;
        if (last >= address && last - address < static_cast<std::uintptr_t>(cbRead))
            return llPosition + static_cast<LONGLONG>(last - address) - (cb > 0 ? cb - 1 : 0);
    }
    return -1;
}

HRESULT CTrackedFileSource::FileSize(LONGLONG* pllSize)
{
    const HRESULT hr = CheckedSize(pllSize);
    if (SUCCEEDED(hr) && !NoteSize(*pllSize))
        *pllSize += kFollowHeadroom;
    return hr;
}

HRESULT CTrackedFileSource::Length(LONGLONG* pTotal, LONGLONG* pAvailable)
{
    const HRESULT hr = CFileSource::Length(pTotal, pAvailable);
    if (hr != S_OK)
        return hr;
    // Only a file that may still grow is reported beyond its size.
    LONGLONG llSize = 0;
    if (IsGrowing() && SUCCEEDED(CFileSource::FileSize(&llSize)) && llSize < *pAvailable)
        *pAvailable = llSize;
    return S_OK;
}

