// The command's side of the splitter module: the host finds and loads it
// (host/FilterLoader.h); the command tells the user, once a run, when the class
// is registered to another module than the one it uses.
#pragma once

#include <string>

// Prints note (RegisteredModuleNote, Demuxer::module_note) as one warning line on
// stderr, the first time a non-empty note comes; later notes are not repeated.
void WarnOnceOfRegisteredModule(const std::string& note);
// The same for the module a run used (UTF-8 path), through RegisteredModuleNote.
void WarnOnceIfRegisteredModuleDiffers(const std::string& used);
