// CWavFileFormat: a DVD LPCM stream as a WAV file. Each payload the LPCM pin
// delivers starts with the frame's 3-byte header (parser/LpcmHeader.h); the
// audio after it is turned into little-endian interleaved PCM by CLpcmToPcm,
// an unfinished sample chunk carried into the next payload.
//
// The file: RIFF/WAVE, a "fmt " chunk and a "data" chunk. 16-bit mono and
// stereo are WAVE_FORMAT_PCM; 20- and 24-bit or more than two channels are
// WAVE_FORMAT_EXTENSIBLE (KSDATAFORMAT_SUBTYPE_PCM), 20-bit samples in 24-bit
// containers with 20 valid bits, the channel mask front centre for one channel,
// front left and right for two, none (0) for more: a DVD LPCM header does not
// say which speaker a channel feeds. The header goes out with the first
// payload (its layout taken from that frame's header) with the RIFF and data
// sizes 0xFFFFFFFF, the value readers take as "to the end of the file"; Close
// writes the real sizes in place when the file is a regular one, so a run that
// ends early, or output to a pipe, still leaves a file readers take.
//
// A frame whose header states another layout than the first ends the stream
// with a failure (one WAV holds one layout); a frame whose header cannot be
// read (reserved word length) is taken in the layout of the first.
#pragma once

#include <array>
#include <string>

#include "tools/CLpcmToPcm.h"
#include "tools/CStreamFileFormat.h"

class CWavFileFormat final : public CStreamFileFormat {
public:
    // The stream file's name (for failures), and the layout the pin's format
    // states, used for the header when no frame ever comes.
    CWavFileFormat(std::string path, WORD wBitsPerSample, DWORD dwSampleRate, WORD nChannels);

    HRESULT Open(FormatFailure* pFailure) override;
    HRESULT Write(const BYTE* p, std::size_t cb, bool bTime, double dSeconds, CByteWriter& out,
                  FormatFailure* pFailure) override;
    HRESULT Finish(CByteWriter& out, FormatFailure* pFailure) override;
    HRESULT Close(int fd, FormatFailure* pFailure) override;

    // The header for a layout and a data size (0xFFFFFFFF: unknown) into buf;
    // its length (44 or 68 bytes), and in *pcbDataSizeAt where the data
    // chunk's size field lies.
    static std::size_t BuildHeader(WORD wBitsPerSample, DWORD dwSampleRate, WORD nChannels, DWORD cbData,
                                   BYTE* buf, std::size_t* pcbDataSizeAt);
    static constexpr std::size_t kMaxHeader = 68;

private:
    HRESULT Begin(WORD wBits, DWORD dwRate, WORD nChannels, CByteWriter& out, FormatFailure* pFailure);

    std::string m_path;
    WORD m_wBits;
    DWORD m_dwRate;
    WORD m_nChannels;
    bool m_bStarted = false;
    std::size_t m_cbHeader = 0;
    std::size_t m_cbDataSizeAt = 0;
    ULONGLONG m_llEnd = 0;            // bytes of the file when Finish ran
    CLpcmToPcm m_convert;
};
