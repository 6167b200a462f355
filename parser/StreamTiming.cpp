#include "parser/StreamTiming.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "parser/CPacketHeaderScan.h"
#include "parser/PacketHeaders.h"

namespace {

constexpr ULONGLONG TIMESTAMP_MODULUS = TIMESTAMP_MASK + 1;
// A step between neighbouring references beyond this is a jump of the clock,
// not time passing.
constexpr LONGLONG MAX_STEP_TICKS = TICKS_PER_SECOND;
// Bytes read at the middle of a long source to check that the clock runs on
// from the first reference to the last.
constexpr LONG MIDDLE_WINDOW = 65536;
// Windows are read this much at a time.
constexpr LONGLONG TIMING_PIECE = CPacketHeaderScan::WINDOW_BYTES;
// Whole-source and local rates further apart than this mean the clock restarted
// somewhere between the measured ends.
constexpr double MAX_RATE_RATIO = 1.5;

bool HasPesHeader(BYTE id)
{
    return id == 0xBD || (id >= 0xC0 && id <= 0xEF);
}

ULONGLONG ForwardDistance(ULONGLONG a, ULONGLONG b)
{
    return (b - a) & TIMESTAMP_MASK;
}

// Steady bytes and ticks of one run of references: each step that is not a jump
// counts, a jump is stepped over.
struct Walk {
    LONGLONG llBytes = 0;
    LONGLONG llTicks = 0;
    bool bJump = false;

    void Add(const std::vector<TimeReference>& refs)
    {
        for (std::size_t i = 1; i < refs.size(); ++i) {
            const LONGLONG d = TimestampDifference(refs[i - 1].llTicks, refs[i].llTicks);
            if (d < -MAX_STEP_TICKS || d > MAX_STEP_TICKS) {
                bJump = true;
                continue;
            }
            llBytes += refs[i].llOffset - refs[i - 1].llOffset;
            llTicks += d;
        }
    }
    double Rate() const
    {
        return llBytes > 0 && llTicks > 0
                   ? static_cast<double>(llBytes) * TICKS_PER_SECOND / static_cast<double>(llTicks)
                   : 0.0;
    }
};

std::vector<TimeReference> OfStream(const std::vector<TimeReference>& refs, BYTE bStreamId)
{
    std::vector<TimeReference> out;
    for (const TimeReference& r : refs)
        if (r.bStreamId == bStreamId)
            out.push_back(r);
    return out;
}

// The stream whose PTSs stand in for missing SCRs: the audio stream with the most
// of them at the start (audio times rise steadily), else the video stream with
// the most; 0 when no packet has a PTS.
BYTE PtsStream(const std::vector<TimeReference>& ptss)
{
    std::array<std::size_t, 256> counts{};
    for (const TimeReference& r : ptss)
        ++counts[r.bStreamId];
    BYTE best = 0;
    std::size_t cBest = 0;
    for (int pass = 0; pass < 2 && cBest == 0; ++pass) {
        for (int id = 0xBD; id <= 0xEF; ++id) {
            const bool bAudio = id == 0xBD || id < 0xE0;
            if ((pass == 0) == bAudio && counts[id] > cBest) {
                cBest = counts[id];
                best = static_cast<BYTE>(id);
            }
        }
    }
    return best;
}

// The pack SCRs and the PTSs of the PES packets (ISO/IEC 13818-1) or packets
// (ISO/IEC 11172-1) of the elementary streams met by the packet walk, each read
// by its own header's reader; a packet that runs past the bytes walked is
// stepped over with its header's time taken, and so is the time of an
// unbounded one (PES_packet_length 0).
class CTimeReferenceCollector final : public IPacketHeaderVisitor {
public:
    explicit CTimeReferenceCollector(TimeReferences* pRefs) : m_pRefs(pRefs) {}

