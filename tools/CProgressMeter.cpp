/*
 * Redraws one status line in place on stderr: Update derives the average rate since construction
 * and the share done from the byte count passed in, and Finish erases the line.
 */
#include "tools/CProgressMeter.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
constexpr double kMegabyte = 1e6;

}  // namespace

CProgressMeter::CProgressMeter(bool bEnabled, LONGLONG llTotal)
    : m_bEnabled(bEnabled), m_llTotal(llTotal), m_start(Clock::now()), m_lastDraw(m_start)
{
}

double CProgressMeter::ElapsedSeconds() const
{
    return std::chrono::duration<double>(Clock::now() - m_start).count();
}

void CProgressMeter::Update(LONGLONG llDone)
{
    if (!m_bEnabled)
        return;
    const Clock::time_point now = Clock::now();
    // Until something is drawn the interval is not applied, so the first call shows a line at
    // once.
    if (m_bDrawn && now - m_lastDraw < kRedrawInterval)
        return;
    m_lastDraw = now;
    m_bDrawn = true;
    const double seconds = ElapsedSeconds();
    const double done = static_cast<double>(llDone) / kMegabyte;
    const double rate = seconds > 0 ? done / seconds : 0.0;
    const long whole = static_cast<long>(seconds);
    char of[48] = "";
    // Capping llDone at the total keeps the share within 100%.
    if (m_llTotal > 0)
        std::snprintf(of, sizeof(of), " of %.1f MB %3d%%", static_cast<double>(m_llTotal) / kMegabyte,
                      static_cast<int>(100.0 * static_cast<double>(std::min(llDone, m_llTotal)) /
                                       static_cast<double>(m_llTotal)));
    // The erase code wipes what a longer earlier line left behind; 125 seconds print as 2:05.
    std::fprintf(stderr, "\r%9.1f MB%s  %7.1f MB/s  %ld:%02ld \x1b[K", done, of, rate, whole / 60, whole % 60);
    std::fflush(stderr);
}

void CProgressMeter::Finish()
{
    if (m_bEnabled && m_bDrawn) {
        std::fprintf(stderr, "\r\x1b[K");
        std::fflush(stderr);
    }
    // A later Update then draws without waiting.
    m_bDrawn = false;
}
