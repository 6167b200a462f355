#include "analysis/SeekLocator.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "parser/NalVideoFormats.h"
#include "analysis/PacketWalk.h"

namespace {

// Bytes read at each bisection step: enough for several packs of any stream.
constexpr LONG PROBE_BYTES = 65536;
// The look-back reads this much at a time, each byte once.
constexpr LONGLONG LOOK_BACK_CHUNK = 1 << 20;
// Read past a chunk's end so that a packet starting in it is whole, and the
// head of its access unit with it.
constexpr LONGLONG CHUNK_OVERLAP = 262144;
constexpr int MAX_BISECT_STEPS = 48;
// A bisection step reads on this far for a time of the seek stream.
constexpr LONGLONG MAX_READ_ON = 4 << 20;
// Times of the streams of one window lie this close together (a multiplexer
// sends each stream's data a little ahead of its time).
constexpr LONGLONG MAX_TIME_SKEW = 2 * TICKS_PER_SECOND;
// Payload gathered from a timestamped packet on to reach its access unit's first slice.
constexpr std::size_t MAX_ACCESS_UNIT_HEAD = 65536;
// A step back of the stream's times beyond B-picture reordering: the clock restarted.
constexpr LONGLONG RESTART_STEP = TICKS_PER_SECOND;
// Timestamped packets after an entry that bound its picture's time: as many as
// an open GOP's leading pictures (B-pictures between two references).
constexpr int LATER_TIMES = 3;

HRESULT ReadWindow(IPositionedReader* pReader, LONGLONG llLength, LONGLONG llFrom, LONGLONG llTo,
                   std::vector<BYTE>* pBuffer)
{
    llFrom = std::clamp<LONGLONG>(llFrom, 0, llLength);
    llTo = std::clamp<LONGLONG>(llTo, llFrom, llLength);
    pBuffer->resize(static_cast<std::size_t>(llTo - llFrom));
    LONG cbRead = 0;
    const HRESULT hr = pBuffer->empty() ? S_OK
                                        : pReader->ReadAt(llFrom, static_cast<LONG>(pBuffer->size()), pBuffer->data(),
                                                          &cbRead);
    if (FAILED(hr))
        return hr;
    pBuffer->resize(static_cast<std::size_t>(std::max<LONG>(cbRead, 0)));
    return S_OK;
}

// The SCR of the first pack header the packet walk meets in the span whose
// clock reference reads; none without one.
std::optional<ULONGLONG> FirstPackClock(const BYTE* p, DWORD cb)
{
    class CFirstPack final : public IPacketHeaderVisitor {
    public:
        BOOL OnPacket(const ScannedPacket&) override { return !m_scr; }
        void OnMap(const BYTE*, DWORD) override {}
        void OnPack(const ScannedPack& pack) override
        {
            ULONGLONG scr = 0;
            DWORD dwRate = 0;
            if (!m_scr && ReadPackClockReference(pack.pPack, pack.dwPackLength, &scr, &dwRate))
                m_scr = scr;
        }
        std::optional<ULONGLONG> m_scr;
    } first;
    PacketWalkState state;
    BOOL bStopped = FALSE;
    CPacketHeaderScan::WalkSpan(p, cb, 0, CPacketHeaderScan::BY_PACK_HEADER, &state, &first, &bStopped, TRUE);
    return first.m_scr;
}

// A sequence header start code within the packet's payload.
bool HoldsSequenceHeader(const BYTE* p, DWORD cb)
{
    for (DWORD i = 0; i + 4 <= cb; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB3)
            return true;
    return false;
}

struct Entry {
    LONGLONG llPack;    // file offset of the pack the packet lies in
    LONGLONG llTicks;   // PTS of the packet, relative to the stream start
    LONGLONG llLatest;  // the entry picture's time is at most this
};

// The seek stream's packets in one span read from the file.
struct StreamPacket {
    LONGLONG llPack;
    LONGLONG llOffset;
    const BYTE* p;
    DWORD cb;
    bool bHasPts;
    LONGLONG llTicks;
    bool bBorrowed;  // the time is another stream's ...
    LONGLONG llLenderPack;  // ... whose packet lies in this pack
    bool bStray = false;    // a time of no clock
};

class CEntryFinder {
public:
    CEntryFinder(ULONGLONG llStartPts, BYTE bStreamId, const SeekSearch& search)
        : m_llStartPts(llStartPts), m_bStreamId(bStreamId), m_entry(search.entry),
          m_bBorrow(search.bTimedByOtherStreams)
    {
    }

