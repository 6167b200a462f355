/*
 * Finds where in a file a run for a given time should start, and which packets lie just after that
 * point. LocateSeekPoint first bisects on presentation times with small probe reads, then scans a
 * window around the result for the last usable entry, widening it backwards until one turns up.
 * CountLeadingPackets and FirstPtsFrom walk a single bounded window from an offset they are given.
 * Every read goes through ReadWindow, and the functions share no state between calls.
 */
#include "tools/SeekLocator.h"

#include <algorithm>
#include <vector>

#include "tools/PacketWalk.h"

namespace {

// Bytes read at each bisection step: enough for several packs of any stream.
constexpr LONG PROBE_BYTES = 65536;
// The bisection stops once its interval is this small.
constexpr LONGLONG BISECT_RESOLUTION = 262144;
// The neighbourhood scanned for entry points: from this far before the
// bisection's point, doubled while no entry at or before the time is found.
constexpr LONGLONG FIRST_LOOK_BACK = 1 << 20;
// The look back doubles from 1 MiB to 32 MiB, so six windows are scanned at the most.
constexpr LONGLONG MAX_LOOK_BACK = 32 << 20;
// As large as BISECT_RESOLUTION: once the bisection has narrowed to that size, the window still
// reaches its upper bound hi.
constexpr LONGLONG LOOK_AHEAD = 262144;
// Each step halves the interval: 1 GiB falls to 262144 bytes in 12 steps, and 48 are enough for
// any length a LONGLONG can hold.
constexpr int MAX_BISECT_STEPS = 48;

// Reads [llFrom, llTo) cut to the file. On success the buffer's size is the number of bytes
// delivered, so callers take the length from it. A range wholly past the end gives S_OK and an
// empty buffer without a read.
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

// A sequence header start code within the packet's payload.
bool HoldsSequenceHeader(const WalkedPacket& w)
{
    // Adding to i instead of subtracting from cbPayload keeps the unsigned arithmetic from
    // wrapping when the payload is shorter than four bytes.
    for (DWORD i = 0; i + 4 <= w.cbPayload; ++i)
        if (w.pPayload[i] == 0 && w.pPayload[i + 1] == 0 && w.pPayload[i + 2] == 1 && w.pPayload[i + 3] == 0xB3)
            return true;
    return false;
}

struct Entry {
    LONGLONG llPack;   // file offset of the pack the packet lies in
    LONGLONG llTicks;  // PTS relative to the stream start
};

}  // namespace

// A failed read returns its HRESULT with the point still reset. S_OK alone does not mean an entry
// was found: the caller must look at bFound.
HRESULT LocateSeekPoint(IPositionedReader* pReader, LONGLONG llLength, ULONGLONG llStartPts, LONGLONG llTargetTicks,
                        BYTE bStreamId, bool bVideo, SeekPoint* pPoint)
{
    *pPoint = SeekPoint{};
    std::vector<BYTE> buffer;
    // S_OK with the time of the stream's first timestamped packet in the probe, or S_FALSE when
    // the probe holds none. It overwrites the shared buffer.
    auto firstTimeAt = [&](LONGLONG llAt, LONGLONG* pTicks) -> HRESULT {
        const HRESULT hr = ReadWindow(pReader, llLength, llAt, llAt + PROBE_BYTES, &buffer);
        if (FAILED(hr))
            return hr;
        bool bFound = false;
        WalkPackets(
            buffer.data(), static_cast<DWORD>(buffer.size()),
            [&](const WalkedPacket& w) {
                if (w.bStreamId != bStreamId || !w.bHasPts)
                    return true;
                *pTicks = TimestampDifference(llStartPts, w.llPts);
                bFound = true;
                return false;
            },
            [](const BYTE*, DWORD) {});
        return bFound ? S_OK : S_FALSE;
    };

    // Bisection: lo is a position whose first time lies at or before the target.
    LONGLONG lo = 0;
    LONGLONG hi = llLength;
    for (int step = 0; step < MAX_BISECT_STEPS && hi - lo > BISECT_RESOLUTION; ++step) {
        const LONGLONG mid = lo + (hi - lo) / 2;
        LONGLONG ticks = 0;
        const HRESULT hr = firstTimeAt(mid, &ticks);
        if (FAILED(hr))
            return hr;
        // A probe without a time counts as too late, so the search moves towards the start of the
        // file and lo only ever advances to a position with a proven time.
        if (hr == S_OK && ticks <= llTargetTicks)
            lo = mid;
        else
            hi = mid;
    }

    // The last entry at or before the target near lo; further back while none.
    for (LONGLONG back = FIRST_LOOK_BACK;; back *= 2) {
        const LONGLONG from = std::max<LONGLONG>(0, lo - back);
        const HRESULT hr = ReadWindow(pReader, llLength, from, lo + LOOK_AHEAD, &buffer);
        if (FAILED(hr))
            return hr;
        std::vector<Entry> entries;
        WalkPackets(
            buffer.data(), static_cast<DWORD>(buffer.size()),
            [&](const WalkedPacket& w) {
                // Video needs a sequence header in the packet; for other streams a PTS is enough.
                // The pack offset counts from the buffer's start, so from is added to make it a
                // file offset.
                if (w.bStreamId == bStreamId && w.bHasPts && (!bVideo || HoldsSequenceHeader(w)))
                    entries.push_back({from + w.dwPackOffset, TimestampDifference(llStartPts, w.llPts)});
                return true;
            },
            [](const BYTE*, DWORD) {});
        const Entry* pBest = nullptr;
        // No early exit: entries are in file order, and the last one that fits wins.
        for (const Entry& e : entries)
            if (e.llTicks <= llTargetTicks)
                pBest = &e;
        if (pBest) {
            pPoint->llOffset = pBest->llPack;
            pPoint->llEntryTicks = pBest->llTicks;
            pPoint->bFound = true;
            return S_OK;
        }
        // Give up once the window has reached the file's start or the look back its limit. Only a
        // window from 0 proves that its first entry is the stream's first; otherwise bFound stays
        // false.
        if (from == 0 || back >= MAX_LOOK_BACK) {
            // Nothing at or before the time: the stream's first entry, if any.
            if (!entries.empty() && from == 0) {
                pPoint->llOffset = entries.front().llPack;
                pPoint->llEntryTicks = entries.front().llTicks;
                pPoint->bFound = true;
            }
            return S_OK;
        }
    }
}

