#include "parser/NalVideoFormats.h"

#include <cstring>
#include <numeric>

#include "parser/NalBitReader.h"
#include "winapi/FormatBlocks.h"
#include "winapi/Guid.h"

namespace {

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

void SetAspect(DWORD dwWidth, DWORD dwHeight, DWORD sarWidth, DWORD sarHeight, NalVideoInfo* pInfo)
{
    if (sarWidth == 0 || sarHeight == 0)
        sarWidth = sarHeight = 1;
    ULONGLONG x = ULONGLONG{dwWidth} * sarWidth;
    ULONGLONG y = ULONGLONG{dwHeight} * sarHeight;
    const ULONGLONG g = std::gcd(x, y);
    if (g != 0) {
        x /= g;
        y /= g;
    }
    pInfo->dwAspectX = static_cast<DWORD>(x);
    pInfo->dwAspectY = static_cast<DWORD>(y);
}

// Sample aspect ratios by aspect_ratio_idc 0 to 16 (H.264 Table E-1, H.265 Table E.1).
constexpr BYTE SAMPLE_ASPECT_RATIOS[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11},  {16, 11}, {40, 33},
                                              {24, 11}, {20, 11}, {32, 11}, {80, 33},  {18, 11}, {15, 11},
                                              {64, 33}, {160, 99}, {4, 3},  {3, 2},    {2, 1}};

// ITU-T H.264 E.1.1 / H.265 E.2.1 vui_parameters, the fields both codecs share
// up to chroma_loc_info: the sample aspect ratio (left as it was when absent or
// reserved); the rest is stepped over.
void ReadVuiAspectAndSignal(CNalBitReader& r, DWORD* pSarWidth, DWORD* pSarHeight)
{
    if (r.ReadBit()) {  // aspect_ratio_info_present_flag
        const DWORD idc = r.ReadBits(8);
        if (idc == 255) {
            *pSarWidth = r.ReadBits(16);
            *pSarHeight = r.ReadBits(16);
        } else if (idc < 17) {
            *pSarWidth = SAMPLE_ASPECT_RATIOS[idc][0];
            *pSarHeight = SAMPLE_ASPECT_RATIOS[idc][1];
        }
    }
    if (r.ReadBit())  // overscan_info_present_flag
        r.ReadBit();
    if (r.ReadBit()) {  // video_signal_type_present_flag
        r.ReadBits(4);
        if (r.ReadBit())
            r.ReadBits(24);
    }
    if (r.ReadBit()) {  // chroma_loc_info_present_flag
        r.ReadUe();
        r.ReadUe();
    }
}

REFERENCE_TIME PeriodOf(ULONGLONG ticks, DWORD timeScale)
{
    if (ticks == 0 || timeScale == 0)
        return 0;
    return static_cast<REFERENCE_TIME>(ticks * UNITS / timeScale);
}

// The frame rate time_scale / ticks, reduced; nothing when either is 0 or does
// not fit.
void SetRate(DWORD timeScale, ULONGLONG ticks, NalVideoInfo* pInfo)
{
    if (timeScale == 0 || ticks == 0)
        return;
    const ULONGLONG g = std::gcd(ULONGLONG{timeScale}, ticks);
    if (ticks / g > 0xFFFFFFFFu)
        return;
    pInfo->dwRateNum = static_cast<DWORD>(timeScale / g);
    pInfo->dwRateDen = static_cast<DWORD>(ticks / g);
}

// ---------------------------------------------------------------------------
// H.264

enum { H264_SPS_SLOT, H264_PPS_SLOT };

bool IsH264HighProfile(DWORD profile)
{
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        return true;
    default:
        return false;
    }
}

bool IsH264Profile(DWORD profile) { return profile == 66 || profile == 77 || profile == 88 || IsH264HighProfile(profile); }

void SkipScalingList(CNalBitReader& r, int size)
{
    LONG last = 8;
    LONG next = 8;
    for (int j = 0; j < size && !r.Failed(); ++j) {
        // delta_scale is -128..127 in a valid stream but can read as up to
        // +-2^31 - 1: the sum is taken in 64 bits and brought into 0..255.
        if (next != 0)
            next = static_cast<LONG>(((LONGLONG{last} + r.ReadSe()) % 256 + 256) % 256);
        last = next == 0 ? last : next;
    }
}

