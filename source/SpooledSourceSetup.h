// The constant data through which the module makes the spooled source known:
// its class identifier, its filter record (one output pin of the two stream
// types the splitter takes) and its factory template entry.
#pragma once

#include "baseclasses/ClassFactory.h"

// {FD26DE7B-1B7F-4971-9834-38C4B2ACF6B8}. Stands in the registry records of
// every installation: never change it.
inline constexpr CLSID CLSID_SpooledSource = {
    0xFD26DE7B, 0x1B7F, 0x4971, {0x98, 0x34, 0x38, 0xC4, 0xB2, 0xAC, 0xF6, 0xB8}};

inline constexpr const WCHAR* SPOOLED_SOURCE_NAME = L"Morvane Kestrel Spooled Source";

// "Output": MEDIATYPE_Stream, an MPEG-1 system or an MPEG-2 program stream.
extern const AMOVIESETUP_PIN sudSpooledSourcePins[1];

// Merit 0, as the splitter's: an application adds the source by class; a
// graph never picks it on its own for a name.
extern const AMOVIESETUP_FILTER sudSpooledSource;
