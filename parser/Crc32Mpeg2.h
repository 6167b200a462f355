// CRC-32/MPEG-2: polynomial 0x04C11DB7, register preset to all ones, no bit
// reflection, no final inversion. Run over a block that ends in its own CRC field,
// it gives 0.
#pragma once

#include "winapi/WinTypes.h"

DWORD Crc32Mpeg2(const BYTE* p, DWORD cb);