// ITU-T H.264 7.3.2.1.1 seq_parameter_set_data and E.1.1 vui_parameters, up to
// the timing information.
bool DecodeH264Sps(const NalUnit& sps, NalVideoInfo* pInfo)
{
    CNalBitReader r(sps.p + 1, sps.cb - 1);
    const DWORD profile = r.ReadBits(8);
    r.ReadBits(8);  // constraint_set flags, reserved_zero_2bits
    const DWORD level = r.ReadBits(8);
    if (!IsH264Profile(profile) || r.ReadUe() > 31)
        return false;
    DWORD chromaFormat = 1;
    bool bSeparateColourPlanes = false;
    if (IsH264HighProfile(profile)) {
        chromaFormat = r.ReadUe();
        if (chromaFormat > 3)
            return false;
        if (chromaFormat == 3)
            bSeparateColourPlanes = r.ReadBit() != 0;
        r.ReadUe();  // bit_depth_luma_minus8
        r.ReadUe();  // bit_depth_chroma_minus8
        r.ReadBit();  // qpprime_y_zero_transform_bypass_flag
        if (r.ReadBit()) {  // seq_scaling_matrix_present_flag
            for (int i = 0; i < (chromaFormat != 3 ? 8 : 12); ++i)
                if (r.ReadBit())
                    SkipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.ReadUe();  // log2_max_frame_num_minus4
    const DWORD pocType = r.ReadUe();
    if (pocType == 0) {
        r.ReadUe();
    } else if (pocType == 1) {
        r.ReadBit();
        r.ReadSe();
        r.ReadSe();
        const DWORD cycle = r.ReadUe();
        if (cycle > 255)
            return false;
        for (DWORD i = 0; i < cycle; ++i)
            r.ReadSe();
    } else if (pocType > 2) {
        return false;
    }
    r.ReadUe();  // max_num_ref_frames
    r.ReadBit();  // gaps_in_frame_num_value_allowed_flag
    const DWORD widthMbs = r.ReadUe() + 1;
    const DWORD heightUnits = r.ReadUe() + 1;
    const DWORD frameMbsOnly = r.ReadBit();
    if (!frameMbsOnly)
        r.ReadBit();  // mb_adaptive_frame_field_flag
    r.ReadBit();  // direct_8x8_inference_flag
    DWORD crop[4] = {};
    if (r.ReadBit())
        for (DWORD& c : crop)
            c = r.ReadUe();
    if (r.Failed() || widthMbs > MAX_PICTURE_SIZE / 16 || heightUnits > MAX_PICTURE_SIZE / 16)
        return false;

    const DWORD chromaArrayType = bSeparateColourPlanes ? 0 : chromaFormat;
    const DWORD cropUnitX = chromaArrayType == 0 ? 1 : (chromaArrayType == 3 ? 1 : 2);
    const DWORD cropUnitY = (chromaArrayType == 0 ? 1 : (chromaArrayType == 1 ? 2 : 1)) * (2 - frameMbsOnly);
    const DWORD width = widthMbs * 16;
    const DWORD height = heightUnits * 16 * (2 - frameMbsOnly);
    const ULONGLONG cropX = (ULONGLONG{crop[0]} + crop[1]) * cropUnitX;
    const ULONGLONG cropY = (ULONGLONG{crop[2]} + crop[3]) * cropUnitY;
    if (cropX >= width || cropY >= height)
        return false;
    pInfo->dwWidth = width - static_cast<DWORD>(cropX);
    pInfo->dwHeight = height - static_cast<DWORD>(cropY);
    pInfo->dwProfile = profile;
    pInfo->dwLevel = level;

    DWORD sarWidth = 1, sarHeight = 1;
    pInfo->rtFramePeriod = 0;
    if (r.ReadBit()) {  // vui_parameters_present_flag
        ReadVuiAspectAndSignal(r, &sarWidth, &sarHeight);
        if (r.ReadBit()) {  // timing_info_present_flag
            const DWORD unitsInTick = r.ReadBits(32);
            const DWORD timeScale = r.ReadBits(32);
            // A frame lasts two ticks (one per field).
            if (!r.Failed()) {
                pInfo->rtFramePeriod = PeriodOf(2 * ULONGLONG{unitsInTick}, timeScale);
                SetRate(timeScale, 2 * ULONGLONG{unitsInTick}, pInfo);
            }
        }
    }
    SetAspect(pInfo->dwWidth, pInfo->dwHeight, sarWidth, sarHeight, pInfo);
    return true;
}

// ---------------------------------------------------------------------------
// HEVC

enum { HEVC_VPS_SLOT, HEVC_SPS_SLOT, HEVC_PPS_SLOT };

// ITU-T H.265 7.3.3 profile_tier_level with profilePresentFlag 1; the general
// profile and level.
void ReadProfileTierLevel(CNalBitReader& r, DWORD maxSubLayersMinus1, DWORD* pProfile, DWORD* pLevel)
{
    r.ReadBits(3);  // general_profile_space, general_tier_flag
    *pProfile = r.ReadBits(5);
    r.SkipBits(32 + 4 + 43 + 1);
    *pLevel = r.ReadBits(8);
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (DWORD i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.ReadBit() != 0;
        levelPresent[i] = r.ReadBit() != 0;
    }
    if (maxSubLayersMinus1 > 0)
        r.SkipBits(2 * (8 - maxSubLayersMinus1));
    for (DWORD i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i])
            r.SkipBits(88);
        if (levelPresent[i])
            r.SkipBits(8);
    }
}

