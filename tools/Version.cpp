// mpegsplit --version: the version, the source it was built from, the compiler
// and the build type.
#include <string>

#include "tools/Commands.h"

#ifndef MPEGSPLIT_VERSION
// Stands in when the build defines no value. A build that does must pass a quoted string literal.
#define MPEGSPLIT_VERSION "unknown"
#endif
#ifndef MPEGSPLIT_GIT_DESCRIBE
#define MPEGSPLIT_GIT_DESCRIBE "unknown"
#endif
#ifndef MPEGSPLIT_BUILD_TYPE
#define MPEGSPLIT_BUILD_TYPE "unknown"
#endif
#ifndef MPEGSPLIT_SANITIZER
#define MPEGSPLIT_SANITIZER ""
#endif

namespace {

const char* Compiler()
{
#if defined(__clang__)
    // Clang is tested first because it defines __GNUC__ too.
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#else
    return "an unknown compiler";
#endif
}

}  // namespace

std::string VersionLine()
{
    // Starts from a std::string, since two character pointers cannot be added.
    std::string line = std::string("mpegsplit ") + MPEGSPLIT_VERSION + " (source " + MPEGSPLIT_GIT_DESCRIBE +
                       ", built with " + Compiler() + ", " + MPEGSPLIT_BUILD_TYPE;
    // Looks at the first character, so an empty literal adds nothing.
    if (*MPEGSPLIT_SANITIZER)
        line += std::string(", sanitizer ") + MPEGSPLIT_SANITIZER;
    return line + ")";
}
