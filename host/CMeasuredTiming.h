// CMeasuredTiming: a stream's measured timing (MeasureStreamTiming: its clock
// references, else its PTSs, else program_mux_rate × 50 of the first pack
// header), kept until the stream's size changes, so that a growing file is
// measured as it is now and a file that does not change is measured once.
//
// Any thread; one lock of its own, taken alone and held while the measurement
// reads the stream.
#pragma once

#include <mutex>

#include "parser/StreamTiming.h"

class CMeasuredTiming {
public:
    // Measures again when the size of the bytes to measure differs from the size
    // last measured. bytes(LONGLONG* pllSize) gives them and their size (null when
    // they cannot be read) and is called with the lock held. A failed
    // measurement leaves the last one; the next call tries again.
    template <typename Bytes>
    void Refresh(Bytes&& bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        LONGLONG llSize = 0;
        IPositionedReader* pReader = bytes(&llSize);
        if (!pReader || llSize == m_llTimedSize)
            return;
        StreamTiming timing;
        if (FAILED(MeasureStreamTiming(pReader, llSize, &timing)))
            return;
        m_timing = timing;
        m_llTimedSize = llSize;
    }
    // The last measurement (empty before the first).
    StreamTiming Last()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timing;
    }
    // Forgets the measurement (another stream was loaded, or none).
    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timing = StreamTiming{};
        m_llTimedSize = -1;
    }

private:
    std::mutex m_mutex;
    StreamTiming m_timing;
    LONGLONG m_llTimedSize = -1;  // size of the bytes m_timing measured; -1: not measured
};
