/*
 * Turns each subpicture payload into whole 2048-byte packs and keeps the index in step with them.
 * Open comes first, because Write adds index lines as it goes; Close ends the index. Write decides
 * whether a payload starts a subpicture, indexes it at the output's position, then cuts it into
 * pieces that BuildPack lays out in one reused buffer. The bytes still owed to the present
 * subpicture carry over between calls, so payloads must arrive in stream order.
 */
#include "tools/CVobSubFormat.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "host/CFileSource.h"

CVobSubFormat::CVobSubFormat(std::string indexPath, const VobSubSettings& settings, BYTE bSubStreamId)
    : m_indexPath(std::move(indexPath)), m_settings(settings), m_bSubStreamId(bSubStreamId)
{
}

// Returns the code it stores, so a caller can fail and fill pFailure in one statement.
HRESULT CVobSubFormat::IndexFailure(int err, FormatFailure* pFailure)
{
    pFailure->hr = HResultFromErrno(err);
    pFailure->path = m_indexPath;
    pFailure->reason = std::strerror(err);
    return pFailure->hr;
}

HRESULT CVobSubFormat::Open(FormatFailure* pFailure)
{
    const int err = m_index.Open(m_indexPath, m_settings);
    return err != 0 ? IndexFailure(err, pFailure) : S_OK;
}

void CVobSubFormat::BuildPack(const BYTE* p, std::size_t cb, bool bPts, ULONGLONG llPts)
{
    BYTE* d = m_pack.data();
    const std::size_t cbHeaderData = bPts ? kPts : 0;
    // cb must not exceed kMaxWithPts (2019) or kMaxWithoutPts (2024), or left wraps around. With a
    // PTS and cb 2016, used is 2045 and the 3 bytes left become stuffing.
    const std::size_t used = kPackHeader + kPesHeader + cbHeaderData + 1 + cb;
    const std::size_t left = kPack - used;
    // Under 6 bytes cannot hold a padding packet: they become PES header stuffing.
    const std::size_t cbStuffing = left < 6 ? left : 0;
    const std::size_t cbPadding = left < 6 ? 0 : left;

    // ISO/IEC 13818-1 pack header: the SCR is the subpicture's PTS, the rate 10.08 Mbit/s.
    const ULONGLONG scr = llPts & 0x1FFFFFFFFull;
    const BYTE header[kPackHeader] = {
        0x00, 0x00, 0x01, 0xBA,
        static_cast<BYTE>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)),
        static_cast<BYTE>(scr >> 20),
        static_cast<BYTE>(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03)),
        static_cast<BYTE>(scr >> 5),
        static_cast<BYTE>(((scr << 3) & 0xF8) | 0x04),
        0x01,
        0x01, 0x89, 0xC3,
        0xF8};
    std::memcpy(d, header, kPackHeader);
    d += kPackHeader;

    // Counts what follows the length field: a full pack with a PTS gives 3 + 5 + 0 + 1 + 2019 =
    // 2028, which is 2048 less the pack header and 6 bytes.
    const std::size_t cbPes = 3 + cbHeaderData + cbStuffing + 1 + cb;
    *d++ = 0x00;
    *d++ = 0x00;
    *d++ = 0x01;
    *d++ = 0xBD;
    *d++ = static_cast<BYTE>(cbPes >> 8);
    *d++ = static_cast<BYTE>(cbPes);
    *d++ = 0x81;  // '10', not scrambled, original
    *d++ = bPts ? 0x80 : 0x00;
    *d++ = static_cast<BYTE>(cbHeaderData + cbStuffing);
    if (bPts) {
        const ULONGLONG pts = llPts & 0x1FFFFFFFFull;
        *d++ = static_cast<BYTE>(0x21 | ((pts >> 29) & 0x0E));
        *d++ = static_cast<BYTE>(pts >> 22);
        *d++ = static_cast<BYTE>(((pts >> 14) & 0xFE) | 0x01);
        *d++ = static_cast<BYTE>(pts >> 7);
        *d++ = static_cast<BYTE>(((pts << 1) & 0xFE) | 0x01);
    }
    std::memset(d, 0xFF, cbStuffing);
    d += cbStuffing;
    *d++ = m_bSubStreamId;
    std::memcpy(d, p, cb);
    d += cb;
    if (cbPadding > 0) {
        // The length leaves out the packet's own 6 bytes, so exactly 6 left gives a length of 0.
        const std::size_t cbPad = cbPadding - 6;
        *d++ = 0x00;
        *d++ = 0x00;
        *d++ = 0x01;
        *d++ = 0xBE;
        *d++ = static_cast<BYTE>(cbPad >> 8);
        *d++ = static_cast<BYTE>(cbPad);
        std::memset(d, 0xFF, cbPad);
    }
}

