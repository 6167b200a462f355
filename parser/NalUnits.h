// What the H.264 and HEVC readers share (parser/NalVideoFormats*.cpp): the NAL
// units of an Annex B byte stream, the parameter sets kept for the format block,
// the vui_parameters fields both codecs have, and each codec's readers that the
// codec-independent scans call.
#pragma once

#include <cstring>

#include "parser/NalBitReader.h"
#include "parser/NalVideoFormats.h"
#include "winapi/WinTypes.h"

namespace nal {

// Larger pictures are refused as a misread (either dimension, in samples).
constexpr DWORD MAX_PICTURE_SIZE = 16384;

// One NAL unit of a byte stream: from the byte after its start code up to the
// next start code (trailing zero bytes excluded). bComplete: a start code follows,
// so the unit is whole in the span.
struct NalUnit {
    const BYTE* p;
    DWORD cb;
    bool bComplete;
};

// Walks the NAL units of an Annex B byte stream inside one span.
class CNalUnitWalker {
public:
    CNalUnitWalker(const BYTE* p, DWORD cb) : m_p(p), m_cb(cb) { m_pos = FindStartCode(0); }

    // Offset of the first start code (its 00 00 01), or the span's size.
    DWORD FirstStartCode() const { return m_pos; }

    bool Next(NalUnit* pUnit)
    {
        if (m_pos + 3 >= m_cb)
            return false;
        const DWORD begin = m_pos + 3;
        const DWORD next = FindStartCode(begin);
        DWORD end = next;
        while (end > begin && m_p[end - 1] == 0)
            --end;
        *pUnit = NalUnit{m_p + begin, end - begin, next < m_cb};
        m_pos = next;
        return true;
    }

private:
    DWORD FindStartCode(DWORD from) const
    {
        for (DWORD i = from; i + 3 <= m_cb; ++i)
            if (m_p[i] == 0 && m_p[i + 1] == 0 && m_p[i + 2] == 1)
                return i;
        return m_cb;
    }

    const BYTE* m_p;
    DWORD m_cb;
    DWORD m_pos;
};

// The first parameter set of each kind, copied behind 4-byte start codes in order.
class CParameterSetList {
public:
    bool Has(int slot) const { return m_units[slot].p != nullptr; }
    void Keep(int slot, const NalUnit& unit)
    {
        if (!Has(slot))
            m_units[slot] = unit;
    }
    const NalUnit& Unit(int slot) const { return m_units[slot]; }
    // False when they do not fit the format block.
    bool CopyTo(int cSlots, NalVideoInfo* pInfo) const
    {
        DWORD cb = 0;
        for (int i = 0; i < cSlots; ++i) {
            if (m_units[i].cb > MAX_PARAMETER_SETS_SIZE - cb || MAX_PARAMETER_SETS_SIZE - cb - m_units[i].cb < 4)
                return false;
            static constexpr BYTE START_CODE[4] = {0, 0, 0, 1};
            std::memcpy(pInfo->parameterSets + cb, START_CODE, 4);
            std::memcpy(pInfo->parameterSets + cb + 4, m_units[i].p, m_units[i].cb);
            cb += 4 + m_units[i].cb;
        }
        pInfo->cbParameterSets = cb;
        return true;
    }

private:
    NalUnit m_units[3] = {};
};

// The picture aspect ratio of a dwWidth × dwHeight picture of samples
// sarWidth:sarHeight (square when either is 0), reduced.
void SetAspect(DWORD dwWidth, DWORD dwHeight, DWORD sarWidth, DWORD sarHeight, NalVideoInfo* pInfo);
// ITU-T H.264 E.1.1 / H.265 E.2.1 vui_parameters, the fields both codecs share
// up to chroma_loc_info: the sample aspect ratio (left as it was when absent or
// reserved); the rest is stepped over.
void ReadVuiAspectAndSignal(CNalBitReader& r, DWORD* pSarWidth, DWORD* pSarHeight);
// ticks / timeScale seconds in 100 ns units; 0 when either is 0.
REFERENCE_TIME PeriodOf(ULONGLONG ticks, DWORD timeScale);
// The frame rate time_scale / ticks, reduced; nothing when either is 0 or does
// not fit.
void SetRate(DWORD timeScale, ULONGLONG ticks, NalVideoInfo* pInfo);
// Payload evidence: the first start code begins the payload (after zero bytes).
bool StartsWithStartCode(const CNalUnitWalker& walker, const BYTE* p);

// H.264 (NalVideoFormatsH264.cpp)
// ITU-T H.264 7.3.1 nal_unit headers up to the first coded slice: the first whole,
// referenced SPS and PPS. False when the evidence rule rejects the payload.
bool CollectH264ParameterSets(const BYTE* pPayload, LONG cbPayload, NalEvidence evidence, CParameterSetList* pSets);
// ITU-T H.264 7.3.2.3 sei_rbsp: whether one of its messages is a recovery point
// (payloadType 6).
bool H264SeiHoldsRecoveryPoint(const NalUnit& sei);

// HEVC (NalVideoFormatsHevc.cpp)
// ITU-T H.265 7.3.1 nal_unit headers up to the first coded slice segment: the
// first whole VPS, SPS and PPS.
bool CollectHevcParameterSets(const BYTE* pPayload, LONG cbPayload, NalEvidence evidence, CParameterSetList* pSets);

}  // namespace nal