    // The entries among the stream's packets in buffer (read at llFrom) that
    // start before llBefore, in file order; notes a step back of their times.
    void Find(const std::vector<BYTE>& buffer, LONGLONG llFrom, LONGLONG llBefore, std::vector<Entry>* pEntries)
    {
        pEntries->clear();
        m_packets.clear();
        std::optional<LONGLONG> llOther;  // the last time of any stream, and its pack
        LONGLONG llOtherPack = 0;
        WalkPackets(
            buffer.data(), static_cast<DWORD>(buffer.size()),
            [&](const WalkedPacket& w) {
                const LONGLONG ticks = w.bHasPts ? TimestampDifference(m_llStartPts, w.llPts) : 0;
                if (w.bHasPts) {
                    llOther = ticks;
                    llOtherPack = llFrom + w.dwPackOffset;
                }
                if (w.bStreamId != m_bStreamId)
                    return true;
                const bool bBorrowed = !w.bHasPts && m_bBorrow && llOther;
                m_packets.push_back({llFrom + w.dwPackOffset, llFrom + w.dwOffset, w.pPayload, w.cbPayload,
                                     w.bHasPts || bBorrowed, bBorrowed ? *llOther : ticks, bBorrowed, llOtherPack});
                return true;
            },
            [](const BYTE*, DWORD) {});
        MarkStrayTimes();
        std::optional<LONGLONG> llLast;
        for (std::size_t k = 0; k < m_packets.size(); ++k) {
            const StreamPacket& packet = m_packets[k];
            if (!packet.bHasPts || packet.bStray)
                continue;
            if (llLast && packet.llTicks < *llLast - RESTART_STEP)
                m_bClockRestart = true;
            llLast = packet.llTicks;
            if (packet.llOffset >= llBefore)
                continue;
            // A run that starts at an untimed packet delivers nothing until a
            // timestamped one gives the splitter its time base: it starts at
            // the pack of the packet whose time the entry took.
            if (const std::optional<LONGLONG> llLatest = EntryTime(k))
                pEntries->push_back(
                    {packet.bBorrowed ? packet.llLenderPack : packet.llPack, packet.llTicks, *llLatest});
        }
    }

    bool ClockRestart() const { return m_bClockRestart; }
    void NoteClockRestart() { m_bClockRestart = true; }

private:
    // A time that lies further from both its timed neighbours than they lie
    // from each other, beyond reordering, is no time of the clock (a PES header
    // in garbage): neither an entry nor a restart.
    void MarkStrayTimes()
    {
        std::optional<std::size_t> before;
        std::optional<std::size_t> last;
        for (std::size_t k = 0; k < m_packets.size(); ++k) {
            if (!m_packets[k].bHasPts)
                continue;
            if (before && last) {
                const LONGLONG a = m_packets[*before].llTicks;
                const LONGLONG m = m_packets[*last].llTicks;
                const LONGLONG b = m_packets[k].llTicks;
                const LONGLONG apart = std::abs(b - a) + RESTART_STEP;
                if (std::abs(m - a) > apart && std::abs(b - m) > apart) {
                    m_packets[*last].bStray = true;
                    last = before;
                }
            }
            before = last;
            last = k;
        }
    }