HRESULT CVobSubFormat::Write(const BYTE* p, std::size_t cb, bool bTime, double dSeconds, CByteWriter& out,
                             FormatFailure* pFailure)
{
    if (cb == 0)
        return S_OK;
    // m_bNeedSize keeps a subpicture with half a size from passing for a complete one, as its
    // m_cbLeft is also 0.
    const bool bStart = bTime || (m_cbLeft == 0 && !m_bNeedSize);
    std::size_t cbCounted = 0;  // bytes of this payload already set against the size
    if (bStart) {
        if (bTime)
            m_dLastSeconds = dSeconds;
        ++m_cSubpictures;
        // Must precede the Put calls below, while the position is still that of the subpicture's
        // first pack.
        const int err = m_index.Add(m_dLastSeconds, out.Position());
        if (err != 0)
            return IndexFailure(err, pFailure);
        m_bNeedSize = false;
        m_cbLeft = 0;
        if (cb >= 2) {
            m_cbLeft = static_cast<std::size_t>(p[0]) << 8 | p[1];
        } else {
            m_bNeedSize = true;
            m_bSizeHigh = p[0];
            cbCounted = 1;
        }
    } else if (m_bNeedSize) {
        m_bNeedSize = false;
        m_cbLeft = (static_cast<std::size_t>(m_bSizeHigh) << 8 | p[0]);
        // The size counts its own bytes, and the first came with the payload before. Bytes 0x08,
        // 0x00 give 2048, so 2047 remain; the min keeps a size of 0 from wrapping.
        m_cbLeft -= std::min<std::size_t>(m_cbLeft, 1);
    }
    // A payload longer than its size leaves 0 here, yet is written whole.
    m_cbLeft -= std::min(m_cbLeft, cb - cbCounted);

    // The PTS in 90 kHz ticks of the stream's clock (33 bits): this payload's
    // time, or the last one seen for the packs without a PTS.
    const double dTicks = std::isfinite(m_dLastSeconds) ? m_dLastSeconds * 90000.0 : 0.0;
    const ULONGLONG llPts = static_cast<ULONGLONG>(std::llround(std::clamp(dTicks, 0.0, 8589934591.0)));
    bool bPts = bTime;
    while (cb > 0) {
        const std::size_t take = std::min(cb, bPts ? kMaxWithPts : kMaxWithoutPts);
        BuildPack(p, take, bPts, llPts);
        const HRESULT hr = out.Put(m_pack.data(), m_pack.size());
        if (FAILED(hr))
            return hr;
        p += take;
        cb -= take;
        // A timed payload of 5000 bytes becomes packs of 2019, 2024 and 957 bytes; the later two
        // carry llPts only as their SCR.
        bPts = false;
    }
    return S_OK;
}

HRESULT CVobSubFormat::Finish(CByteWriter&, FormatFailure*)
{
    // Nothing is pending, since Write puts out only full packs.
    return S_OK;
}

HRESULT CVobSubFormat::Close(int, FormatFailure* pFailure)
{
    const int err = m_index.Close();
    return err != 0 ? IndexFailure(err, pFailure) : S_OK;
}
