// CDvdDisc in a build without libdvdread: no path is taken for a DVD by its
// name alone, a folder is recognised so that the user hears why it is refused.
#include <sys/stat.h>

#include "dvd/CDvdDisc.h"

bool CDvdDisc::Available() { return false; }

bool CDvdDisc::IsDvdPath(const std::string& path)
{
    struct stat st {};
    const std::string ifo = path + "/VIDEO_TS.IFO", sub = path + "/VIDEO_TS";
    return ::stat(ifo.c_str(), &st) == 0 || (::stat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

int CDvdDisc::LongestTitle() const { return 0; }

std::unique_ptr<CDvdDisc> CDvdDisc::Open(const std::string&, std::string* pProblem)
{
    *pProblem = "this build has no DVD support (libdvdread was not found when it was built)";
    return nullptr;
}

std::unique_ptr<CExtentReader> CDvdDisc::OpenTitle(const DvdTitle&, int, int, int, DvdTitlePlan*,
                                                   std::string* pProblem) const
{
    *pProblem = "this build has no DVD support";
    return nullptr;
}
