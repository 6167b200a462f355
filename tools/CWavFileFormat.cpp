/*
 * Turns LPCM payloads into a WAV stream whose header is written twice. The first usable payload,
 * or Finish when there was none, makes Begin emit a header with unknown sizes and fix the layout
 * in the members; later payloads are checked against that layout and passed to the converter.
 * Finish records where the audio ends, and Close, which must come after it, rebuilds the header
 * from the same members and overwrites the first one in place.
 */
#include "tools/CWavFileFormat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "host/CFileSource.h"
#include "parser/LpcmHeader.h"

namespace {

// Storing byte by byte gives little-endian output on any host and needs no alignment: 0xAC44 is
// stored as 44 AC.
void PutLe16(BYTE* p, unsigned v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}

void PutLe32(BYTE* p, DWORD v)
{
    PutLe16(p, v & 0xFFFFu);
    PutLe16(p + 2, v >> 16);
}

// KSDATAFORMAT_SUBTYPE_PCM, 00000001-0000-0010-8000-00AA00389B71, as stored.
constexpr BYTE kSubtypePcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::string LayoutText(WORD wBits, DWORD dwRate, WORD nChannels)
{
    return std::to_string(wBits) + "-bit " + std::to_string(dwRate) + " Hz " + std::to_string(nChannels) +
           (nChannels == 1 ? " channel" : " channels");
}

}  // namespace

CWavFileFormat::CWavFileFormat(std::string path, WORD wBitsPerSample, DWORD dwSampleRate, WORD nChannels)
    : m_path(std::move(path)), m_wBits(wBitsPerSample), m_dwRate(dwSampleRate), m_nChannels(nChannels)
{
}

std::size_t CWavFileFormat::BuildHeader(WORD wBits, DWORD dwRate, WORD nChannels, DWORD cbData, BYTE* buf,
                                        std::size_t* pcbDataSizeAt)
{
    // Every depth but 16 goes into 3-byte samples, so 20-bit stereo has a block of 2 * 24 / 8 = 6
    // bytes and, at 48000 Hz, 288000 bytes per second.
    const WORD wContainer = wBits == 16 ? 16 : 24;
    const bool bExtensible = wBits != 16 || nChannels > 2;
    const DWORD cbFmt = bExtensible ? 40 : 16;
    const std::size_t cbHeader = 12 + 8 + cbFmt + 8;
    const WORD nBlockAlign = static_cast<WORD>(nChannels * wContainer / 8);
    // The RIFF size counts everything after its own field, the pad byte of an
    // odd data chunk included; unknown stays unknown.
    const DWORD cbRiff =
        cbData == 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(cbHeader - 8 + cbData + (cbData & 1u));
    BYTE* p = buf;
    std::memcpy(p, "RIFF", 4);
    // With a 68-byte header and 3 data bytes this is 68 - 8 + 3 + 1 = 64: the 72-byte file less
    // its first 8 bytes.
    PutLe32(p + 4, cbRiff);
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    PutLe32(p + 16, cbFmt);
    p += 20;
    PutLe16(p, bExtensible ? 0xFFFEu : 0x0001u);
    PutLe16(p + 2, nChannels);
    PutLe32(p + 4, dwRate);
    PutLe32(p + 8, dwRate * nBlockAlign);
    PutLe16(p + 12, nBlockAlign);
    PutLe16(p + 14, wContainer);
    p += 16;
    if (bExtensible) {
        // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of subtype.
        PutLe16(p, 22);
        PutLe16(p + 2, wBits);
        PutLe32(p + 4, nChannels == 1 ? 0x4u : nChannels == 2 ? 0x3u : 0u);
        std::memcpy(p + 8, kSubtypePcm, sizeof kSubtypePcm);
        p += 24;
    }
    std::memcpy(p, "data", 4);
    PutLe32(p + 4, cbData);
    *pcbDataSizeAt = static_cast<std::size_t>(p + 4 - buf);
    return cbHeader;
}

// Nothing is written yet, because the layout is known only once a payload or Finish arrives.
HRESULT CWavFileFormat::Open(FormatFailure*)
{
    return S_OK;
}