    BOOL OnPacket(const ScannedPacket& packet) override
    {
        AddTime(packet.llOffset, packet.pPacket, packet.dwPacketLength, packet.bStreamId);
        return TRUE;
    }
    void OnMap(const BYTE*, DWORD) override {}
    void OnPack(const ScannedPack& pack) override
    {
        ULONGLONG scr = 0;
        DWORD dwMuxRate = 0;
        if (!ReadPackClockReference(pack.pPack, pack.dwPackLength, &scr, &dwMuxRate))
            return;
        if (m_pRefs->scrs.empty())
            m_pRefs->dwFirstMuxRate = dwMuxRate;
        m_pRefs->scrs.push_back({pack.llOffset, scr, 0xBA});
    }
    BOOL TakesPartialPackets() const override { return TRUE; }
    void OnPartialPacket(const PartialPacket& partial) override
    {
        AddTime(partial.llOffset, partial.pPacket, partial.cbHeld, partial.bStreamId);
    }

private:
    void AddTime(LONGLONG llOffset, const BYTE* p, DWORD cb, BYTE bStreamId)
    {
        ULONGLONG pts = 0;
        if (HasPesHeader(bStreamId) && ReadPacketPresentationTime(p, cb, &pts))
            m_pRefs->ptss.push_back({llOffset, pts, bStreamId});
    }

