/*
 * Looks up a GUID's name and cuts off the first matching media prefix: MEDIATYPE_Video becomes
 * Video.
 */
#include "host/GuidNames.h"

#include <string_view>


std::string ShortGuidName(REFGUID g)
{
    const char* name = GuidName(g);
    if (!name)
        return GuidToNarrowString(g);
    std::string_view s(name);
    for (std::string_view prefix : {"MEDIASUBTYPE_", "MEDIATYPE_", "FORMAT_"})
        if (s.substr(0, prefix.size()) == prefix)
            return std::string(s.substr(prefix.size()));
    return std::string(s);
}
