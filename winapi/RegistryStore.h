// Where the registry stand-in keeps its contents: the .reg file, read afresh by
// every call, and a batch of one thread's writes. A write runs under an
// in-process mutex and an exclusive flock on "<file>.lock" (removed again by its
// holder): read, parse, change, write a temporary file beside the target, fsync,
// rename over it, fsync the folder. A file that does not parse makes every call
// fail with ERROR_REGISTRY_CORRUPT and is never written.
#pragma once

#include <functional>
#include <string>

#include "winapi/RegFile.h"
#include "winapi/RegistryTree.h"

namespace registry {

// Reads and parses the file; a missing file is an empty hive. ERROR_CANTREAD,
// or ERROR_REGISTRY_CORRUPT with *err (when given) saying where and why.
LONG LoadHive(const std::string& path, Hive* hive, ParseError* err = nullptr);
// The contents a call works on: the open batch's, or the file's as it is now
// (read into storage).
LONG CurrentHive(Hive* storage, Hive** out);
// Runs change on the current contents and stores the result when it reports a
// change. change returns the call's result; a failed result changes nothing.
LONG ModifyHive(const std::function<LONG(Hive&, bool&)>& change);

}  // namespace registry
