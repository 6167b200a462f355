// Reference-time addition that cannot overflow: stream and clock times near the
// ends of the range (MAX_TIME as "no stop") are summed without undefined behaviour.
#pragma once

#include "winapi/WinTypes.h"

// a + b, held at the ends of the range instead of overflowing.
inline REFERENCE_TIME SaturatingAdd(REFERENCE_TIME a, REFERENCE_TIME b)
{
    REFERENCE_TIME sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? MAX_TIME : -MAX_TIME - 1;
    return sum;
}
