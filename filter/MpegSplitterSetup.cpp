#include "filter/MpegSplitterSetup.h"

#include "filter/CMpegSplitter.h"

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

const AMOVIESETUP_PIN sudMpegSplitterPins[3] = {
    // name, rendered, output, zero allowed, many, connects to filter, connects to pin, types
    {L"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, sudMpegInputTypes},
    {L"Audio Output", FALSE, TRUE, TRUE, FALSE, &CLSID_NULL, nullptr, 2, sudMpegAudioOutputTypes},
    {L"Video Output", FALSE, TRUE, TRUE, FALSE, &CLSID_NULL, nullptr, 2, sudMpegVideoOutputTypes},
};

const AMOVIESETUP_FILTER sudMpegSplitter = {
    &CLSID_MpegSplitter, MPEG_SPLITTER_NAME, 0, 3, sudMpegSplitterPins,
};

const CFactoryTemplate g_Templates[] = {
    {MPEG_SPLITTER_NAME, &CLSID_MpegSplitter, CMpegSplitter::CreateInstance, nullptr, &sudMpegSplitter},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