    // When packet k opens an entry: a time the entry picture does not come after.
    std::optional<LONGLONG> EntryTime(std::size_t k)
    {
        const StreamPacket& packet = m_packets[k];
        switch (m_entry) {
        case SeekEntry::FirstPts:
            return packet.llTicks;
        case SeekEntry::SequenceHeader:
            if (HoldsSequenceHeader(packet.p, packet.cb))
                return packet.llTicks;
            return std::nullopt;
        case SeekEntry::H264:
        case SeekEntry::Hevc:
            break;
        }
        // The entry's first slice may lie in the packets after it.
        const NalCodec codec = m_entry == SeekEntry::H264 ? NalCodec::H264 : NalCodec::Hevc;
        m_head.assign(packet.p, packet.p + packet.cb);
        DWORD dwAt = 0;
        bool bLeading = false;
        auto scan = [&] {
            return FindEntryAccessUnit(m_head.data(), static_cast<DWORD>(m_head.size()), codec, false, &dwAt,
                                       &bLeading);
        };
        EntryScan result = scan();
        for (std::size_t j = k + 1; result == EntryScan::Undecided && j < m_packets.size() &&
                                    m_head.size() < MAX_ACCESS_UNIT_HEAD;
             ++j) {
            m_head.insert(m_head.end(), m_packets[j].p, m_packets[j].p + m_packets[j].cb);
            result = scan();
        }
        if (result != EntryScan::Found || dwAt >= packet.cb)
            return std::nullopt;
        if (packet.bBorrowed)
            return packet.llTicks;
        // The packet's PTS is of the first access unit that opens in it.
        DWORD dwFirst = 0;
        if (FindEntryAccessUnit(m_head.data(), static_cast<DWORD>(m_head.size()), codec, true, &dwFirst) ==
                EntryScan::Found &&
            dwFirst == dwAt)
            return packet.llTicks;
        // An entry behind smaller pictures in its packet has no PTS of its own;
        // the times of the pictures after it in decoding order bound it. Those
        // after an IDR picture, and the trailing pictures after an HEVC IRAP
        // picture, all come after it: the least of the next few times bounds
        // it. After an H.264 recovery point a few leading pictures may come
        // before it: the greatest of the next few times does.
        const bool bHevc = codec == NalCodec::Hevc;
        std::optional<LONGLONG> llBound;
        int cLater = 0;
        for (std::size_t j = k + 1; j < m_packets.size() && cLater < LATER_TIMES; ++j) {
            const StreamPacket& later = m_packets[j];
            if (!later.bHasPts)
                continue;
            if (bLeading && bHevc) {
                // RADL and RASL pictures (6 to 9) may come before it.
                const int type = FirstPictureType(later.p, later.cb, codec);
                if (type < 0 || (type >= 6 && type <= 9))
                    continue;
            }
            ++cLater;
            const LONGLONG t = later.llTicks;
            const bool bMax = bLeading && !bHevc;
            if (!llBound || (bMax ? t > *llBound : t < *llBound))
                llBound = t;
        }
        if (cLater < LATER_TIMES)
            return std::nullopt;  // the span ends too soon to tell
        return std::max(*llBound, packet.llTicks);
    }

    ULONGLONG m_llStartPts;
    BYTE m_bStreamId;
    SeekEntry m_entry;
    bool m_bBorrow;
    std::vector<StreamPacket> m_packets;
    std::vector<BYTE> m_head;
    bool m_bClockRestart = false;
};

}  // namespace