    TimeReferences* m_pRefs;
};

// Collects the references of [llFrom, llTo) through the scan's window, each
// byte read once (bytes of a packet the walk steps over are not read).
// *pllEnd is where reading ended: llTo, or the end of a source shorter than
// the window.
HRESULT CollectWindow(CPacketHeaderScan* pScan, LONGLONG llFrom, LONGLONG llTo, TimeReferences* pRefs,
                      LONGLONG* pllEnd)
{
    CTimeReferenceCollector collector(pRefs);
    const HRESULT hr = pScan->Scan(llFrom, llTo, &collector);
    *pllEnd = pScan->Reached();
    return hr;
}

// The rate of one kind of reference over the measured windows. bComplete: the
// windows cover the whole source, so the walk over them is the whole story.
struct TrackRate {
    double dRate = 0.0;
    bool bRestart = false;
};

TrackRate MeasureTrack(const std::vector<TimeReference>& head, const std::vector<TimeReference>& tail,
                       bool bComplete, const TimeReferences* pMiddle, BYTE bMiddleId)
{
    TrackRate result;
    Walk walk;
    if (bComplete) {
        std::vector<TimeReference> all = head;
        all.insert(all.end(), tail.begin(), tail.end());
        walk.Add(all);
        result.dRate = walk.Rate();
        result.bRestart = walk.bJump;
        return result;
    }
    walk.Add(head);
    walk.Add(tail);
    const double dLocal = walk.Rate();
    result.bRestart = walk.bJump;
    if (head.empty() || tail.empty()) {
        result.dRate = dLocal;
        return result;
    }
    const TimeReference& first = head.front();
    const TimeReference& last = tail.back();
    const ULONGLONG span = ForwardDistance(first.llTicks, last.llTicks);
    double dWhole = 0.0;
    if (span > 0 && last.llOffset > first.llOffset)
        dWhole = static_cast<double>(last.llOffset - first.llOffset) * TICKS_PER_SECOND / static_cast<double>(span);
    // The clock must pass through the middle on its way from the first
    // reference to the last.
    bool bThroughMiddle = true;
    if (pMiddle) {
        const std::vector<TimeReference>& mid = bMiddleId == 0xBA ? pMiddle->scrs : OfStream(pMiddle->ptss, bMiddleId);
        if (!mid.empty()) {
            const ULONGLONG toMiddle = ForwardDistance(first.llTicks, mid.front().llTicks);
            bThroughMiddle = toMiddle <= span;
        }
    }
    const bool bSteady = dLocal == 0.0 || (dWhole > 0.0 && dWhole <= dLocal * MAX_RATE_RATIO &&
                                            dWhole * MAX_RATE_RATIO >= dLocal);
    if (dWhole > 0.0 && bSteady && bThroughMiddle) {
        result.dRate = dWhole;
    } else {
        result.dRate = dLocal;
        result.bRestart = true;
    }
    return result;
}

// A step back of one stream's times beyond B-picture reordering.
constexpr LONGLONG RESTART_STEP = TICKS_PER_SECOND;
// A time this far from a run's first (or last) one is of another clock.
constexpr LONGLONG MAX_START_SPREAD = 10 * TICKS_PER_SECOND;
// Bytes read at each probe of a gap, and at most this much on when the probe
// holds no time of the followed stream (sparse times, a hole).
constexpr LONGLONG PROBE_WINDOW = 65536;
constexpr LONGLONG MAX_PROBE_READ = 4 << 20;
// Probes of the gaps between windows: with one restart a bisection of a
// terabyte takes 24; past this the restarts are not placed.
constexpr int MAX_PROBES = 96;
// Across a gap the times must run at this ratio of the rate around it, either
// way, with this slack.
constexpr double MAX_GAP_RATIO = 1.5;
constexpr LONGLONG GAP_SLACK_TICKS = 2 * TICKS_PER_SECOND;

// A span of the source read whole, with the references in it.
struct ReadSpan {
    LONGLONG llFrom;
    LONGLONG llTo;
    TimeReferences refs;
};

// Bytes per second of the span's own clock references (its SCRs, else the
// times of the stream that stands in for them); 0.0 when they do not tell.
double LocalRate(const ReadSpan& span)
{
    Walk walk;
    walk.Add(span.refs.scrs);
    if (walk.Rate() > 0.0)
        return walk.Rate();
    Walk times;
    times.Add(OfStream(span.refs.ptss, PtsStream(span.refs.ptss)));
    return times.Rate();
}

// Neighbouring times of the followed stream in bytes read whole: a step back
// beyond reordering, or a step forward far beyond the bytes between them.
bool IsJump(const TimeReference& a, const TimeReference& b, double dRate)
{
    const LONGLONG d = TimestampDifference(a.llTicks, b.llTicks);
    if (d < -RESTART_STEP)
        return true;
    if (d <= RESTART_STEP)
        return false;
    if (dRate <= 0.0)
        return true;
    const double dExpected = static_cast<double>(b.llOffset - a.llOffset) * TICKS_PER_SECOND / dRate;
    return static_cast<double>(d) > MAX_GAP_RATIO * 2 * dExpected + static_cast<double>(RESTART_STEP);
}

// Times of the followed stream on either side of a gap run on at the rate
// around it (their bytes over the local rate, within a factor either way).
bool RunsOnAcross(const TimeReference& a, const TimeReference& b, double dRate)
{
    const LONGLONG d = TimestampDifference(a.llTicks, b.llTicks);
    if (d < -RESTART_STEP)
        return false;
    if (dRate <= 0.0)
        return true;
    const double dExpected = static_cast<double>(b.llOffset - a.llOffset) * TICKS_PER_SECOND / dRate;
    const double dSlack = static_cast<double>(GAP_SLACK_TICKS);
    return static_cast<double>(d) <= dExpected * MAX_GAP_RATIO + dSlack &&
           static_cast<double>(d) >= dExpected / MAX_GAP_RATIO - dSlack;
}

// A time of a stream that jumps away from its neighbours while they run on
// from one to the other is not the clock's (a PES header in garbage): dropped.
void DropStrayTimes(ReadSpan* pSpan)
{
    const double dRate = LocalRate(*pSpan);
    std::vector<TimeReference>& refs = pSpan->refs.ptss;
    std::array<std::optional<std::size_t>, 256> lastOf{};
    std::array<std::optional<std::size_t>, 256> beforeOf{};
    std::vector<bool> stray(refs.size(), false);
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const BYTE id = refs[i].bStreamId;
        if (beforeOf[id] && lastOf[id]) {
            const TimeReference& a = refs[*beforeOf[id]];
            const TimeReference& m = refs[*lastOf[id]];
            if (IsJump(a, m, dRate) && IsJump(m, refs[i], dRate) && !IsJump(a, refs[i], dRate)) {
                stray[*lastOf[id]] = true;
                lastOf[id] = beforeOf[id];
            }
        }
        beforeOf[id] = lastOf[id];
        lastOf[id] = i;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < refs.size(); ++i)
        if (!stray[i])
            refs[kept++] = refs[i];
    refs.resize(kept);
}

// The spans read, kept in file order and merged where they touch, and the
// streams' times over them.
class CClockFollower {
public:
    CClockFollower(CPacketHeaderScan* pScan, LONGLONG llLength, double dRate)
        : m_pScan(pScan), m_llLength(llLength), m_dRate(dRate)
    {
    }