// 7.3.2.1 video_parameter_set_rbsp, up to vps_timing_info.
REFERENCE_TIME HevcVpsFramePeriod(const NalUnit& vps, NalVideoInfo* pInfo)
{
    CNalBitReader r(vps.p + 2, vps.cb - 2);
    r.ReadBits(4 + 1 + 1 + 6);  // vps_video_parameter_set_id, base layer flags, vps_max_layers_minus1
    const DWORD maxSubLayersMinus1 = r.ReadBits(3);
    r.ReadBits(1 + 16);  // vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits
    if (maxSubLayersMinus1 > 6)
        return 0;
    DWORD profile = 0, level = 0;
    ReadProfileTierLevel(r, maxSubLayersMinus1, &profile, &level);
    const DWORD orderingInfoPresent = r.ReadBit();
    for (DWORD i = orderingInfoPresent ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        r.ReadUe();
        r.ReadUe();
        r.ReadUe();
    }
    const DWORD maxLayerId = r.ReadBits(6);
    const DWORD layerSetsMinus1 = r.ReadUe();
    if (r.Failed() || layerSetsMinus1 > 1023)
        return 0;
    r.SkipBits(layerSetsMinus1 * (maxLayerId + 1));
    if (!r.ReadBit())  // vps_timing_info_present_flag
        return 0;
    const DWORD unitsInTick = r.ReadBits(32);
    const DWORD timeScale = r.ReadBits(32);
    if (r.Failed())
        return 0;
    SetRate(timeScale, unitsInTick, pInfo);
    return PeriodOf(unitsInTick, timeScale);
}

// 7.3.4 scaling_list_data, skipped.
void SkipHevcScalingLists(CNalBitReader& r)
{
    for (int sizeId = 0; sizeId < 4 && !r.Failed(); ++sizeId) {
        for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            if (!r.ReadBit()) {  // scaling_list_pred_mode_flag
                r.ReadUe();
                continue;
            }
            const int cCoefficients = sizeId == 0 ? 16 : 64;
            if (sizeId > 1)
                r.ReadSe();
            for (int i = 0; i < cCoefficients && !r.Failed(); ++i)
                r.ReadSe();
        }
    }
}

// 7.3.7 st_ref_pic_set(stRpsIdx), skipped; pDeltaPocs holds NumDeltaPocs of the
// sets before it, which a set predicted from another needs.
bool SkipShortTermRefPicSet(CNalBitReader& r, DWORD idx, DWORD cSets, DWORD* pDeltaPocs)
{
    bool bPredicted = idx != 0 && r.ReadBit() != 0;
    if (bPredicted) {
        DWORD deltaIdxMinus1 = 0;
        if (idx == cSets)
            deltaIdxMinus1 = r.ReadUe();
        if (deltaIdxMinus1 + 1 > idx)
            return false;
        r.ReadBit();  // delta_rps_sign
        r.ReadUe();   // abs_delta_rps_minus1
        const DWORD refDeltaPocs = pDeltaPocs[idx - (deltaIdxMinus1 + 1)];
        DWORD count = 0;
        for (DWORD j = 0; j <= refDeltaPocs && !r.Failed(); ++j) {
            const DWORD used = r.ReadBit();
            const DWORD useDelta = used ? 1 : r.ReadBit();
            if (used || useDelta)
                ++count;
        }
        pDeltaPocs[idx] = count;
    } else {
        const DWORD negative = r.ReadUe();
        const DWORD positive = r.ReadUe();
        if (negative > 16 || positive > 16)
            return false;
        for (DWORD i = 0; i < negative + positive && !r.Failed(); ++i) {
            r.ReadUe();   // delta_poc_minus1
            r.ReadBit();  // used_by_curr_pic_flag
        }
        pDeltaPocs[idx] = negative + positive;
    }
    return !r.Failed();
}

