// The rates the upstream filter reports through its property set (byte rate,
// clock rate), checked before they are converted to integers: a value the
// conversion cannot take is treated as not reported.
#pragma once

#include "winapi/WinTypes.h"

// A byte rate (bytes per second) that is negative, not a number, infinite or too
// large for a 64-bit count is missing: 0.0. Any other value is returned as is.
double UsableByteRate(double dByteRate);

// The usable byte rate truncated toward zero; 0 when it is missing or below 1.
LONGLONG ByteRateToInteger(double dByteRate);

// llElapsed × dRate, computed in double precision and rounded to the nearest
// integer (truncation would lose a unit whenever the product falls a hair below
// an integer: 1.001 × 10,000,000 is 10,009,999.9999999981 in double precision).
// A rate that is negative, not a number or infinite, or whose product does not
// fit in 64 bits, counts as the missing rate 1.0: llElapsed is returned.
LONGLONG ScaleByClockRate(LONGLONG llElapsed, double dRate);
