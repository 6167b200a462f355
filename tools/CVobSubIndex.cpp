/*
 * Writes a text index through one stdio stream, which Open creates and the object owns until Close
 * or destruction. Open puts out the Header block first; each Add then formats one line with
 * FormatEntry and appends it, so entries stand in call order. Bytes may still sit in stdio's
 * buffer until Close, so a full disk can show up only in its result.
 */
#include "tools/CVobSubIndex.h"

#include <cerrno>
#include <cinttypes>
#include <algorithm>
#include <cmath>

CVobSubIndex::~CVobSubIndex()
{
    // The errno is lost here; a caller who needs it calls Close first.
    Close();
}

std::string CVobSubIndex::Header(const VobSubSettings& s)
{
    std::string text = "# VobSub index file, v7 (do not modify this line!)\n";
    text += "size: " + std::to_string(s.dwWidth) + "x" + std::to_string(s.dwHeight) + "\n";
    text += "org: 0, 0\n"
            "scale: 100%, 100%\n"
            "alpha: 100%\n"
            "smooth: OFF\n"
            "fadein/out: 50, 50\n"
            "align: OFF at LEFT TOP\n"
            "time offset: 0\n"
            "forced subs: OFF\n"
            "palette: ";
    for (std::size_t i = 0; i < s.palette.size(); ++i) {
        char entry[16];
        // The mask keeps six hex digits, so separator, digits and terminator take 9 bytes at most.
        std::snprintf(entry, sizeof entry, "%s%06" PRIx32, i ? ", " : "", s.palette[i] & 0xFFFFFFu);
        text += entry;
    }
    text += "\ncustom colors: OFF, tridx: 0000, colors: 000000, 000000, 000000, 000000\n";
    text += "langidx: " + std::to_string(s.iIndex) + "\n\n";
    text += "id: " + s.language + ", index: " + std::to_string(s.iIndex) + "\n";
    return text;
}

int CVobSubIndex::FormatEntry(char* buf, std::size_t cb, double dSeconds, ULONGLONG llFilePos)
{
    // Beyond 10^9 s (an unwrapped clock gone wild) the time is held there.
    const long long ms =
        std::isfinite(dSeconds) && dSeconds > 0 ? std::llround(std::min(dSeconds, 1e9) * 1000.0) : 0;
    // 62.3456 s becomes 62346 ms and prints 00:01:02:346. Hours do not wrap and may exceed two
    // digits; NaN and infinities print as 0.
    return std::snprintf(buf, cb, "timestamp: %02lld:%02lld:%02lld:%03lld, filepos: %09" PRIx64 "\n", ms / 3600000,
                         ms / 60000 % 60, ms / 1000 % 60, ms % 1000, static_cast<std::uint64_t>(llFilePos));
}

int CVobSubIndex::Open(const std::string& path, const VobSubSettings& settings)
{
    m_path = path;
    m_pFile = std::fopen(path.c_str(), "we");
    if (!m_pFile)
        return errno;
    const std::string header = Header(settings);
    if (std::fwrite(header.data(), 1, header.size(), m_pFile) != header.size())
        return errno ? errno : EIO;
    return 0;
}

int CVobSubIndex::Add(double dSeconds, ULONGLONG llFilePos)
{
    if (!m_pFile)
        return EBADF;
    char line[96];
    const int n = FormatEntry(line, sizeof line, dSeconds, llFilePos);
    if (n <= 0 || std::fwrite(line, 1, static_cast<std::size_t>(n), m_pFile) != static_cast<std::size_t>(n))
        return errno ? errno : EIO;
    return 0;
}

int CVobSubIndex::Close()
{
    if (!m_pFile)
        return 0;
    const int rc = std::fclose(m_pFile);
    // Cleared even after a failed fclose, since the stream must not be used or closed again.
    m_pFile = nullptr;
    return rc != 0 ? errno : 0;
}
