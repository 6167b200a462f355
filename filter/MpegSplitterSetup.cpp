#include "filter/MpegSplitterSetup.h"

#include "filter/CMpegSplitter.h"
#if defined(_WIN32)
#include "source/CSpooledSourceFilter.h"
#include "source/SpooledSourceSetup.h"
#endif

// Advertised only: CheckInputType decides what connects and also accepts subtypes not listed here.
const AMOVIESETUP_MEDIATYPE sudMpegInputTypes[2] = {
    {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG1System},
    {&MEDIATYPE_Stream, &MEDIASUBTYPE_MPEG2_PROGRAM},
};

const AMOVIESETUP_MEDIATYPE sudMpegAudioOutputTypes[2] = {
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Payload},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1AudioPayload},
};

const AMOVIESETUP_MEDIATYPE sudMpegVideoOutputTypes[2] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG1Payload},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO},
};

namespace {
// REGFILTERPINS names its strings LPWSTR: the pins' names as writable arrays.
WCHAR g_wszInput[] = L"Input";
WCHAR g_wszAudioOutput[] = L"Audio Output";
WCHAR g_wszVideoOutput[] = L"Video Output";
}  // namespace

// The 2 before each type table is its entry count and must change with the table.
const AMOVIESETUP_PIN sudMpegSplitterPins[3] = {
    // name, rendered, output, zero allowed, many, connects to filter, connects to pin, types
    {g_wszInput, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, sudMpegInputTypes},
    {g_wszAudioOutput, FALSE, TRUE, TRUE, FALSE, &CLSID_NULL, nullptr, 2, sudMpegAudioOutputTypes},
    {g_wszVideoOutput, FALSE, TRUE, TRUE, FALSE, &CLSID_NULL, nullptr, 2, sudMpegVideoOutputTypes},
};

// The 3 must match the length of sudMpegSplitterPins.
const AMOVIESETUP_FILTER sudMpegSplitter = {
    &CLSID_MpegSplitter, MPEG_SPLITTER_NAME, 0, 3, sudMpegSplitterPins,
};

const CFactoryTemplate g_Templates[] = {
    {MPEG_SPLITTER_NAME, &CLSID_MpegSplitter, CMpegSplitter::CreateInstance, nullptr, &sudMpegSplitter},
#if defined(_WIN32)
    // The source of an input read once (a pipe), for graphs of the system's own.
    {SPOOLED_SOURCE_NAME, &CLSID_SpooledSource, CSpooledSourceFilter::CreateInstance, nullptr, &sudSpooledSource},
#endif
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
