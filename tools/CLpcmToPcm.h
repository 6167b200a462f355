// CLpcmToPcm: DVD-Video LPCM audio bytes (what follows each frame's 3-byte
// header) to little-endian interleaved PCM, the layout of a WAV file's data.
//
// 16-bit samples are big-endian and interleaved: each is byte-swapped. 20- and
// 24-bit samples come in chunks of samples in interleaved order (2 samples for
// one channel, 4 for more): first each sample's high 16 bits, big-endian, then
// their low bits in the same order (a byte each for 24-bit; a nibble each for
// 20-bit, the high nibble first). For one and two channels a chunk is a group
// of two sample frames; for more channels a chunk spans channels of both
// frames, which is how FFmpeg's pcm_dvd decoder reads and its encoder writes
// such streams. 20-bit samples are written in 3-byte containers, shifted up by
// 4 bits (the low nibble zero), as FFmpeg decodes them to s24le and as
// WAVE_FORMAT_EXTENSIBLE with 20 valid bits stores them.
//
// A payload may end inside a chunk: the bytes of the unfinished chunk are kept
// and completed by the next payload. Nothing is allocated: the PCM is written
// in place into the stream file's buffer (CByteWriter::Claim).
#pragma once

#include <array>
#include <cstddef>

#include "tools/CStreamFileFormat.h"

class CLpcmToPcm {
public:
    // The layout of the samples to come; drops any unfinished chunk. false for
    // a size other than 16, 20 or 24 bits or a channel count outside 1 to 8.
    bool Reset(WORD wBitsPerSample, WORD nChannels);
    // Converts cb audio bytes and appends the PCM to out.
    HRESULT Convert(const BYTE* p, std::size_t cb, CByteWriter& out);
    // Bytes of an unfinished chunk waiting for the next payload.
    std::size_t Pending() const { return m_cbCarry; }
    // Bytes a chunk takes in the stream and gives in the output.
    std::size_t ChunkIn() const { return m_cbChunkIn; }
    std::size_t ChunkOut() const { return m_cbChunkOut; }
    // Bytes of one output sample: 2 for 16-bit, 3 for 20- and 24-bit.
    WORD ContainerBytes() const { return m_wBits == 16 ? 2 : 3; }

private:
    void ConvertChunks(const BYTE* in, BYTE* out, std::size_t cChunks) const;

    WORD m_wBits = 16;
    std::size_t m_cSamples = 1;     // samples per chunk
    std::size_t m_cbChunkIn = 2;
    std::size_t m_cbChunkOut = 2;
    // At most 4 samples of 24 bits: 12 bytes in and out.
    static constexpr std::size_t kMaxChunk = 12;
    std::array<BYTE, kMaxChunk> m_carry{};
    std::size_t m_cbCarry = 0;
};
