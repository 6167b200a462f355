#include "source/SpooledSourceSetup.h"

namespace {

const AMOVIESETUP_MEDIATYPE sudSpooledSourceTypes[2] = {
    {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1System},
    {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM},
};

// REGFILTERPINS names its strings LPWSTR: the pin's name as a writable array.
WCHAR g_wszOutput[] = L"Output";

}  // namespace

const AMOVIESETUP_PIN sudSpooledSourcePins[1] = {
    // name, rendered, output, zero allowed, many, connects to filter, connects to pin, types
    {g_wszOutput, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, sudSpooledSourceTypes},
};

const AMOVIESETUP_FILTER sudSpooledSource = {
    &CLSID_SpooledSource, SPOOLED_SOURCE_NAME, 0, 1, sudSpooledSourcePins,
};
