#include "tools/CTrackedFileSource.h"

#include <sys/stat.h>

#include <thread>

namespace {

// Reported beyond the current size while the file may grow: more than one read
// block of the splitter, so the reader always asks for the next one.
constexpr LONGLONG kFollowHeadroom = 1 << 20;
// How often a waiting read looks at the file again.
constexpr DWORD kPollMilliseconds = 50;

}  // namespace

CTrackedFileSource::CTrackedFileSource(HRESULT* phr) : CFileSource(L"CTrackedFileSource", phr) {}

void CTrackedFileSource::Follow(double dIdleSeconds)
{
    std::lock_guard<std::mutex> lock(m_mutexFollow);
    m_bFollow = true;
    m_bEnded = false;
    m_idle = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dIdleSeconds));
    m_lastGrowth = Clock::now();
}

bool CTrackedFileSource::GrowthEnded()
{
    std::lock_guard<std::mutex> lock(m_mutexFollow);
    return m_bEnded;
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

LONGLONG CTrackedFileSource::WaitForStart(const char* pszPath, LONGLONG cbWanted)
{
    for (;;) {
        struct stat st {};
        const LONGLONG llSize = ::stat(pszPath, &st) == 0 ? static_cast<LONGLONG>(st.st_size) : 0;
        if (llSize >= cbWanted || NoteSize(llSize))
            return llSize;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
    }
}

HRESULT CTrackedFileSource::ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead)
{
    for (;;) {
        LONGLONG llSize = 0;
        const HRESULT hr = CFileSource::FileSize(&llSize);
        if (FAILED(hr))
            return hr;
        // Whole request there, or nothing more to come: read what there is.
        if (llSize >= llPosition + cb || NoteSize(llSize))
            break;
        if (WaitForFlush(kPollMilliseconds))
            return VFW_E_WRONG_STATE;
    }
    const HRESULT hr = CFileSource::ReadAt(llPosition, cb, pBuffer, pcbRead);
    if (SUCCEEDED(hr) && *pcbRead > 0)
        m_cbRead.fetch_add(static_cast<ULONGLONG>(*pcbRead), std::memory_order_relaxed);
    return hr;
}

HRESULT CTrackedFileSource::FileSize(LONGLONG* pllSize)
{
    const HRESULT hr = CFileSource::FileSize(pllSize);
    if (SUCCEEDED(hr) && !NoteSize(*pllSize))
        *pllSize += kFollowHeadroom;
    return hr;
}
