/*
 * Turns an input that can be read once into reads at positions. The loop on m_thread takes room in
 * the last chunk under m_mutex, reads the input with the lock dropped, then publishes the new
 * count and wakes the readers. A reader waits on m_cvArrived and copies under the lock; when it
 * consumes, it moves m_llFurthest, which frees old chunks and lets a paused loop go on. m_bEnded
 * ends the waits, after the end of the input or a failure kept in m_hrRead. StartReleasing belongs
 * after the probing reads, since nothing is freed before it.
 */
#include "host/CSpool.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

namespace {

// A waiting read asks its check this often.
constexpr auto kCheckInterval = std::chrono::milliseconds(5);
// Largest chunk; a small memory bound gets smaller ones (four chunks to the
// bound, one page at least), so that the bound is what is held.
constexpr std::size_t kMaxChunk = 1u << 20;
constexpr std::size_t kMinChunk = 4096;
// What one read of the input asks for at most when its bytes go to the spill file.
constexpr std::size_t kStageBytes = 64u << 10;

// The default bound of 64 MiB would give 16 MiB and is cut to 1 MiB; a bound of 1 MiB gives 256
// KiB. A bound under 4096 bytes still gives a 4096-byte chunk, which does not fit it, so all bytes
// go to the spill file.
std::size_t ChunkSizeFor(std::size_t cbMemory) { return std::clamp<std::size_t>(cbMemory / 4, kMinChunk, kMaxChunk); }

}  // namespace

CSpool::CSpool(std::unique_ptr<ISpoolInput> pInput, bool bWriterWaits, const SpoolLimits& limits)
    : m_pInput(std::move(pInput)),
      m_bWriterWaits(bWriterWaits),
      m_limits(limits),
      m_cbChunk(ChunkSizeFor(limits.cbMemory))
{
}