namespace {

// A key without a sub-stream accepts any sub-stream id under its stream id.
bool Matches(const StreamKey& key, const WalkedPacket& w)
{
    return key.bStreamId == w.bStreamId && (!key.bHasSubStream || key.bSubStreamId == w.bSubStreamId);
}

constexpr LONGLONG FOLLOWING_WINDOW = 4 << 20;

}  // namespace

// For own, own without a PTS, own, then a key's packet, the result is 2. Without a key's packet
// the count covers the whole 4 MiB window, and a failed read gives 0 like an empty one.
ULONGLONG CountLeadingPackets(IPositionedReader* pReader, LONGLONG llLength, LONGLONG llOffset, const StreamKey& own,
                              const StreamKey* pKeys, std::size_t cKeys)
{
    std::vector<BYTE> buffer;
    if (FAILED(ReadWindow(pReader, llLength, llOffset, llOffset + FOLLOWING_WINDOW, &buffer)))
        return 0;
    ULONGLONG c = 0;
    WalkPackets(
        buffer.data(), static_cast<DWORD>(buffer.size()),
        [&](const WalkedPacket& w) {
            // The keys are tested before own, so if own is among them the walk ends at its first
            // packet and does not count it.
            for (std::size_t k = 0; k < cKeys; ++k)
                if (Matches(pKeys[k], w))
                    return false;
            if (Matches(own, w) && w.bHasPts)
                ++c;
            return true;
        },
        [](const BYTE*, DWORD) {});
    return c;
}

// Takes the first match in file order, which need not be the smallest PTS. On false, a failed read
// included, *pPts is left untouched.
bool FirstPtsFrom(IPositionedReader* pReader, LONGLONG llLength, LONGLONG llOffset, const StreamKey* pKeys,
                  std::size_t cKeys, ULONGLONG* pPts)
{
    std::vector<BYTE> buffer;
    if (FAILED(ReadWindow(pReader, llLength, llOffset, llOffset + FOLLOWING_WINDOW, &buffer)))
        return false;
    bool bFound = false;
    WalkPackets(
        buffer.data(), static_cast<DWORD>(buffer.size()),
        [&](const WalkedPacket& w) {
            if (!w.bHasPts)
                return true;
            for (std::size_t k = 0; k < cKeys; ++k) {
                if (Matches(pKeys[k], w)) {
                    *pPts = w.llPts;
                    bFound = true;
                    return false;
                }
            }
            return true;
        },
        [](const BYTE*, DWORD) {});
    return bFound;
}