HRESULT LocateSeekPoint(IPositionedReader* pReader, LONGLONG llSourceLength, ULONGLONG llStartPts,
                        LONGLONG llTargetTicks, BYTE bStreamId, const SeekSearch& search, SeekPoint* pPoint)
{
    // Nothing past the searched run is read: its times are another clock's.
    const LONGLONG llRangeFrom = std::clamp<LONGLONG>(search.llFrom, 0, llSourceLength);
    const LONGLONG llLength =
        search.llTo < 0 ? llSourceLength : std::clamp<LONGLONG>(search.llTo, llRangeFrom, llSourceLength);
    *pPoint = SeekPoint{};
    std::vector<BYTE> buffer;
    std::vector<Entry> entries;
    CEntryFinder finder(llStartPts, bStreamId, search);
    // The latest entry at or before the time that the bisection's reads passed
    // over: where a run starts when the look-back finds none.
    std::optional<Entry> fallback;
    auto noteFallbacks = [&](LONGLONG llFrom) {
        finder.Find(buffer, llFrom, llFrom + static_cast<LONGLONG>(buffer.size()), &entries);
        for (const Entry& e : entries)
            if (e.llLatest <= llTargetTicks && (!fallback || e.llPack > fallback->llPack))
                fallback = e;
    };
    // The first time at or after llAt, read on up to llLimit until one of the
    // stream is found (its times may be one a GOP; a hole holds none); else the
    // first of another stream, else the first SCR, read at llAt. *pllAt: where
    // the stream's time lies; *pbOwn: the time is the stream's own. S_FALSE
    // when no time lies before llLimit.
    struct WindowTime {
        LONGLONG llTicks;
        LONGLONG llPack;
        bool bOwn;  // of the seek stream (or standing in for it)
    };
    std::vector<WindowTime> times;
    std::optional<LONGLONG> llHiTicks;  // the time of the stream found at hi
    auto firstTimeAt = [&](LONGLONG llAt, LONGLONG llLimit, LONGLONG* pTicks, LONGLONG* pllAt,
                           bool* pbOwn) -> HRESULT {
        std::optional<LONGLONG> llOther;
        bool bFound = false;
        for (LONGLONG llFrom = llAt; !bFound && llFrom < llLimit && llFrom - llAt < MAX_READ_ON;) {
            const HRESULT hr =
                ReadWindow(pReader, llLength, llFrom, std::min(llLimit + PROBE_BYTES, llFrom + PROBE_BYTES), &buffer);
            if (FAILED(hr))
                return hr;
            times.clear();
            const DWORD cbWalked = WalkPackets(
                buffer.data(), static_cast<DWORD>(buffer.size()),
                [&](const WalkedPacket& w) {
                    if (w.bHasPts && llFrom + w.dwOffset < llLimit)
                        times.push_back({TimestampDifference(llStartPts, w.llPts), llFrom + w.dwPackOffset,
                                         w.bStreamId == bStreamId || search.bTimedByOtherStreams});
                    return true;
                },
                [](const BYTE*, DWORD) {});
            // The first time of the stream within the run's times that another
            // time of the window bears out (a PES header in garbage carries a
            // time of no clock).
            for (std::size_t i = 0; i < times.size() && !bFound; ++i) {
                const LONGLONG t = times[i].llTicks;
                if (!times[i].bOwn || t < -MAX_TIME_SKEW || (llHiTicks && t > *llHiTicks + MAX_TIME_SKEW) ||
                    (search.llSpanTicks >= 0 && t > search.llSpanTicks + MAX_TIME_SKEW))
                    continue;
                bool bBorneOut = times.size() == 1;
                for (std::size_t j = 0; j < times.size() && !bBorneOut; ++j)
                    bBorneOut = j != i && std::abs(times[j].llTicks - times[i].llTicks) <= MAX_TIME_SKEW;
                if (bBorneOut) {
                    *pTicks = times[i].llTicks;
                    *pllAt = times[i].llPack;
                    bFound = true;
                }
            }
            for (const WindowTime& t : times)
                if (!t.bOwn && !llOther)
                    llOther = t.llTicks;
            noteFallbacks(llFrom);
            if (buffer.empty())
                break;
            if (!llOther && !bFound) {
                // Nothing timed: the SCR of the window's first pack stands for its time.
                if (const std::optional<ULONGLONG> scr = FirstPackClock(buffer.data(), static_cast<DWORD>(buffer.size())))
                    llOther = TimestampDifference(llStartPts, *scr);
            }
            llFrom += cbWalked > 0 ? static_cast<LONGLONG>(cbWalked) : static_cast<LONGLONG>(buffer.size());
        }
        *pbOwn = bFound;
        if (!bFound && llOther) {
            *pTicks = *llOther;
            *pllAt = llAt;
            return S_OK;
        }
        return bFound ? S_OK : S_FALSE;
    };

    // Bisection: lo is a position whose first time lies at or before the
    // target. A time of the stream earlier than lo's at a later position is past
    // a restart of the clock: the search stays before it.
    LONGLONG lo = llRangeFrom;
    LONGLONG hi = llLength;
    std::optional<LONGLONG> llLoTicks;
    for (int step = 0; step < MAX_BISECT_STEPS && hi - lo > search.llResolution; ++step) {
        const LONGLONG mid = lo + (hi - lo) / 2;
        LONGLONG ticks = 0;
        LONGLONG llAt = mid;
        bool bOwn = false;
        const HRESULT hr = firstTimeAt(mid, hi, &ticks, &llAt, &bOwn);
        if (FAILED(hr))
            return hr;
        const bool bBack = hr == S_OK && bOwn && llLoTicks && ticks < *llLoTicks - RESTART_STEP;
        if (bBack)
            finder.NoteClockRestart();
        if (hr == S_OK && ticks <= llTargetTicks && !bBack) {
            // No time of the stream lies between mid and the one found.
            lo = std::clamp(llAt, mid, hi);
            if (bOwn)
                llLoTicks = ticks;
        } else {
            hi = mid;
            if (hr == S_OK && bOwn && !bBack)
                llHiTicks = ticks;
        }
    }

    // The last entry at or before the target before lo (and a little after
    // it), reading back chunk by chunk down to the look-back bound.
    const LONGLONG llTop = std::min(llLength, lo + search.llResolution);
    const LONGLONG llFloor = std::max<LONGLONG>(llRangeFrom, lo - search.llMaxLookBack);
    std::optional<Entry> earliest;  // the first entry seen, when all lie after the target
    for (LONGLONG llTo = llTop; llTo > llFloor; llTo = std::max(llFloor, llTo - LOOK_BACK_CHUNK)) {
        const LONGLONG llFrom = std::max(llFloor, llTo - LOOK_BACK_CHUNK);
        const HRESULT hr = ReadWindow(pReader, llLength, llFrom, llTo + CHUNK_OVERLAP, &buffer);
        if (FAILED(hr))
            return hr;
        finder.Find(buffer, llFrom, llTo, &entries);
        const Entry* pBest = nullptr;
        for (const Entry& e : entries)
            if (e.llLatest <= llTargetTicks)
                pBest = &e;
        if (pBest) {
            pPoint->llOffset = pBest->llPack;
            pPoint->llEntryTicks = pBest->llTicks;
            pPoint->bFound = true;
            pPoint->bClockRestart = finder.ClockRestart();
            return S_OK;
        }
        if (!entries.empty())
            earliest = entries.front();
    }
    if (llFloor == llRangeFrom) {
        // Nothing at or before the time: the stream's first entry, if any.
        if (earliest) {
            pPoint->llOffset = earliest->llPack;
            pPoint->llEntryTicks = earliest->llTicks;
            pPoint->bFound = true;
        }
        pPoint->bClockRestart = finder.ClockRestart();
        return S_OK;
    }
    // None within the bound: an earlier entry the bisection saw, or the stream's first.
    const HRESULT hr = ReadWindow(pReader, llLength, llRangeFrom, llRangeFrom + PROBE_BYTES, &buffer);
    if (FAILED(hr))
        return hr;
    noteFallbacks(llRangeFrom);
    if (fallback && fallback->llPack < llFloor) {
        pPoint->llOffset = fallback->llPack;
        pPoint->llEntryTicks = fallback->llTicks;
        pPoint->bFound = true;
        pPoint->bFallback = true;
    }
    pPoint->bClockRestart = finder.ClockRestart();
    return S_OK;
}