CSpool::~CSpool()
{
    {
        // Set under the mutex, or the reader thread could test the flag, miss the notify and sleep
        // for good.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_cvRead.notify_all();
    // The thread may be blocked inside the input's Read, where no condition variable reaches it,
    // so the input is cancelled before the join.
    if (m_pInput)
        m_pInput->Cancel();
    if (m_thread.joinable())
        m_thread.join();
}

HRESULT CSpool::Start()
{
    // The thread stays joinable after its loop has returned, so a spool runs once.
    if (m_thread.joinable())
        return S_FALSE;
    if (!m_pInput)
        return E_POINTER;
    m_pStage.reset(new (std::nothrow) BYTE[kStageBytes]);
    if (!m_pStage)
        return E_OUTOFMEMORY;
    try {
        m_thread = std::thread([this] { ReadLoop(); });
    } catch (const std::system_error&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CSpool::OpenSpillFile() { return CreateSpillFile(m_limits.spillFolder, &m_pSpill); }

// The returned pointer is used after the lock is dropped. That holds because push_back and
// pop_front on a deque leave the other elements in place, and ReleaseBehind keeps a chunk that is
// not full.
CSpool::Chunk* CSpool::TailChunk()
{
    if (!m_chunks.empty() && m_chunks.back().cbFilled < m_cbChunk)
        return &m_chunks.back();
    Chunk chunk;
    // Reached only when the last chunk is full or there is none, so the chunks follow each other
    // without a gap, as the division in CopyHeld needs.
    chunk.llStart = m_llArrived;
    // The whole chunk is charged at once, however little it holds. A failed allocation is treated
    // like a reached bound: pBytes stays null and the chunk goes to the spill file.
    if (m_cbMemory + m_cbChunk <= m_limits.cbMemory)
        chunk.pBytes.reset(new (std::nothrow) BYTE[m_cbChunk]);
    if (!chunk.pBytes && !m_pSpill) {
        const HRESULT hr = OpenSpillFile();
        if (FAILED(hr)) {
            m_hrRead = hr;
            return nullptr;
        }
    }
    if (chunk.pBytes) {
        m_cbMemory += m_cbChunk;
        m_cbPeak = std::max(m_cbPeak, m_cbMemory);
    }
    m_chunks.push_back(std::move(chunk));
    return &m_chunks.back();
}

void CSpool::ReadLoop()
{
    for (;;) {
        Chunk* pChunk = nullptr;
        BYTE* pInto = nullptr;
        std::size_t cbRoom = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_bWriterWaits && m_limits.cbAhead > 0) {
                m_cvRead.wait(lock, [this] {
                    // With 8 MiB ahead and the furthest read at 2 MiB, the loop sleeps once 10 MiB
                    // have arrived. The test precedes the read, so the last one may pass the bound
                    // by its own size.
                    return m_bStop ||
                           m_llArrived - std::max(m_llFurthest, m_llWanted) < static_cast<LONGLONG>(m_limits.cbAhead);
                });
            }
            if (m_bStop)
                return;
            pChunk = TailChunk();
            if (!pChunk) {
                m_bEnded = true;
                m_cvArrived.notify_all();
                return;
            }
            cbRoom = m_cbChunk - pChunk->cbFilled;
            if (pChunk->pBytes) {
                pInto = pChunk->pBytes.get() + pChunk->cbFilled;
            } else {
                pInto = m_pStage.get();
                cbRoom = std::min(cbRoom, kStageBytes);
            }
        }
        std::size_t n = 0;
        // Runs without the lock, so a blocking input does not hold up the readers. The bytes land
        // past cbFilled, where no reader looks yet.
        const HRESULT hr = m_pInput->Read(pInto, cbRoom, &n);
        if (hr == kSpoolInputCancelled)
            return;  // the spool stops
        if (FAILED(hr) || n == 0) {
            // Zero bytes without a failure is the end of the input. Either way the waiting reads
            // must be woken, since nothing more will come.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (FAILED(hr))
                m_hrRead = hr;
            m_bEnded = true;
            m_cvArrived.notify_all();
            return;
        }
        if (!Publish(pChunk, pInto, n))
            return;
    }
}

bool CSpool::Publish(Chunk* pChunk, const BYTE* pStaged, std::size_t n)
{
    // The chunk's fill count has one writer, this thread, so it is read here
    // without the lock.
    HRESULT hr = S_OK;
    // The file is written before the count moves, so a reader never finds spilled bytes counted
    // but not yet written.
    if (!pChunk->pBytes)
        hr = m_pSpill->WriteAt(pChunk->llStart + static_cast<LONGLONG>(pChunk->cbFilled), pStaged, n);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (FAILED(hr)) {
        m_hrRead = hr;
        m_bEnded = true;
        m_cvArrived.notify_all();
        return false;
    }
    pChunk->cbFilled += n;
    m_llArrived += static_cast<LONGLONG>(n);
    if (!pChunk->pBytes)
        m_cbSpilled += n;
    // A read that waits far ahead (a seek forward) releases what fills behind it.
    if (pChunk->cbFilled == m_cbChunk)
        ReleaseBehind();
    m_cvArrived.notify_all();
    return true;
}

HRESULT CSpool::CopyHeld(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead, bool bConsume)
{
    *pcbRead = 0;
    if (llPosition < m_llBase)
        return kSpoolReadBehind;
    // Clamped to what has arrived: a read across the end is short, and one that starts at or past
    // it copies nothing and still succeeds.
    const LONGLONG llEnd = std::min<LONGLONG>(llPosition + cb, m_llArrived);
    LONGLONG llAt = llPosition;
    // Every chunk but the last is full, so a position's chunk is found by division.
    while (llAt < llEnd) {
        // With a base of 8192 and 4096-byte chunks, position 13000 gives (13000 - 8192) / 4096 =
        // 1, the chunk that starts at 12288, and the offset in it is 712.
        const std::size_t i = static_cast<std::size_t>((llAt - m_llBase) / static_cast<LONGLONG>(m_cbChunk));
        if (i >= m_chunks.size())
            break;
        const Chunk& chunk = m_chunks[i];
        const std::size_t offset = static_cast<std::size_t>(llAt - chunk.llStart);
        const std::size_t cbHere =
            std::min<std::size_t>(chunk.cbFilled - offset, static_cast<std::size_t>(llEnd - llAt));
        BYTE* pTo = pBuffer + (llAt - llPosition);
        if (chunk.pBytes) {
            std::memcpy(pTo, chunk.pBytes.get() + offset, cbHere);
        } else {
            LONG cbGot = 0;
            const HRESULT hr = m_pSpill->ReadAt(llAt, static_cast<LONG>(cbHere), pTo, &cbGot);
            if (FAILED(hr))
                return hr;
            // The range was written before it was counted, so a short read here is an error and
            // not the end of the input.
            if (static_cast<std::size_t>(cbGot) != cbHere)
                return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        }
        llAt += static_cast<LONGLONG>(cbHere);
    }
    *pcbRead = static_cast<LONG>(llAt - llPosition);
    if (!bConsume)
        return S_OK;
    m_llFurthest = std::max(m_llFurthest, llAt);
    ReleaseBehind();
    m_cvRead.notify_all();
    return S_OK;
}

void CSpool::ReleaseBehind()
{
    if (!m_bReleasing)
        return;
    // With 4 MiB behind and the furthest read at 10 MiB the point is 6 MiB, and of 1 MiB chunks
    // the first six go. While the point is below zero nothing does.
    const LONGLONG llPoint = m_llFurthest - static_cast<LONGLONG>(m_limits.cbBehind);
    while (!m_chunks.empty()) {
        Chunk& front = m_chunks.front();
        const LONGLONG llEnd = front.llStart + static_cast<LONGLONG>(m_cbChunk);
        if (front.cbFilled < m_cbChunk || llEnd > llPoint)
            break;
        if (front.pBytes) {
            m_cbMemory -= m_cbChunk;
        } else {
            // Its space in the spill file is given back.
            m_pSpill->Discard(front.llStart, m_cbChunk);
        }
        m_chunks.pop_front();
        m_llBase = llEnd;
    }
}

HRESULT CSpool::Read(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead, const WaitCheck& check)
{
    *pcbRead = 0;
    if (llPosition < 0 || cb < 0)
        return E_INVALIDARG;
    std::unique_lock<std::mutex> lock(m_mutex);
    // The last condition ends the wait for a position that was released, even during the wait;
    // CopyHeld then reports it.
    auto there = [&] { return m_bEnded || m_llArrived >= llPosition + cb || llPosition < m_llBase; };
    // Without this step a loop paused at the ahead bound would never reach the position, and the
    // two threads would wait for each other.
    if (!there() && llPosition > m_llFurthest) {
        // The reader thread reads on to a read that waits beyond the furthest
        // one (a seek forward), and what lies well before it may go.
        m_llFurthest = llPosition;
        ReleaseBehind();
        m_cvRead.notify_all();
    }
    if (const HRESULT hrWait = WaitLocked(lock, there, check, false); FAILED(hrWait))
        return hrWait;
    const HRESULT hr = CopyHeld(llPosition, cb, pBuffer, pcbRead, true);
    if (FAILED(hr))
        return hr;
    // Bytes that came before the failure are still copied and counted. Only a read that falls
    // short reports it; one that is filled succeeds.
    if (*pcbRead < cb && FAILED(m_hrRead))
        return m_hrRead;
    return S_OK;
}

HRESULT CSpool::ReadArrived(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead, bool bConsume)
{
    *pcbRead = 0;
    if (llPosition < 0 || cb < 0)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    return CopyHeld(llPosition, cb, pBuffer, pcbRead, bConsume);
}

HRESULT CSpool::WaitForBytes(LONGLONG cbWanted, const WaitCheck& check, LONGLONG* pllArrived)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto there = [&] { return m_bEnded || m_llArrived >= cbWanted; };
    // Raises the mark the ahead bound counts from but leaves m_llFurthest alone, so this wait
    // releases nothing.
    if (!there() && cbWanted > m_llWanted) {
        m_llWanted = cbWanted;
        m_cvRead.notify_all();
    }
    if (const HRESULT hr = WaitLocked(lock, there, check, true); FAILED(hr))
        return hr;
    *pllArrived = m_llArrived;
    return S_OK;
}

