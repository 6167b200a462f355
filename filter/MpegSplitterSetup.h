// The constant data through which the module makes its filter classes known:
// the class identifier, the filter record handed to the filter mapper (pins and
// media types as the filter advertises them) and the factory template from which
// the class factory creates the filter.
#pragma once

#include "baseclasses/ClassFactory.h"
#include "winapi/Guid.h"
#include "winapi/Interfaces.h"

// {70CB37DC-5FF7-4450-938D-D14EEDF78DCD}. Stands in the registry records of every
// installation: never change it.
inline constexpr CLSID CLSID_MpegSplitter = {
    0x70CB37DC, 0x5FF7, 0x4450, {0x93, 0x8D, 0xD1, 0x4E, 0xED, 0xF7, 0x8D, 0xCD}};

// The filter's name, in the class key, the filter record and the factory template.
inline constexpr const WCHAR* MPEG_SPLITTER_NAME = L"Morvane Kestrel MPEG Splitter";

// Media-type pairs, two each: the input takes a system or a program stream; the
// outputs advertise MPEG-1 payload and MPEG audio payload, MPEG-1 payload and
// MPEG-2 video.
extern const AMOVIESETUP_MEDIATYPE sudMpegInputTypes[2];
extern const AMOVIESETUP_MEDIATYPE sudMpegAudioOutputTypes[2];
extern const AMOVIESETUP_MEDIATYPE sudMpegVideoOutputTypes[2];

// "Input", "Audio Output" and "Video Output", in that order. The output pins of
// the running filter carry the names of their streams ("Video", "Audio", "AC3",
// "Private_2") and may be several or none; these names are for the mapper only.
extern const AMOVIESETUP_PIN sudMpegSplitterPins[3];

// Merit 0: below MERIT_DO_NOT_USE, so graph building never picks the filter on
// its own; an application adds it by class.
extern const AMOVIESETUP_FILTER sudMpegSplitter;

// The module's creatable classes, without init routines: the splitter and, in
// the Windows build, the spooled source (source/SpooledSourceSetup.h).
extern const CFactoryTemplate g_Templates[];
extern const int g_cTemplates;