    void Add(LONGLONG llFrom, LONGLONG llTo, const TimeReferences& refs)
    {
        ReadSpan span{llFrom, llTo, refs};
        DropStrayTimes(&span);
        auto at = std::lower_bound(m_spans.begin(), m_spans.end(), llFrom,
                                   [](const ReadSpan& s, LONGLONG ll) { return s.llFrom < ll; });
        at = m_spans.insert(at, std::move(span));
        std::size_t i = static_cast<std::size_t>(at - m_spans.begin());
        if (i > 0 && m_spans[i - 1].llTo >= m_spans[i].llFrom)
            --i;
        while (i + 1 < m_spans.size() && m_spans[i].llTo >= m_spans[i + 1].llFrom) {
            Merge(&m_spans[i], m_spans[i + 1]);
            m_spans.erase(m_spans.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
    }

    // Probes gaps until every pair of the followed stream's neighbouring times
    // either runs on across its gap or lies in bytes read whole; *pbPlaced is
    // false when the probes ran out first.
    HRESULT Follow(bool* pbPlaced)
    {
        *pbPlaced = true;
        for (int cProbes = 0;;) {
            std::size_t iSpanA = 0;
            std::size_t iSpanB = 0;
            if (!FindDoubtfulGap(&iSpanA, &iSpanB))
                return S_OK;
            if (cProbes++ == MAX_PROBES) {
                *pbPlaced = false;
                return S_OK;
            }
            // The widest gap between the two spans is probed at its middle.
            LONGLONG llGapFrom = 0;
            LONGLONG llGapTo = 0;
            for (std::size_t k = iSpanA; k < iSpanB; ++k) {
                if (m_spans[k + 1].llFrom - m_spans[k].llTo > llGapTo - llGapFrom) {
                    llGapFrom = m_spans[k].llTo;
                    llGapTo = m_spans[k + 1].llFrom;
                }
            }
            const HRESULT hr = Probe(llGapFrom + (llGapTo - llGapFrom) / 2, llGapTo);
            if (FAILED(hr))
                return hr;
        }
    }

    const std::vector<ReadSpan>& Spans() const { return m_spans; }

private:
    static void Merge(ReadSpan* pInto, const ReadSpan& next)
    {
        // References of the overlap are in both: keep each offset once.
        const LONGLONG llSeam = pInto->llTo;
        for (const TimeReference& r : next.refs.scrs)
            if (r.llOffset >= llSeam)
                pInto->refs.scrs.push_back(r);
        for (const TimeReference& r : next.refs.ptss)
            if (r.llOffset >= llSeam)
                pInto->refs.ptss.push_back(r);
        pInto->llTo = std::max(pInto->llTo, next.llTo);
    }

    // A pair of neighbouring times of one stream in different spans whose
    // clock does not run on across the gap: the spans holding them.
    bool FindDoubtfulGap(std::size_t* piA, std::size_t* piB) const
    {
        std::array<std::optional<std::pair<std::size_t, TimeReference>>, 256> lastOf{};
        for (std::size_t k = 0; k < m_spans.size(); ++k) {
            for (const TimeReference& r : m_spans[k].refs.ptss) {
                std::optional<std::pair<std::size_t, TimeReference>>& last = lastOf[r.bStreamId];
                if (last && last->first != k) {
                    double dRate = (LocalRate(m_spans[last->first]) + LocalRate(m_spans[k])) / 2;
                    if (dRate <= 0.0)
                        dRate = m_dRate;
                    if (!RunsOnAcross(last->second, r, dRate)) {
                        *piA = last->first;
                        *piB = k;
                        return true;
                    }
                }
                last = std::make_pair(k, r);
            }
        }
        return false;
    }

    // Reads from llAt until a time is found (or llLimit, or the
    // read bound), and adds what was read.
    HRESULT Probe(LONGLONG llAt, LONGLONG llLimit)
    {
        const LONGLONG llStart = llAt;
        LONGLONG llTo = std::min(llLimit, llAt + PROBE_WINDOW);
        for (;;) {
            TimeReferences refs;
            LONGLONG llEnd = 0;
            const HRESULT hr = CollectWindow(m_pScan, llAt, llTo, &refs, &llEnd);
            if (FAILED(hr))
                return hr;
            llEnd = std::max(llEnd, llTo);
            const bool bTimed = !refs.ptss.empty();
            Add(llAt, std::min(llEnd, m_llLength), refs);
            if (bTimed || llTo >= llLimit || llTo - llStart >= MAX_PROBE_READ)
                return S_OK;
            const LONGLONG llNext = std::min(llLimit, llTo + (llTo - llAt));
            llAt = llTo;
            llTo = llNext;
        }
    }

    CPacketHeaderScan* m_pScan;
    LONGLONG m_llLength;
    double m_dRate;
    std::vector<ReadSpan> m_spans;
};

// The earliest PTS of refs in [llFrom, llTo) near llNear (streams start a little
// apart; a time far from it is another clock).
ULONGLONG EarliestNear(const std::vector<TimeReference>& refs, LONGLONG llFrom, LONGLONG llTo, ULONGLONG llNear)
{
    ULONGLONG start = llNear;
    for (const TimeReference& r : refs) {
        if (r.llOffset < llFrom || r.llOffset >= llTo)
            continue;
        const LONGLONG d = TimestampDifference(llNear, r.llTicks);
        if (d < 0 && d >= -MAX_START_SPREAD && TimestampDifference(start, r.llTicks) < 0)
            start = r.llTicks;
    }
    return start;
}

// The span from llStart to the latest PTS of refs in [llFrom, llTo) of the same
// clock; bWhole: to the end of the presentation that PTS starts, taken as the
// step before it of its stream's times (the longest such end over the streams).
LONGLONG LatestSpan(const std::vector<TimeReference>& refs, LONGLONG llFrom, LONGLONG llTo, ULONGLONG llStart,
                    bool bWhole)
{
    std::array<std::optional<LONGLONG>, 256> lastOf{};
    std::array<LONGLONG, 256> stepOf{};
    for (const TimeReference& r : refs) {
        if (r.llOffset < llFrom || r.llOffset >= llTo)
            continue;
        const ULONGLONG d = ForwardDistance(llStart, r.llTicks);
        if (d >= TIMESTAMP_MODULUS / 2)
            continue;
        std::optional<LONGLONG>& last = lastOf[r.bStreamId];
        const LONGLONG t = static_cast<LONGLONG>(d);
        if (last && t > *last) {
            stepOf[r.bStreamId] = t - *last <= RESTART_STEP ? t - *last : 0;
        }
        if (!last || t > *last)
            last = t;
    }
    LONGLONG span = 0;
    for (std::size_t id = 0; id < lastOf.size(); ++id)
        if (lastOf[id])
            span = std::max(span, *lastOf[id] + (bWhole ? stepOf[id] : 0));
    return span;
}

// Where the clock restarts between a (old) and b (new), neighbouring times of
// one stream in one span: the first reference of any kind after a that is
// nearer b's clock than a's.
LONGLONG RestartOffset(const ReadSpan& span, const TimeReference& a, const TimeReference& b)
{
    LONGLONG llAt = b.llOffset;
    const auto nearer = [&](const TimeReference& r) {
        if (r.llOffset <= a.llOffset || r.llOffset >= llAt)
            return;
        const ULONGLONG dA = std::min(ForwardDistance(a.llTicks, r.llTicks), ForwardDistance(r.llTicks, a.llTicks));
        const ULONGLONG dB = std::min(ForwardDistance(b.llTicks, r.llTicks), ForwardDistance(r.llTicks, b.llTicks));
        if (dB < dA)
            llAt = r.llOffset;
    };
    for (const TimeReference& r : span.refs.scrs)
        nearer(r);
    for (const TimeReference& r : span.refs.ptss)
        nearer(r);
    return llAt;
}

// Restarts this close together are one (the streams of a multiplex cross a
// restart a few packets apart).
constexpr LONGLONG MIN_RUN_BYTES = 256 << 10;

// The times of refs in [llFrom, llTo) that belong to the run's clock: those
// within MAX_START_SPREAD of the times of the stream with the most of them there
// (a stream seen once, in garbage, is not the clock).
std::vector<TimeReference> TimesOfTheRun(const std::vector<TimeReference>& refs, LONGLONG llFrom, LONGLONG llTo)
{
    std::vector<TimeReference> in;
    for (const TimeReference& r : refs)
        if (r.llOffset >= llFrom && r.llOffset < llTo)
            in.push_back(r);
    const BYTE bMain = PtsStream(in);
    std::vector<TimeReference> main = OfStream(in, bMain);
    if (main.empty())
        return in;
    const ULONGLONG first = main.front().llTicks;
    ULONGLONG latest = first;
    for (const TimeReference& r : main)
        if (TimestampDifference(latest, r.llTicks) > 0)
            latest = r.llTicks;
    std::vector<TimeReference> out;
    for (const TimeReference& r : in)
        if (TimestampDifference(first, r.llTicks) >= -MAX_START_SPREAD &&
            TimestampDifference(latest, r.llTicks) <= MAX_START_SPREAD)
            out.push_back(r);
    return out;
}

// The windows read at the start, the middle (none when the start and the end
// cover the source) and the end.
struct ReadWindows {
    const TimeReferences& head;
    LONGLONG llHeadEnd;
    const TimeReferences& middle;
    LONGLONG llMiddle;
    LONGLONG llMiddleEnd;
    const TimeReferences& tail;
    LONGLONG llTailStart;
    LONGLONG llTailEnd;
};

// The runs of the presentation clock from the spans read at the start, the
// middle and the end: the streams' times bisected where they do not run on, each restart
// placed between two neighbouring times of a stream, each run's span from the
// earliest time after its start to the latest before its end.
HRESULT MeasureClockRuns(CPacketHeaderScan* pScan, LONGLONG llLength, const ReadWindows& windows,
                         StreamTiming* pTiming)
{
    const TimeReferences& head = windows.head;
    const TimeReferences& tail = windows.tail;
    CClockFollower follower(pScan, llLength, pTiming->dByteRate);
    follower.Add(0, windows.llHeadEnd, head);
    if (windows.llMiddleEnd > windows.llMiddle)
        follower.Add(windows.llMiddle, windows.llMiddleEnd, windows.middle);
    follower.Add(windows.llTailStart, std::max(windows.llTailStart, windows.llTailEnd), tail);
    bool bPlaced = true;
    const HRESULT hr = follower.Follow(&bPlaced);
    if (FAILED(hr))
        return hr;

    const std::vector<ReadSpan>& spans = follower.Spans();
    const std::vector<TimeReference>& starts = head.ptss.empty() ? tail.ptss : head.ptss;
    pTiming->bHasPts = true;
    pTiming->llStartPts = EarliestNear(starts, 0, llLength, starts.front().llTicks);
    if (!bPlaced) {
        pTiming->bClockRestart = true;
        return S_OK;
    }
    // The restarts: where a stream's neighbouring times in bytes read whole
    // jump, in file order, those close together taken as one.
    struct Restart {
        std::size_t iSpan;
        LONGLONG llOffset;
    };
    std::vector<Restart> restarts;
    for (std::size_t k = 0; k < spans.size(); ++k) {
        const double dLocal = LocalRate(spans[k]);
        const double dRate = dLocal > 0.0 ? dLocal : pTiming->dByteRate;
        std::array<std::optional<TimeReference>, 256> lastOf{};
        for (const TimeReference& r : spans[k].refs.ptss) {
            std::optional<TimeReference>& last = lastOf[r.bStreamId];
            if (last && IsJump(*last, r, dRate))
                restarts.push_back({k, RestartOffset(spans[k], *last, r)});
            last = r;
        }
    }
    std::sort(restarts.begin(), restarts.end(),
              [](const Restart& a, const Restart& b) { return a.llOffset < b.llOffset; });
    std::vector<Restart> placed;
    for (const Restart& r : restarts)
        if (placed.empty() || r.llOffset - placed.back().llOffset >= MIN_RUN_BYTES)
            placed.push_back(r);

    // Each run from the earliest time of its clock after its start to the
    // latest before the next one's.
    std::vector<ClockSegment>& runs = pTiming->segments;
    for (std::size_t i = 0; i <= placed.size(); ++i) {
        const LONGLONG llFrom = i == 0 ? 0 : placed[i - 1].llOffset;
        const LONGLONG llTo = i < placed.size() ? placed[i].llOffset : llLength;
        // A run starts in the span its restart lies in (the first in the first
        // span) and ends in the span of the next restart (the last in the final span).
        const ReadSpan& first = i == 0 ? spans.front() : spans[placed[i - 1].iSpan];
        const ReadSpan& last = i < placed.size() ? spans[placed[i].iSpan] : spans.back();
        const std::vector<TimeReference> begin = TimesOfTheRun(first.refs.ptss, llFrom, std::min(llTo, first.llTo));
        if (begin.empty())
            continue;  // no time of its own: the bytes join the run before
        ClockSegment run;
        run.llOffset = llFrom;
        run.llStartPts = EarliestNear(begin, llFrom, llTo, begin.front().llTicks);
        run.llBeforeTicks = runs.empty() ? 0 : runs.back().llBeforeTicks + runs.back().llPtsSpan;
        // A run before a restart lasts to the end of its last presentation: the
        // next one's time follows on from there.
        const std::vector<TimeReference> end = TimesOfTheRun(last.refs.ptss, std::max(llFrom, last.llFrom), llTo);
        run.llPtsSpan = LatestSpan(end, llFrom, llTo, run.llStartPts, i < placed.size());
        runs.push_back(run);
    }
    if (runs.empty()) {
        pTiming->bClockRestart = true;
        return S_OK;
    }
    runs.front().llOffset = 0;
    pTiming->llStartPts = runs.front().llStartPts;
    pTiming->bClockRestart = runs.size() > 1;
    pTiming->llPtsSpan = runs.back().llBeforeTicks + runs.back().llPtsSpan;
    return S_OK;
}

}  // namespace

const ClockSegment* SegmentAtTime(const StreamTiming& timing, LONGLONG llTicks)
{
    const ClockSegment* pAt = nullptr;
    for (const ClockSegment& run : timing.segments)
        if (!pAt || run.llBeforeTicks <= llTicks)
            pAt = &run;
    return pAt;
}

LONGLONG TimestampDifference(ULONGLONG a, ULONGLONG b)
{
    const ULONGLONG d = ForwardDistance(a, b);
    return d > TIMESTAMP_MODULUS / 2 ? static_cast<LONGLONG>(d) - static_cast<LONGLONG>(TIMESTAMP_MODULUS)
                                     : static_cast<LONGLONG>(d);
}

// ISO/IEC 11172-1 pack header: '0010' and the SCR as a 5-byte timestamp field,
// then mux_rate between markers (12 bytes). ISO/IEC 13818-1 pack header: '01',
// SCR base and extension with markers, program_mux_rate (14 bytes).
bool ReadPackClockReference(const BYTE* p, std::size_t cb, ULONGLONG* pScr, DWORD* pMuxRate)
{
    if (cb < 12 || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0xBA)
        return false;
    if ((p[4] & 0xF0) == 0x20) {
        if (!ReadTimestamp(p + 4, pScr))
            return false;
        *pMuxRate = (DWORD{p[9]} & 0x7F) << 15 | DWORD{p[10]} << 7 | DWORD{p[11]} >> 1;
        return true;
    }
    if (cb < 14 || (p[4] & 0xC4) != 0x44 || !(p[6] & 0x04) || !(p[8] & 0x04))
        return false;
    *pScr = (ULONGLONG{p[4]} >> 3 & 7) << 30 | (ULONGLONG{p[4]} & 3) << 28 | ULONGLONG{p[5]} << 20 |
            (ULONGLONG{p[6]} >> 3) << 15 | (ULONGLONG{p[6]} & 3) << 13 | ULONGLONG{p[7]} << 5 |
            ULONGLONG{p[8]} >> 3;
    *pMuxRate = DWORD{p[10]} << 14 | DWORD{p[11]} << 6 | DWORD{p[12]} >> 2;
    return true;
}

// ISO/IEC 13818-1 PES header: '10' flags, PTS_DTS_flags, header length, PTS.
// ISO/IEC 11172-1 packet header: stuffing, STD buffer fields, then '0010' or
// '0011' with the PTS first.
bool ReadPacketPresentationTime(const BYTE* p, std::size_t cb, ULONGLONG* pPts)
{
    if (cb < 7 || !HasPesHeader(p[3]))
        return false;
    if ((p[6] & 0xC0) == 0x80) {
        if (cb < 14 || !(p[7] & 0x80) || p[8] < 5)
            return false;
        return ReadTimestamp(p + 9, pPts);
    }
    std::size_t pos = 6;
    for (int stuffing = 0; pos < cb && p[pos] == 0xFF && stuffing < 16; ++stuffing)
        ++pos;
    if (pos < cb && (p[pos] & 0xC0) == 0x40)
        pos += 2;
    if (pos >= cb || pos + 5 > cb)
        return false;
    if ((p[pos] & 0xF0) != 0x20 && (p[pos] & 0xF0) != 0x30)
        return false;
    return ReadTimestamp(p + pos, pPts);
}

void CollectTimeReferences(const BYTE* p, std::size_t cb, LONGLONG llBase, TimeReferences* pRefs)
{
    CTimeReferenceCollector collector(pRefs);
    PacketWalkState state;
    BOOL bStopped = FALSE;
    CPacketHeaderScan::WalkSpan(p, static_cast<DWORD>(std::min<std::size_t>(cb, 0xFFFFFFFF)), llBase,
                                CPacketHeaderScan::BY_PACK_HEADER, &state, &collector, &bStopped, TRUE);
}

HRESULT MeasureStreamTiming(IPositionedReader* pReader, LONGLONG llLength, StreamTiming* pTiming)
{
    if (!pReader || !pTiming)
        return E_POINTER;
    *pTiming = StreamTiming{};
    if (llLength <= 0)
        return S_OK;

    // One window for every read, not zero-filled, small enough to stay in the
    // cache: fresh memory is most of what the measurement costs.
    CPacketHeaderScan scan(pReader, CPacketHeaderScan::BY_PACK_HEADER,
                           static_cast<DWORD>(std::min<LONGLONG>(llLength, TIMING_PIECE)));
    TimeReferences head;
    LONGLONG llHeadEnd = 0;
    HRESULT hr = CollectWindow(&scan, 0, std::min<LONGLONG>(llLength, TIMING_WINDOW), &head, &llHeadEnd);
    if (FAILED(hr))
        return hr;

    // A source of up to two windows is read whole: the tail starts where the head ended.
    const bool bComplete = llLength - llHeadEnd <= TIMING_WINDOW;
    const LONGLONG llTailStart = bComplete ? llHeadEnd : llLength - TIMING_WINDOW;
    TimeReferences tail;
    tail.dwFirstMuxRate = head.dwFirstMuxRate;
    LONGLONG llEnd = 0;
    hr = CollectWindow(&scan, llTailStart, llLength, &tail, &llEnd);
    const LONGLONG llTailEnd = llEnd;
    if (FAILED(hr))
        return hr;

    TimeReferences middle;
    const LONGLONG llMiddle = llLength / 2;
    LONGLONG llMiddleEnd = llMiddle;
    if (!bComplete) {
        hr = CollectWindow(&scan, llMiddle, std::min(llLength, llMiddle + MIDDLE_WINDOW), &middle, &llMiddleEnd);
        if (FAILED(hr))
            return hr;
    }

    TrackRate rate = MeasureTrack(head.scrs, tail.scrs, bComplete, bComplete ? nullptr : &middle, 0xBA);
    if (rate.dRate > 0.0) {
        pTiming->basis = RateBasis::Scr;
    } else {
        const BYTE bStream = PtsStream(head.ptss.empty() ? tail.ptss : head.ptss);
        if (bStream)
            rate = MeasureTrack(OfStream(head.ptss, bStream), OfStream(tail.ptss, bStream), bComplete,
                                bComplete ? nullptr : &middle, bStream);
        if (rate.dRate > 0.0)
            pTiming->basis = RateBasis::Pts;
    }
    if (rate.dRate > 0.0) {
        pTiming->dByteRate = rate.dRate;
    } else if (head.dwFirstMuxRate > 0) {
        pTiming->dByteRate = static_cast<double>(head.dwFirstMuxRate) * 50.0;
        pTiming->basis = RateBasis::MuxRate;
    }

    if (!head.ptss.empty() || !tail.ptss.empty()) {
        const ReadWindows windows{head, llHeadEnd, middle, llMiddle, llMiddleEnd, tail, llTailStart, llTailEnd};
        hr = MeasureClockRuns(&scan, llLength, windows, pTiming);
        if (FAILED(hr))
            return hr;
    } else {
        pTiming->bClockRestart = rate.bRestart;
    }
    return S_OK;
}