// 7.3.2.2 seq_parameter_set_rbsp and E.2.1 vui_parameters, up to the timing
// information.
bool DecodeHevcSps(const NalUnit& sps, NalVideoInfo* pInfo)
{
    CNalBitReader r(sps.p + 2, sps.cb - 2);
    r.ReadBits(4);  // sps_video_parameter_set_id
    const DWORD maxSubLayersMinus1 = r.ReadBits(3);
    r.ReadBit();  // sps_temporal_id_nesting_flag
    if (maxSubLayersMinus1 > 6)
        return false;
    ReadProfileTierLevel(r, maxSubLayersMinus1, &pInfo->dwProfile, &pInfo->dwLevel);
    if (r.ReadUe() > 15)  // sps_seq_parameter_set_id
        return false;
    const DWORD chromaFormat = r.ReadUe();
    if (chromaFormat > 3)
        return false;
    if (chromaFormat == 3)
        r.ReadBit();  // separate_colour_plane_flag
    const DWORD width = r.ReadUe();
    const DWORD height = r.ReadUe();
    DWORD window[4] = {};
    if (r.ReadBit())
        for (DWORD& w : window)
            w = r.ReadUe();
    if (r.Failed() || width == 0 || height == 0 || width > MAX_PICTURE_SIZE || height > MAX_PICTURE_SIZE)
        return false;
    const DWORD subWidth = chromaFormat == 1 || chromaFormat == 2 ? 2 : 1;
    const DWORD subHeight = chromaFormat == 1 ? 2 : 1;
    const ULONGLONG cropX = (ULONGLONG{window[0]} + window[1]) * subWidth;
    const ULONGLONG cropY = (ULONGLONG{window[2]} + window[3]) * subHeight;
    if (cropX >= width || cropY >= height)
        return false;
    pInfo->dwWidth = width - static_cast<DWORD>(cropX);
    pInfo->dwHeight = height - static_cast<DWORD>(cropY);
    SetAspect(pInfo->dwWidth, pInfo->dwHeight, 1, 1, pInfo);

    // What follows only leads to the frame rate and aspect ratio in the VUI; a
    // stream whose SPS ends early keeps the sizes.
    r.ReadUe();  // bit_depth_luma_minus8
    r.ReadUe();  // bit_depth_chroma_minus8
    const DWORD pocLsbBits = r.ReadUe() + 4;
    if (pocLsbBits > 16)
        return true;
    const DWORD orderingInfoPresent = r.ReadBit();
    for (DWORD i = orderingInfoPresent ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        r.ReadUe();
        r.ReadUe();
        r.ReadUe();
    }
    for (int i = 0; i < 6; ++i)
        r.ReadUe();  // coding and transform block sizes, transform hierarchy depths
    if (r.ReadBit() && r.ReadBit())  // scaling_list_enabled_flag, sps_scaling_list_data_present_flag
        SkipHevcScalingLists(r);
    r.ReadBits(2);  // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (r.ReadBit()) {  // pcm_enabled_flag
        r.ReadBits(8);
        r.ReadUe();
        r.ReadUe();
        r.ReadBit();
    }
    const DWORD cSets = r.ReadUe();
    if (cSets > 64 || r.Failed())
        return true;
    DWORD deltaPocs[65] = {};
    for (DWORD i = 0; i < cSets; ++i)
        if (!SkipShortTermRefPicSet(r, i, cSets, deltaPocs))
            return true;
    if (r.ReadBit()) {  // long_term_ref_pics_present_flag
        const DWORD cLongTerm = r.ReadUe();
        if (cLongTerm > 32)
            return true;
        for (DWORD i = 0; i < cLongTerm; ++i)
            r.SkipBits(pocLsbBits + 1);
    }
    r.ReadBits(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    if (!r.ReadBit() || r.Failed())  // vui_parameters_present_flag
        return true;
    DWORD sarWidth = 1, sarHeight = 1;
    ReadVuiAspectAndSignal(r, &sarWidth, &sarHeight);
    r.ReadBits(3);  // neutral_chroma_indication_flag, field_seq_flag, frame_field_info_present_flag
    if (r.ReadBit())  // default_display_window_flag
        for (int i = 0; i < 4; ++i)
            r.ReadUe();
    if (r.ReadBit()) {  // vui_timing_info_present_flag
        const DWORD unitsInTick = r.ReadBits(32);
        const DWORD timeScale = r.ReadBits(32);
        if (!r.Failed()) {
            pInfo->rtFramePeriod = PeriodOf(unitsInTick, timeScale);
            SetRate(timeScale, unitsInTick, pInfo);
        }
    }
    if (!r.Failed())
        SetAspect(pInfo->dwWidth, pInfo->dwHeight, sarWidth, sarHeight, pInfo);
    return true;
}