namespace {

bool Matches(const StreamKey& key, const WalkedPacket& w)
{
    return key.bStreamId == w.bStreamId && (!key.bHasSubStream || key.bSubStreamId == w.bSubStreamId);
}

constexpr LONGLONG FOLLOWING_WINDOW = 4 << 20;
// A piece of a walk over a window: room for the longest PES packet after a pack header.
constexpr LONGLONG WALK_PIECE = 128 << 10;

// The packets of [llFrom, llTo) (clamped to the source) until onPacket returns
// false: a walk that finds what it looks for early reads little.
template <typename OnPacket>
HRESULT WalkWindow(IPositionedReader* pReader, LONGLONG llLength, LONGLONG llFrom, LONGLONG llTo, OnPacket onPacket)
{
    llFrom = std::clamp<LONGLONG>(llFrom, 0, llLength);
    llTo = std::clamp<LONGLONG>(llTo, llFrom, llLength);
    LONGLONG llRead = 0;
    return WalkPacketsInPieces(pReader, llFrom, llTo, static_cast<DWORD>(WALK_PIECE), onPacket,
                               [](const BYTE*, DWORD) {}, &llRead);
}

}  // namespace

ULONGLONG CountLeadingPackets(IPositionedReader* pReader, LONGLONG llLength, LONGLONG llOffset, const StreamKey& own,
                              const StreamKey* pKeys, std::size_t cKeys)
{
    ULONGLONG c = 0;
    const HRESULT hr = WalkWindow(pReader, llLength, llOffset, llOffset + FOLLOWING_WINDOW, [&](const WalkedPacket& w) {
        for (std::size_t k = 0; k < cKeys; ++k)
            if (Matches(pKeys[k], w))
                return false;
        if (Matches(own, w) && w.bHasPts)
            ++c;
        return true;
    });
    return FAILED(hr) ? 0 : c;
}

bool FirstPtsFrom(IPositionedReader* pReader, LONGLONG llLength, LONGLONG llOffset, const StreamKey* pKeys,
                  std::size_t cKeys, ULONGLONG* pPts)
{
    bool bFound = false;
    ULONGLONG llPts = 0;
    const HRESULT hr = WalkWindow(pReader, llLength, llOffset, llOffset + FOLLOWING_WINDOW, [&](const WalkedPacket& w) {
        if (!w.bHasPts)
            return true;
        for (std::size_t k = 0; k < cKeys; ++k) {
            if (Matches(pKeys[k], w)) {
                llPts = w.llPts;
                bFound = true;
                return false;
            }
        }
        return true;
    });
    if (FAILED(hr) || !bFound)
        return false;
    *pPts = llPts;
    return true;
}
