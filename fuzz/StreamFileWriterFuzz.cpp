// The demux command's stream file writers over arbitrary input: DVD LPCM
// payloads (frame header and audio, cut anywhere) into the WAV writer,
// subpicture payloads into the VobSub writer, and the text the VobSub palette
// and timestamp formatting take. The input is a run of records: a flags byte
// (bit 0: the payload has a time), a 16-bit length and that many bytes (cut at
// the input's end); the first 8 bytes are also a time for the index line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "tools/CLpcmToPcm.h"
#include "tools/CVobSubFormat.h"
#include "tools/CVobSubIndex.h"
#include "tools/CWavFileFormat.h"
#include "tools/VobSubPalette.h"

namespace {

// Counts what it is given; never fails.
class CCountingWriter final : public CByteWriter {
public:
    HRESULT Put(const BYTE* p, std::size_t cb) override
    {
        if (cb > 0 && !p)
            __builtin_trap();
        m_cb += cb;
        return S_OK;
    }
    HRESULT Claim(std::size_t cbMin, BYTE** pp, std::size_t* pcb) override
    {
        if (cbMin > kMinClaim)
            __builtin_trap();
        // An odd room, so that conversions are cut at different chunks.
        *pp = m_room;
        *pcb = sizeof m_room - (m_cb % 7);
        m_cbClaimed = *pcb;
        return S_OK;
    }
    HRESULT Commit(std::size_t cb) override
    {
        if (cb > m_cbClaimed)
            __builtin_trap();
        m_cbClaimed = 0;
        m_cb += cb;
        return S_OK;
    }
    ULONGLONG Position() const override { return m_cb; }

private:
    ULONGLONG m_cb = 0;
    std::size_t m_cbClaimed = 0;
    BYTE m_room[kMinClaim + 13];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cb)
{
    CWavFileFormat wav("fuzz.wav", 16, 48000, 2);
    CVobSubFormat sub("/dev/null", VobSubSettings{}, 0x20);
    FormatFailure failure;
    CCountingWriter wavOut, subOut;
    bool bWavFailed = false;
    if (FAILED(sub.Open(&failure)))
        return 0;
    ULONGLONG cSubPayloads = 0;
    std::size_t at = 0;
    while (at + 3 <= cb) {
        const bool bTime = (pData[at] & 1u) != 0;
        std::size_t len = static_cast<std::size_t>(pData[at + 1]) << 8 | pData[at + 2];
        at += 3;
        len = len < cb - at ? len : cb - at;
        // A copy of exactly the payload's size, so a read beyond it is caught.
        std::unique_ptr<BYTE[]> payload(new BYTE[len ? len : 1]);
        std::memcpy(payload.get(), pData + at, len);
        at += len;
        const double dSeconds = static_cast<double>(len) * 0.04;
        if (!bWavFailed && FAILED(wav.Write(payload.get(), len, bTime, dSeconds, wavOut, &failure)))
            bWavFailed = true;
        const ULONGLONG before = subOut.Position();
        if (FAILED(sub.Write(payload.get(), len, bTime, dSeconds, subOut, &failure)))
            __builtin_trap();  // the counting writer and /dev/null never fail
        // Whole packs only, and enough of them for the payload.
        const ULONGLONG cbPacks = subOut.Position() - before;
        if (cbPacks % CVobSubFormat::kPack != 0 || (len > 0 && cbPacks == 0) ||
            cbPacks / CVobSubFormat::kPack > len / CVobSubFormat::kMaxWithPts + 1)
            __builtin_trap();
        cSubPayloads += len > 0;
    }
    if (!bWavFailed) {
        wav.Finish(wavOut, &failure);
        wav.Close(-1, &failure);
    }
    sub.Finish(subOut, &failure);
    sub.Close(-1, &failure);
    if (sub.Subpictures() > cSubPayloads)
        __builtin_trap();

    // The palette text and the timestamp line.
    const std::string_view text(reinterpret_cast<const char*>(pData), cb);
    VobSubPalette palette{};
    std::string why;
    if (ParseVobSubPalette(text, &palette, &why)) {
        VobSubSettings settings;
        settings.palette = palette;
        const std::string header = CVobSubIndex::Header(settings);
        const std::size_t from = header.find("palette: ");
        const std::size_t to = header.find('\n', from);
        VobSubPalette again{};
        if (from == std::string::npos ||
            !ParseVobSubPalette(std::string_view(header).substr(from + 9, to - from - 9), &again, &why) ||
            again != palette)
            __builtin_trap();
    }
    if (cb >= 8) {
        double d = 0.0;
        std::memcpy(&d, pData, sizeof d);
        char line[96];
        const int n = CVobSubIndex::FormatEntry(line, sizeof line, d, cb);
        int hh = 0, mm = 0, ss = 0, ms = 0;
        unsigned long long pos = 0;
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line ||
            std::sscanf(line, "timestamp: %d:%d:%d:%d, filepos: %llx", &hh, &mm, &ss, &ms, &pos) != 5 ||
            pos != cb || mm > 59 || ss > 59 || ms > 999)
            __builtin_trap();
    }
    return 0;
}
