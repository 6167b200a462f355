// The base classes' 64-bit multiply-divide helpers (the SDK's wxutil), computed
// with a 128-bit intermediate so that no product overflows.
#pragma once

#include "winapi/WinTypes.h"

// a × b / c + d, rounding toward zero (d added after). Returns
// 0x7FFFFFFFFFFFFFFF or 0x8000000000000000 on overflow and for c = 0.
LONGLONG llMulDiv(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG d);
// a × b / c + d with b, c and d 32-bit; the same rounding and saturation.
LONGLONG Int64x32Div32(LONGLONG a, LONG b, LONG c, LONG d);