// Payload evidence: the first start code begins the payload (after zero bytes).
bool StartsWithStartCode(const CNalUnitWalker& walker, const BYTE* p)
{
    for (DWORD i = 0; i < walker.FirstStartCode(); ++i)
        if (p[i] != 0)
            return false;
    return true;
}

}  // namespace

namespace {

// ITU-T H.264 7.3.1 nal_unit headers up to the first coded slice: the first whole,
// referenced SPS and PPS. False when the evidence rule rejects the payload.
bool CollectH264ParameterSets(const BYTE* pPayload, LONG cbPayload, NalEvidence evidence, CParameterSetList* pSets)
{
    if (cbPayload <= 0)
        return false;
    CNalUnitWalker walker(pPayload, static_cast<DWORD>(cbPayload));
    const bool bPayloadOnly = evidence == NalEvidence::PayloadOnly;
    if (bPayloadOnly && !StartsWithStartCode(walker, pPayload))
        return false;
    NalUnit unit;
    for (bool bFirst = true; walker.Next(&unit); bFirst = false) {
        if (unit.cb == 0)
            continue;
        const BYTE header = unit.p[0];
        const DWORD type = header & 0x1Fu;
        const bool bValidHeader = !(header & 0x80) && type != 0;
        if (bPayloadOnly && (!bValidHeader || (bFirst && type != 6 && type != 7 && type != 9)))
            return false;
        if (type >= 1 && type <= 5)
            break;  // a coded slice: the parameter sets come before it
        const bool bReferenced = (header & 0x60) != 0;
        if (unit.bComplete && bReferenced && unit.cb > 1 && (type == 7 || type == 8))
            pSets->Keep(type == 7 ? H264_SPS_SLOT : H264_PPS_SLOT, unit);
    }
    return pSets->Has(H264_SPS_SLOT) && pSets->Has(H264_PPS_SLOT);
}

// ITU-T H.265 7.3.1 nal_unit headers up to the first coded slice segment: the
// first whole VPS, SPS and PPS.
bool CollectHevcParameterSets(const BYTE* pPayload, LONG cbPayload, NalEvidence evidence, CParameterSetList* pSets)
{
    if (cbPayload <= 0)
        return false;
    CNalUnitWalker walker(pPayload, static_cast<DWORD>(cbPayload));
    const bool bPayloadOnly = evidence == NalEvidence::PayloadOnly;
    if (bPayloadOnly && !StartsWithStartCode(walker, pPayload))
        return false;
    NalUnit unit;
    for (bool bFirst = true; walker.Next(&unit); bFirst = false) {
        if (unit.cb < 2)
            continue;
        const DWORD type = (unit.p[0] >> 1) & 0x3Fu;
        // forbidden_zero_bit 0, nuh_layer_id 0, nuh_temporal_id_plus1 not 0.
        const bool bValidHeader = !(unit.p[0] & 0x80) && (unit.p[0] & 1) == 0 && (unit.p[1] >> 3) == 0 &&
                                  (unit.p[1] & 7) != 0;
        if (bPayloadOnly && (!bValidHeader || (bFirst && type != 32 && type != 35 && type != 39)))
            return false;
        if (type < 32)
            break;  // a coded slice segment
        if (unit.bComplete && bValidHeader && unit.cb > 2 && type >= 32 && type <= 34)
            pSets->Keep(static_cast<int>(type - 32), unit);
    }
    return pSets->Has(HEVC_VPS_SLOT) && pSets->Has(HEVC_SPS_SLOT) && pSets->Has(HEVC_PPS_SLOT);
}

}  // namespace

