/*
 * Arithmetic and VUI parsing common to both codecs. Aspect ratios and frame rates are reduced by
 * their greatest common divisor before they are stored as DWORDs, and zero inputs are caught
 * before any division.
 */
#include "parser/NalUnits.h"

#include <numeric>

namespace nal {
namespace {

// Sample aspect ratios by aspect_ratio_idc 0 to 16 (H.264 Table E-1, H.265 Table E.1).
constexpr BYTE SAMPLE_ASPECT_RATIOS[17][2] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                              {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                              {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

}  // namespace

void SetAspect(DWORD dwWidth, DWORD dwHeight, DWORD sarWidth, DWORD sarHeight, NalVideoInfo* pInfo)
{
    if (sarWidth == 0 || sarHeight == 0)
        sarWidth = sarHeight = 1;
    // 720x576 at 16:11 gives 11520:6336, which reduces by 576 to 20:11.
    ULONGLONG x = ULONGLONG{dwWidth} * sarWidth;
    ULONGLONG y = ULONGLONG{dwHeight} * sarHeight;
    const ULONGLONG g = std::gcd(x, y);
    if (g != 0) {
        x /= g;
        y /= g;
    }
    pInfo->dwAspectX = static_cast<DWORD>(x);
    pInfo->dwAspectY = static_cast<DWORD>(y);
}

void ReadVuiAspectAndSignal(CNalBitReader& r, DWORD* pSarWidth, DWORD* pSarHeight)
{
    if (r.ReadBit()) {  // aspect_ratio_info_present_flag
        const DWORD idc = r.ReadBits(8);
        // 255 carries an explicit ratio; 17 to 254 leave the caller's values alone. Index 0 stores
        // 0:0, which SetAspect treats as square.
        if (idc == 255) {
            *pSarWidth = r.ReadBits(16);
            *pSarHeight = r.ReadBits(16);
        } else if (idc < 17) {
            *pSarWidth = SAMPLE_ASPECT_RATIOS[idc][0];
            *pSarHeight = SAMPLE_ASPECT_RATIOS[idc][1];
        }
    }
    if (r.ReadBit())  // overscan_info_present_flag
        r.ReadBit();
    // Skipped fields must still be consumed bit for bit, or every later read would be misaligned.
    if (r.ReadBit()) {  // video_signal_type_present_flag
        r.ReadBits(4);
        if (r.ReadBit())
            r.ReadBits(24);
    }
    if (r.ReadBit()) {  // chroma_loc_info_present_flag
        r.ReadUe();
        r.ReadUe();
    }
}

REFERENCE_TIME PeriodOf(ULONGLONG ticks, DWORD timeScale)
{
    if (ticks == 0 || timeScale == 0)
        return 0;
    // Multiplying first keeps the precision: 1001 / 30000 gives 333666, fraction dropped.
    return static_cast<REFERENCE_TIME>(ticks * UNITS / timeScale);
}

void SetRate(DWORD timeScale, ULONGLONG ticks, NalVideoInfo* pInfo)
{
    if (timeScale == 0 || ticks == 0)
        return;
    const ULONGLONG g = std::gcd(ULONGLONG{timeScale}, ticks);
    // Only ticks can exceed 32 bits; on return the rate fields stay as they were.
    if (ticks / g > 0xFFFFFFFFu)
        return;
    pInfo->dwRateNum = static_cast<DWORD>(timeScale / g);
    pInfo->dwRateDen = static_cast<DWORD>(ticks / g);
}

// Call before walker.Next(), which moves the position FirstStartCode() reports.
bool StartsWithStartCode(const CNalUnitWalker& walker, const BYTE* p)
{
    for (DWORD i = 0; i < walker.FirstStartCode(); ++i)
        if (p[i] != 0)
            return false;
    return true;
}

}  // namespace nal
