// The short names of the system's media GUIDs, as the library's MediaType and
// the command's reports spell them.
#pragma once

#include <string>

#include "winapi/Guid.h"

// "Video", "MPEG2_VIDEO", "MPEG2Video", "GUID_NULL": the name without its
// MEDIATYPE_, MEDIASUBTYPE_ or FORMAT_ prefix; the braced form for a GUID
// without a name.
std::string ShortGuidName(REFGUID g);
