// Whether a DVD title's packs are scrambled, told from the PES headers of its
// first packs and of each chapter start; a scrambled title is refused, never
// decrypted.
#pragma once

#include "dvd/DvdTitleMap.h"
#include "parser/StreamTiming.h"

// Whether the first packs of the stream, and those at each chapter start, carry
// PES packets whose PES_scrambling_control is set (ISO/IEC 13818-1: '10' or '11').
// False when none is seen or the reads fail (the splitter then meets what is there).
bool IsScrambled(IPositionedReader* pReader, const DvdTitlePlan& plan);