HRESULT CSpool::WaitLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                           const WaitCheck& check, bool bEndOnFalse)
{
    while (!ready()) {
        ++m_cWaiting;
        const bool bReady = m_cvArrived.wait_for(lock, kCheckInterval, ready);
        --m_cWaiting;
        if (bReady || !check)
            continue;
        // The check is the caller's code: without the lock it may call the spool's accessors, and
        // the reader thread can publish meanwhile. Its failure is returned even if the bytes have
        // arrived by then.
        lock.unlock();
        const HRESULT hr = check();
        lock.lock();
        if (FAILED(hr))
            return hr;
        if (hr == S_FALSE && bEndOnFalse)
            break;
    }
    return S_OK;
}

LONGLONG CSpool::Arrived() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_llArrived;
}

bool CSpool::Ended() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bEnded;
}

HRESULT CSpool::ReadFailure() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hrRead;
}

void CSpool::StartReleasing()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bReleasing = true;
    // The probe's reads (which look far ahead) are not where the stream's
    // reader starts: the furthest read is counted again from here.
    m_llFurthest = 0;
    // An old target would otherwise let the loop run ahead of the stream's reader by more than the
    // bound.
    m_llWanted = 0;
}

LONGLONG CSpool::Base() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_llBase;
}

std::size_t CSpool::MemoryHeld() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cbMemory;
}

std::size_t CSpool::PeakMemoryHeld() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cbPeak;
}

ULONGLONG CSpool::BytesSpilled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cbSpilled;
}

// Turns false for a moment while a waiting read runs its check, since WaitLocked counts only the
// sleep itself.
bool CSpool::ReaderWaiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cWaiting > 0;
}