bool DecodeH264Payload(const BYTE* pPayload, LONG cbPayload, NalEvidence evidence, NalVideoInfo* pInfo)
{
    CParameterSetList sets;
    if (!CollectH264ParameterSets(pPayload, cbPayload, evidence, &sets))
        return false;
    NalVideoInfo info{};
    if (!DecodeH264Sps(sets.Unit(H264_SPS_SLOT), &info) || !sets.CopyTo(2, &info))
        return false;
    *pInfo = info;
    return true;
}

bool DecodeHevcPayload(const BYTE* pPayload, LONG cbPayload, NalEvidence evidence, NalVideoInfo* pInfo)
{
    CParameterSetList sets;
    if (!CollectHevcParameterSets(pPayload, cbPayload, evidence, &sets))
        return false;
    NalVideoInfo info{};
    if (!DecodeHevcSps(sets.Unit(HEVC_SPS_SLOT), &info) || !sets.CopyTo(3, &info))
        return false;
    if (info.rtFramePeriod == 0)
        info.rtFramePeriod = HevcVpsFramePeriod(sets.Unit(HEVC_VPS_SLOT), &info);
    *pInfo = info;
    return true;
}

bool HasNalParameterSets(const BYTE* pPayload, LONG cbPayload, NalCodec codec, NalEvidence evidence)
{
    CParameterSetList sets;
    return codec == NalCodec::Hevc ? CollectHevcParameterSets(pPayload, cbPayload, evidence, &sets)
                                   : CollectH264ParameterSets(pPayload, cbPayload, evidence, &sets);
}

HRESULT BuildNalVideoType(const NalVideoInfo& info, REFGUID subtype, CMediaType* pmt)
{
    pmt->SetType(&MEDIATYPE_Video);
    pmt->SetSubtype(&subtype);
    pmt->SetFormatType(&FORMAT_MPEG2Video);

    MPEG2VIDEOINFO vi{};
    vi.hdr.rcSource.right = static_cast<LONG>(info.dwWidth);
    vi.hdr.rcSource.bottom = static_cast<LONG>(info.dwHeight);
    vi.hdr.AvgTimePerFrame = info.rtFramePeriod;
    vi.hdr.dwPictAspectRatioX = info.dwAspectX;
    vi.hdr.dwPictAspectRatioY = info.dwAspectY;
    vi.hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vi.hdr.bmiHeader.biWidth = static_cast<LONG>(info.dwWidth);
    vi.hdr.bmiHeader.biHeight = static_cast<LONG>(info.dwHeight);
    vi.hdr.bmiHeader.biCompression = subtype.Data1;  // the FOURCC
    vi.cbSequenceHeader = info.cbParameterSets;
    vi.dwProfile = info.dwProfile;
    vi.dwLevel = info.dwLevel;
    vi.dwFlags = 0;

    const ULONG cbFormat = static_cast<ULONG>(MPEG2VIDEOINFO_HEADER_SIZE + info.cbParameterSets);
    BYTE* pFormat = pmt->AllocFormatBuffer(cbFormat);
    if (!pFormat) {
        pmt->ResetFormatBuffer();
        return E_OUTOFMEMORY;
    }
    std::memcpy(pFormat, &vi, MPEG2VIDEOINFO_HEADER_SIZE);
    std::memcpy(pFormat + MPEG2VIDEOINFO_HEADER_SIZE, info.parameterSets, info.cbParameterSets);
    return S_OK;
}

namespace {

// ITU-T H.264 7.3.2.3 sei_rbsp: whether one of its messages is a recovery point
// (payloadType 6).
bool HoldsRecoveryPoint(const NalUnit& sei)
{
    CNalBitReader r(sei.p + 1, sei.cb - 1);
    for (int i = 0; i < 64; ++i) {
        DWORD type = 0;
        DWORD byte = 0;
        while ((byte = r.ReadBits(8)) == 0xFF && !r.Failed())
            type += 255;
        type += byte;
        DWORD size = 0;
        while ((byte = r.ReadBits(8)) == 0xFF && !r.Failed())
            size += 255;
        size += byte;
        if (r.Failed())
            return false;
        if (type == 6)
            return true;
        r.SkipBits(size * 8);
        if (r.Failed())
            return false;
    }
    return false;
}

}  // namespace

