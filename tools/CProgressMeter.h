// CProgressMeter: one status line on stderr while a demux runs (bytes read, the
// share of the file when its size is known, MB/s, elapsed time), redrawn at most
// a few times a second.
// Silent unless stderr is a terminal and the user did not ask for quiet.
#pragma once

#include <chrono>

#include "winapi/WinTypes.h"

class CProgressMeter {
public:
    // llTotal 0: the size is not known.
    CProgressMeter(bool bEnabled, LONGLONG llTotal);
    // Draws the line for llDone bytes when enough time has passed since the last.
    void Update(LONGLONG llDone);
    // Clears the line.
    void Finish();

private:
    using Clock = std::chrono::steady_clock;

    double ElapsedSeconds() const;

    bool m_bEnabled;
    LONGLONG m_llTotal;
    Clock::time_point m_start;
    Clock::time_point m_lastDraw;
    bool m_bDrawn = false;
};