HRESULT CWavFileFormat::Begin(WORD wBits, DWORD dwRate, WORD nChannels, CByteWriter& out, FormatFailure* pFailure)
{
    // Tested before any state changes or output, so a refused layout leaves no header behind and
    // m_bStarted false.
    if (!m_convert.Reset(wBits, nChannels)) {
        pFailure->hr = E_INVALIDARG;
        pFailure->path = m_path;
        pFailure->reason = "LPCM of " + LayoutText(wBits, dwRate, nChannels) + " cannot be written as WAV";
        return pFailure->hr;
    }
    m_wBits = wBits;
    m_dwRate = dwRate;
    m_nChannels = nChannels;
    m_bStarted = true;
    std::array<BYTE, kMaxHeader> header{};
    m_cbHeader = BuildHeader(wBits, dwRate, nChannels, 0xFFFFFFFFu, header.data(), &m_cbDataSizeAt);
    return out.Put(header.data(), m_cbHeader);
}

HRESULT CWavFileFormat::Write(const BYTE* p, std::size_t cb, bool, double, CByteWriter& out, FormatFailure* pFailure)
{
    if (cb < LPCM_HEADER_SIZE)
        return S_OK;  // no audio after a cut header
    const std::optional<LpcmHeader> h = ReadLpcmHeader({p, cb});
    // An unreadable first header falls back to the layout given to the constructor, which then
    // binds the rest of the stream.
    if (!m_bStarted) {
        const HRESULT hr = h ? Begin(h->wBitsPerSample, h->dwSampleRate, h->nChannels, out, pFailure)
                             : Begin(m_wBits, m_dwRate, m_nChannels, out, pFailure);
        if (FAILED(hr))
            return hr;
    } else if (h && (h->wBitsPerSample != m_wBits || h->dwSampleRate != m_dwRate || h->nChannels != m_nChannels)) {
        pFailure->hr = VFW_E_INVALIDMEDIATYPE;
        pFailure->path = m_path;
        pFailure->reason = "the LPCM stream changes from " + LayoutText(m_wBits, m_dwRate, m_nChannels) + " to " +
                           LayoutText(h->wBitsPerSample, h->dwSampleRate, h->nChannels) +
                           " and one WAV file holds one layout (--raw writes the stream as it is)";
        return pFailure->hr;
    }
    return m_convert.Convert(p + LPCM_HEADER_SIZE, cb - LPCM_HEADER_SIZE, out);
}

HRESULT CWavFileFormat::Finish(CByteWriter& out, FormatFailure* pFailure)
{
    if (!m_bStarted) {
        const HRESULT hr = Begin(m_wBits, m_dwRate, m_nChannels, out, pFailure);
        if (FAILED(hr))
            return hr;
    }
    HRESULT hr = S_OK;
    // An odd data chunk is followed by a pad byte, which its size leaves out.
    if ((out.Position() - m_cbHeader) & 1u) {
        const BYTE pad = 0;
        hr = out.Put(&pad, 1);
        if (FAILED(hr))
            return hr;
        // The pad is not audio: after a 68-byte header and 3 data bytes the position is 72, but
        // the end is kept as 71, so Close computes a data size of 3.
        m_llEnd = out.Position() - 1;
    } else {
        m_llEnd = out.Position();
    }
    return S_OK;
}

HRESULT CWavFileFormat::Close(int fd, FormatFailure* pFailure)
{
    struct stat st {};
    if (!m_bStarted || fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return S_OK;  // a pipe keeps the sizes that mean "to the end"
    const ULONGLONG cbData = m_llEnd - m_cbHeader;
    // Leaving a header's length of margin keeps the RIFF size, pad included, at 0xFFFFFFF8 or
    // less, so it neither wraps nor equals the unknown mark.
    if (cbData > 0xFFFFFFFFull - m_cbHeader)
        return S_OK;  // beyond what RIFF's 32-bit sizes count: left "to the end"
    std::array<BYTE, kMaxHeader> header{};
    std::size_t cbDataSizeAt = 0;
    const std::size_t cbHeader =
        BuildHeader(m_wBits, m_dwRate, m_nChannels, static_cast<DWORD>(cbData), header.data(), &cbDataSizeAt);
    // The unchanged layout gives a header of the same length as Begin's, so writing at offset 0
    // replaces exactly that and leaves the audio untouched.
    if (::pwrite(fd, header.data(), cbHeader, 0) != static_cast<ssize_t>(cbHeader)) {
        const int err = errno ? errno : EIO;
        pFailure->hr = HResultFromErrno(err);
        pFailure->path = m_path;
        pFailure->reason = std::string("cannot write the WAV header's sizes: ") + std::strerror(err);
        return pFailure->hr;
    }
    return S_OK;
}
