// CSpool: the bytes of an input that can be read only once and in order (a
// pipe, a FIFO, a character device such as a capture card), kept so that they
// can be read at positions, as a file is. A reader thread of its own appends
// what arrives; readers read what has arrived and wait for what has not.
//
// Memory: the bytes are held in chunks. Once releasing has started
// (StartReleasing: the probe's reads come first and are all kept), the chunks
// that lie wholly before the furthest position read less a window behind it are
// released, and a read before the first byte still held fails with
// kSpoolReadBehind. The chunks held in memory never exceed the memory bound;
// a chunk beyond it goes to an unlinked temporary file instead (the spill
// file), from which it is read back and whose space is given back once the
// chunk is released. For an input whose writer simply waits when it is not
// read (a pipe, a FIFO), the reader thread also waits once it is the ahead
// bound past the furthest position read, so that a fast writer does not fill
// memory or the spill file while the reader falls behind; a device is always
// drained, since what it is not asked for may be lost.
//
// What the system provides, the input and the spill file, comes through
// ISpoolInput and ISpillFile (host/posix/, host/win32/): the spool is the same
// in every build.
//
// Threads: the reader thread is the only writer of the chunks' bytes; it
// writes only past the bytes that have arrived and publishes them under
// m_mutex. Readers copy under m_mutex (a chunk may be released otherwise).
// Nothing here knows of COM or the filter graph.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/ISpoolInput.h"
#include "winapi/WinTypes.h"

// A read before the first byte the spool still holds: the input cannot be
// read again there.
constexpr HRESULT kSpoolReadBehind = E_INVALIDARG;

struct SpoolLimits {
    // Bytes held in memory at most; beyond it chunks go to the spill file.
    std::size_t cbMemory = 64u << 20;
    // Bytes kept before the furthest position read once releasing has started,
    // for a reader that steps back a little (a resync, a partial block).
    std::size_t cbBehind = 4u << 20;
    // For an input that waits for its reader: bytes read ahead of the furthest
    // position read at most (0: no bound).
    std::size_t cbAhead = 8u << 20;
    // Where the spill file is made; empty: the system's folder for temporary
    // files ($TMPDIR, else /tmp; on Windows the folder GetTempPath names).
    std::string spillFolder;
};

class CSpool {
public:
    // Reads pInput. bWriterWaits: the input's writer waits while it is not read
    // (a pipe or FIFO), so the ahead bound applies.
    CSpool(std::unique_ptr<ISpoolInput> pInput, bool bWriterWaits, const SpoolLimits& limits);
#if !defined(_WIN32)
    // Reads fd (closed by the destructor) through a CFdSpoolInput.
    CSpool(int fd, bool bWriterWaits, const SpoolLimits& limits);
#endif
    // Stops the reader thread (a blocked read is woken) and closes everything.
    ~CSpool();
    CSpool(const CSpool&) = delete;
    CSpool& operator=(const CSpool&) = delete;

    // Starts the reader thread; a failure to start it.
    HRESULT Start();

    // What a waiting read asks between its looks at the arrived bytes: S_OK to
    // go on waiting, a failure to return with it (a flush began, the user
    // interrupted); for WaitForBytes, S_FALSE to stop waiting with what is
    // there. Asked at least every few milliseconds.
    using WaitCheck = std::function<HRESULT()>;

    // Reads cb bytes at llPosition, waiting until they have all arrived or the
    // input has ended; *pcbRead is less than cb only at the end of the input.
    // kSpoolReadBehind before the first byte held; the input's read failure
    // once it has failed; the check's failure when it gives one.
    HRESULT Read(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead, const WaitCheck& check);
    // Reads what has arrived of cb bytes at llPosition, without waiting. A read
    // that does not consume (a look at the bytes beside the stream's reader, a
    // measurement) moves neither the release point nor the ahead bound.
    HRESULT ReadArrived(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead, bool bConsume = true);
    // Waits until cbWanted bytes have arrived or the input has ended (the
    // reader thread reads on to them past the ahead bound); the bytes arrived
    // then, or the check's failure.
    HRESULT WaitForBytes(LONGLONG cbWanted, const WaitCheck& check, LONGLONG* pllArrived);

    // Bytes arrived so far.
    LONGLONG Arrived() const;
    // True once the writer has closed the input (or reading it failed).
    bool Ended() const;
    // The input's read failure (S_OK while none).
    HRESULT ReadFailure() const;
    // From now on what lies well behind the furthest position read from here
    // on is released.
    void StartReleasing();
    // The first byte still held.
    LONGLONG Base() const;
    // Bytes held in memory now, and at most so far.
    std::size_t MemoryHeld() const;
    std::size_t PeakMemoryHeld() const;
    // Bytes written to the spill file so far.
    ULONGLONG BytesSpilled() const;
    // True while a read waits for bytes that have not arrived.
    bool ReaderWaiting() const;

private:
    struct Chunk {
        LONGLONG llStart = 0;
        std::size_t cbFilled = 0;  // bytes arrived in it
        std::unique_ptr<BYTE[]> pBytes;  // null: the chunk lies in the spill file at llStart
    };

    void ReadLoop();
    // Appends n bytes just read (into the tail chunk or the staging buffer).
    // Returns false when the spill file cannot be written.
    bool Publish(Chunk* pChunk, const BYTE* pStaged, std::size_t n);
    // The tail chunk to read into, a new one when it is full; null when no
    // spill file can be made. Called with m_mutex held.
    Chunk* TailChunk();
    HRESULT OpenSpillFile();
    // Copies what is held of [llPosition, llPosition + cb) that has arrived;
    // called with m_mutex held.
    HRESULT CopyHeld(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead, bool bConsume);
    // Releases the chunks wholly before the release point; m_mutex held.
    void ReleaseBehind();
    // Waits with the lock held until ready() holds, asking check every check
    // interval; check's failure is returned, and its S_FALSE ends the wait
    // (S_OK) when bEndOnFalse.
    HRESULT WaitLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready, const WaitCheck& check,
                       bool bEndOnFalse);

    const std::unique_ptr<ISpoolInput> m_pInput;
    std::unique_ptr<ISpillFile> m_pSpill;
    const bool m_bWriterWaits;
    const SpoolLimits m_limits;
    const std::size_t m_cbChunk;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::condition_variable m_cvArrived;  // bytes arrived, or the input ended
    std::condition_variable m_cvRead;  // a read moved on, or the spool stops
    std::deque<Chunk> m_chunks;
    LONGLONG m_llArrived = 0;
    LONGLONG m_llBase = 0;
    LONGLONG m_llFurthest = 0;  // end of the furthest read
    LONGLONG m_llWanted = 0;  // what WaitForBytes waits for
    bool m_bEnded = false;
    bool m_bStop = false;
    bool m_bReleasing = false;
    HRESULT m_hrRead = S_OK;
    std::size_t m_cbMemory = 0;
    std::size_t m_cbPeak = 0;
    ULONGLONG m_cbSpilled = 0;
    int m_cWaiting = 0;
    std::unique_ptr<BYTE[]> m_pStage;  // the reader thread's, for bytes bound for the spill file
};