EntryScan FindEntryAccessUnit(const BYTE* p, DWORD cb, NalCodec codec, bool bFirstOnly, DWORD* pdwOffset,
                              bool* pbLeading)
{
    const bool bHevc = codec == NalCodec::Hevc;
    const DWORD cbHeader = bHevc ? 2 : 1;
    CNalUnitWalker walker(p, cb);
    // The access unit being gathered: where it opened (cb: none open) and what
    // came before its first coded slice.
    DWORD dwOpen = cb;
    DWORD dwSets = 0;  // bit per parameter set kind seen
    bool bRecovery = false;
    const DWORD dwAllSets = bHevc ? 7u : 3u;
    NalUnit unit;
    while (walker.Next(&unit)) {
        const DWORD dwUnit = static_cast<DWORD>(unit.p - p) - 3;
        // A start code with a leading zero byte (00 00 00 01) opens there.
        const DWORD dwStart = dwUnit > 0 && p[dwUnit - 1] == 0 ? dwUnit - 1 : dwUnit;
        if (unit.cb < cbHeader || (unit.p[0] & 0x80))
            continue;
        const DWORD type = bHevc ? (unit.p[0] >> 1) & 0x3Fu : unit.p[0] & 0x1Fu;
        const bool bVcl = bHevc ? type < 32 : type >= 1 && type <= 5;
        const bool bDelimiter = bHevc ? type == 35 : type == 9;
        if (bDelimiter) {
            dwOpen = dwStart;
            dwSets = 0;
            bRecovery = false;
            continue;
        }
        if (!bVcl) {
            // Units that may open an access unit (H.264 7.4.1.2.3, H.265 7.4.2.4.4);
            // the others (end of sequence, filler, suffix SEI) close the one before.
            const bool bOpens = bHevc ? (type >= 32 && type <= 39 && type != 36 && type != 37 && type != 38) ||
                                            (type >= 41 && type <= 44) || (type >= 48 && type <= 55)
                                      : type == 6 || type == 7 || type == 8 || (type >= 13 && type <= 18);
            if (!bOpens)
                continue;
            if (dwOpen == cb) {
                dwOpen = dwStart;
                dwSets = 0;
                bRecovery = false;
            }
            if (bHevc && type >= 32 && type <= 34)
                dwSets |= 1u << (type - 32);
            else if (!bHevc && (type == 7 || type == 8))
                dwSets |= 1u << (type - 7);
            else if (!bHevc && type == 6 && unit.cb > 1 && HoldsRecoveryPoint(unit))
                bRecovery = true;
            continue;
        }
        // The first coded slice of the open access unit decides it; a slice that
        // opens a picture by itself (first_mb_in_slice 0, first_slice_segment_in_pic_flag)
        // is an access unit without parameter sets; further slices of a picture
        // change nothing.
        const bool bFirstSlice = unit.cb > cbHeader && (unit.p[cbHeader] & 0x80) != 0;
        if (dwOpen != cb) {
            const bool bEntry = bHevc ? type >= 16 && type <= 21 : type == 5 || bRecovery;
            if (bEntry && dwSets == dwAllSets) {
                *pdwOffset = dwOpen;
                if (pbLeading)
                    *pbLeading = bHevc ? type != 19 && type != 20 : type != 5;
                return EntryScan::Found;
            }
            if (bFirstOnly)
                return EntryScan::None;
        } else if (bFirstSlice && bFirstOnly) {
            return EntryScan::None;
        }
        dwOpen = cb;
    }
    // An access unit still open at the end may be completed by what follows.
    if (dwOpen != cb && (bFirstOnly || dwSets != 0)) {
        *pdwOffset = dwOpen;
        return EntryScan::Undecided;
    }
    return EntryScan::None;
}

int FirstPictureType(const BYTE* p, DWORD cb, NalCodec codec)
{
    const bool bHevc = codec == NalCodec::Hevc;
    const DWORD cbHeader = bHevc ? 2 : 1;
    CNalUnitWalker walker(p, cb);
    NalUnit unit;
    while (walker.Next(&unit)) {
        if (unit.cb <= cbHeader || (unit.p[0] & 0x80))
            continue;
        const DWORD type = bHevc ? (unit.p[0] >> 1) & 0x3Fu : unit.p[0] & 0x1Fu;
        const bool bVcl = bHevc ? type < 32 : type >= 1 && type <= 5;
        if (bVcl && (unit.p[cbHeader] & 0x80))
            return static_cast<int>(type);
    }
    return -1;
}
