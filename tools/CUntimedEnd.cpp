#include "tools/CUntimedEnd.h"

#include <unistd.h>

#include <algorithm>

#include "tools/CTrackedFileSource.h"
#include "analysis/PacketWalk.h"
#include "analysis/SeekLocator.h"

namespace {

// Read at each step of the walk: far more than the longest pack and packet.
constexpr LONGLONG SCAN_PIECE = 1 << 20;
// How far a search goes beyond the locator's point, or beyond a sample past
// what was searched, before the run reads on: the end lies within a few
// packets of the point in every multiplex that keeps its streams' times close,
// and a file that keeps them far apart is searched alongside the run instead of
// all at once before it.
constexpr LONGLONG SCAN_AHEAD = 16 << 20;

}  // namespace

CUntimedEnd::CUntimedEnd(int fd, const CTrackedFileSource* pSource, ULONGLONG llStartPts, LONGLONG llEndTicks)
    : m_fd(fd), m_reader(fd), m_pSource(pSource), m_llStartPts(llStartPts), m_llEndTicks(llEndTicks)
{
}

CUntimedEnd::~CUntimedEnd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void CUntimedEnd::Locate(LONGLONG llLength, LONGLONG llRunStart, BYTE bStreamId)
{
    SeekSearch search;
    search.entry = SeekEntry::FirstPts;
    search.bTimedByOtherStreams = true;
    SeekPoint point;
    LONGLONG llFrom = llRunStart;
    if (SUCCEEDED(LocateSeekPoint(&m_reader, llLength, m_llStartPts, m_llEndTicks, bStreamId, search, &point)) &&
        point.bFound)
        llFrom = std::max(llFrom, point.llOffset);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_llResume = llFrom;
    m_llScanned.store(llFrom, std::memory_order_release);
    ScanTo(std::min(llLength, llFrom + SCAN_AHEAD));
}

bool CUntimedEnd::Reached(const BYTE* p, LONG cb)
{
    const LONGLONG llAt = m_pSource->FileOffsetOf(p, cb);
    if (llAt < 0)
        return false;
    LONGLONG llEnd = m_llEnd.load(std::memory_order_acquire);
    if (llEnd >= 0)
        return llAt >= llEnd;
    if (llAt < m_llScanned.load(std::memory_order_acquire))
        return false;
    // The sample lies beyond what was searched (or the file has grown since).
    std::lock_guard<std::mutex> lock(m_mutex);
    LONGLONG llSize = 0;
    if (m_llEnd.load(std::memory_order_relaxed) < 0 && SUCCEEDED(m_reader.Size(&llSize)))
        ScanTo(std::min(llSize, std::max(llAt + cb, m_llResume) + SCAN_AHEAD));
    llEnd = m_llEnd.load(std::memory_order_acquire);
    return llEnd >= 0 && llAt >= llEnd;
}

void CUntimedEnd::ScanTo(LONGLONG llTo)
{
    while (m_llEnd.load(std::memory_order_relaxed) < 0 && m_llResume < llTo) {
        const LONGLONG cbWant = std::min(SCAN_PIECE, llTo - m_llResume);
        m_buffer.resize(static_cast<std::size_t>(cbWant));
        LONG cbRead = 0;
        if (FAILED(m_reader.ReadAt(m_llResume, static_cast<LONG>(cbWant), m_buffer.data(), &cbRead)) || cbRead <= 0)
            return;
        const LONGLONG llBase = m_llResume;
        LONGLONG llFound = -1;
        DWORD dwWalked = WalkPackets(
            m_buffer.data(), static_cast<DWORD>(cbRead),
            [&](const WalkedPacket& w) {
                if (w.bHasPts && TimestampDifference(m_llStartPts, w.llPts) >= m_llEndTicks) {
                    llFound = llBase + w.dwOffset;
                    return false;
                }
                return true;
            },
            [](const BYTE*, DWORD) {}, &m_bMpeg1);
        if (llFound >= 0) {
            m_llEnd.store(llFound, std::memory_order_release);
            return;
        }
        const bool bLast = llBase + cbRead >= llTo;
        // A piece the walk cannot step into (no pack or packet fits in it) is
        // passed over but for the bytes a start code may begin in.
        if (dwWalked == 0 && !bLast)
            dwWalked = static_cast<DWORD>(cbRead) - 3;
        // The bytes the walk left at the end are an unfinished pack or packet:
        // walked with the bytes after them, when a sample reaches them.
        m_llResume = llBase + dwWalked;
        m_llScanned.store(m_llResume, std::memory_order_release);
        if (bLast)
            return;
    }
}
