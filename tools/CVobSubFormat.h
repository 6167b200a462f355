// CVobSubFormat: a DVD subpicture stream as a VobSub pair. The stream file
// (.sub) is a program stream of 2048-byte packs, each a pack header and one
// private stream 1 PES packet with the stream's sub-stream id, as a disc
// carries subpictures: every payload of the stream goes into the next pack
// (split over more when it does not fit one), the first pack of a subpicture
// carrying its PTS, the rest of a pack filled with a padding packet (or PES
// header stuffing when less than a padding packet's 6 bytes remain). The index
// (.idx, CVobSubIndex) gets one line per subpicture: its time and the offset of
// its first pack.
//
// Subpictures are told apart by the size in their first 2 bytes: a payload
// that comes when the bytes of the one before are complete starts the next,
// and so does a payload with a time. A subpicture whose first payload has no
// time is indexed at the last time seen.
#pragma once

#include <array>
#include <string>

#include "tools/CStreamFileFormat.h"
#include "tools/CVobSubIndex.h"

class CVobSubFormat final : public CStreamFileFormat {
public:
    // bSubStreamId: 0x20 to 0x3F.
    CVobSubFormat(std::string indexPath, const VobSubSettings& settings, BYTE bSubStreamId);

    HRESULT Open(FormatFailure* pFailure) override;
    HRESULT Write(const BYTE* p, std::size_t cb, bool bTime, double dSeconds, CByteWriter& out,
                  FormatFailure* pFailure) override;
    HRESULT Finish(CByteWriter& out, FormatFailure* pFailure) override;
    HRESULT Close(int fd, FormatFailure* pFailure) override;

    static constexpr std::size_t kPack = 2048;
    // A pack's header, the PES header up to its data (with a PTS), the sub-stream id.
    static constexpr std::size_t kPackHeader = 14;
    static constexpr std::size_t kPesHeader = 9;
    static constexpr std::size_t kPts = 5;
    // Payload bytes a pack takes with and without a PTS.
    static constexpr std::size_t kMaxWithPts = kPack - kPackHeader - kPesHeader - kPts - 1;
    static constexpr std::size_t kMaxWithoutPts = kPack - kPackHeader - kPesHeader - 1;

    ULONGLONG Subpictures() const { return m_cSubpictures; }

private:
    // One pack holding cb (at most what fits) payload bytes; with bPts the PES
    // header carries llPts (90 kHz).
    void BuildPack(const BYTE* p, std::size_t cb, bool bPts, ULONGLONG llPts);
    HRESULT IndexFailure(int err, FormatFailure* pFailure);

    std::string m_indexPath;
    VobSubSettings m_settings;
    BYTE m_bSubStreamId;
    CVobSubIndex m_index;
    std::array<BYTE, kPack> m_pack{};
    ULONGLONG m_cSubpictures = 0;
    std::size_t m_cbLeft = 0;         // bytes of the present subpicture still to come
    bool m_bNeedSize = false;         // its first payload held only one byte of the size
    BYTE m_bSizeHigh = 0;
    double m_dLastSeconds = 0.0;
};
