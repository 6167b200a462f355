// HEVC video as an Annex B byte stream in PES payloads: the parameter sets of a
// payload and the facts its video and sequence parameter sets give.
#include "parser/NalUnits.h"
#include "parser/NalVideoFormats.h"

namespace nal {
namespace {

// Turns a PES payload into the facts of an HEVC stream. CollectHevcParameterSets files VPS, SPS
// and PPS under these slots, which follow their NAL unit types 32 to 34, and DecodeHevcPayload
// then decodes the SPS and falls back to the VPS for timing. DecodeHevcSps can fail only up to the
// picture size; past that point it returns early with what it has. Fields have no offsets, so the
// long stretches of skipping exist just to reach the VUI at the right bit.
enum { HEVC_VPS_SLOT, HEVC_SPS_SLOT, HEVC_PPS_SLOT };

// ITU-T H.265 7.3.3 profile_tier_level with profilePresentFlag 1; the general
// profile and level.
void ReadProfileTierLevel(CNalBitReader& r, DWORD maxSubLayersMinus1, DWORD* pProfile, DWORD* pLevel)
{
    r.ReadBits(3);  // general_profile_space, general_tier_flag
    *pProfile = r.ReadBits(5);
    // Compatibility flags, four source flags, 43 constraint bits and one more bit: 80 bits between
    // the profile and the level.
    r.SkipBits(32 + 4 + 43 + 1);
    *pLevel = r.ReadBits(8);
    // Both callers refuse a maxSubLayersMinus1 above 6 before they call, which keeps the indexes
    // inside these arrays.
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (DWORD i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.ReadBit() != 0;
        levelPresent[i] = r.ReadBit() != 0;
    }
    // The flag pairs are padded to eight pairs: with 2 sub-layers, 2 * 2 bits are read and 2 * 6
    // skipped, 16 in total.
    if (maxSubLayersMinus1 > 0)
        r.SkipBits(2 * (8 - maxSubLayersMinus1));
    // The flags of all sub-layers come before the data of the first, hence a second loop. A
    // sub-layer profile takes 88 bits, a level 8.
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
    // Reading starts behind the two-byte NAL header; the collector keeps only units longer than 2
    // bytes.
    CNalBitReader r(vps.p + 2, vps.cb - 2);
    r.ReadBits(4 + 1 + 1 + 6);  // vps_video_parameter_set_id, base layer flags, vps_max_layers_minus1
    const DWORD maxSubLayersMinus1 = r.ReadBits(3);
    r.ReadBits(1 + 16);  // vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits
    if (maxSubLayersMinus1 > 6)
        return 0;
    DWORD profile = 0, level = 0;
    ReadProfileTierLevel(r, maxSubLayersMinus1, &profile, &level);
    const DWORD orderingInfoPresent = r.ReadBit();
    // Without the flag only the highest sub-layer's three values are coded, so the loop runs once.
    for (DWORD i = orderingInfoPresent ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
        r.ReadUe();
        r.ReadUe();
        r.ReadUe();
    }
    const DWORD maxLayerId = r.ReadBits(6);
    const DWORD layerSetsMinus1 = r.ReadUe();
    // The limit also bounds the skip below to 1023 * 64 bits.
    if (r.Failed() || layerSetsMinus1 > 1023)
        return 0;
    // One inclusion flag for each layer id from 0 to maxLayerId, for each layer set but the first,
    // which is not coded.
    r.SkipBits(layerSetsMinus1 * (maxLayerId + 1));
    if (!r.ReadBit())  // vps_timing_info_present_flag
        return 0;
    const DWORD unitsInTick = r.ReadBits(32);
    const DWORD timeScale = r.ReadBits(32);
    if (r.Failed())
        return 0;
    // One tick is one picture here, so the tick count is not doubled as it is for H.264.
    SetRate(timeScale, unitsInTick, pInfo);
    return PeriodOf(unitsInTick, timeScale);
}

// 7.3.4 scaling_list_data, skipped.
void SkipHevcScalingLists(CNalBitReader& r)
{
    for (int sizeId = 0; sizeId < 4 && !r.Failed(); ++sizeId) {
        // The 32x32 size has only matrices 0 and 3, so the step is 3 there.
        for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            // A cleared flag means the list is copied from another one: a single code names the
            // source and no coefficients follow.
            if (!r.ReadBit()) {  // scaling_list_pred_mode_flag
                r.ReadUe();
                continue;
            }
            const int cCoefficients = sizeId == 0 ? 16 : 64;
            // The 16x16 and 32x32 lists code a separate DC value ahead of their 64 coefficients.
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
    // The first set has nothing to be predicted from, so its flag is not in the stream.
    bool bPredicted = idx != 0 && r.ReadBit() != 0;
    if (bPredicted) {
        DWORD deltaIdxMinus1 = 0;
        // The standard codes this only for a set in a slice header. The SPS loop passes idx below
        // cSets, so a predicted set there refers to the one just before it.
        if (idx == cSets)
            deltaIdxMinus1 = r.ReadUe();
        // Keeps the index into pDeltaPocs from going below 0.
        if (deltaIdxMinus1 + 1 > idx)
            return false;
        r.ReadBit();  // delta_rps_sign
        r.ReadUe();  // abs_delta_rps_minus1
        const DWORD refDeltaPocs = pDeltaPocs[idx - (deltaIdxMinus1 + 1)];
        DWORD count = 0;
        // One entry more than the reference set has, for the reference picture itself. From a set
        // of 2, entries used, dropped, used give a count of 2.
        for (DWORD j = 0; j <= refDeltaPocs && !r.Failed(); ++j) {
            const DWORD used = r.ReadBit();
            // use_delta_flag is coded only when the picture is not used by the current one;
            // otherwise it is inferred as 1.
            const DWORD useDelta = used ? 1 : r.ReadBit();
            if (used || useDelta)
                ++count;
        }
        // Must be stored even though the set is skipped: the next predicted set takes its loop
        // length from it, and a wrong count would misplace all later bits.
        pDeltaPocs[idx] = count;
    } else {
        const DWORD negative = r.ReadUe();
        const DWORD positive = r.ReadUe();
        // Bounds the loop below to 32 entries.
        if (negative > 16 || positive > 16)
            return false;
        for (DWORD i = 0; i < negative + positive && !r.Failed(); ++i) {
            r.ReadUe();  // delta_poc_minus1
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
    // Must come before ReadProfileTierLevel, whose arrays rely on this range.
    if (maxSubLayersMinus1 > 6)
        return false;
    ReadProfileTierLevel(r, maxSubLayersMinus1, &pInfo->dwProfile, &pInfo->dwLevel);
    if (r.ReadUe() > 15)  // sps_seq_parameter_set_id
        return false;
    const DWORD chromaFormat = r.ReadUe();
    if (chromaFormat > 3)
        return false;
    // Read only to move past it: cropping units are single samples for 4:4:4 with or without
    // separate planes.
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
    // Also keeps the subtractions below from reaching 0 or wrapping around.
    if (cropX >= width || cropY >= height)
        return false;
    pInfo->dwWidth = width - static_cast<DWORD>(cropX);
    pInfo->dwHeight = height - static_cast<DWORD>(cropY);
    // Set for square samples now, because the early returns below skip the VUI; a VUI read without
    // failure replaces it at the end.
    SetAspect(pInfo->dwWidth, pInfo->dwHeight, 1, 1, pInfo);

    // What follows only leads to the frame rate and aspect ratio in the VUI; a
    // stream whose SPS ends early keeps the sizes.
    r.ReadUe();  // bit_depth_luma_minus8
    r.ReadUe();  // bit_depth_chroma_minus8
    // Kept because each long-term picture entry further down is this many bits wide plus one flag.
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
    // The second flag is in the stream only when the first is set, so the short circuit is part of
    // the parsing.
    if (r.ReadBit() && r.ReadBit())  // scaling_list_enabled_flag, sps_scaling_list_data_present_flag
        SkipHevcScalingLists(r);
    r.ReadBits(2);  // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    // PCM fields: two 4-bit sample depths, two block size codes and the loop filter flag.
    if (r.ReadBit()) {  // pcm_enabled_flag
        r.ReadBits(8);
        r.ReadUe();
        r.ReadUe();
        r.ReadBit();
    }
    const DWORD cSets = r.ReadUe();
    if (cSets > 64 || r.Failed())
        return true;
    // One count for each set. cSets is at most 64, so each index stays inside the array.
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
        // Timing is taken as soon as both numbers are read whole.
        if (!r.Failed()) {
            pInfo->rtFramePeriod = PeriodOf(unitsInTick, timeScale);
            SetRate(timeScale, unitsInTick, pInfo);
        }
    }
    if (!r.Failed())
        SetAspect(pInfo->dwWidth, pInfo->dwHeight, sarWidth, sarHeight, pInfo);
    return true;
}

}  // namespace

// Same walk as for H.264, but all three slots must be filled before the first slice segment or the
// end of the payload.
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
        const bool bValidHeader =
            !(unit.p[0] & 0x80) && (unit.p[0] & 1) == 0 && (unit.p[1] >> 3) == 0 && (unit.p[1] & 7) != 0;
        // The types allowed first are VPS (32), access unit delimiter (35) and prefix SEI (39).
        if (bPayloadOnly && (!bValidHeader || (bFirst && type != 32 && type != 35 && type != 39)))
            return false;
        if (type < 32)
            break;  // a coded slice segment
        // The valid header test applies under Mapped too, so parameter sets of a layer other than
        // 0 are not kept.
        if (unit.bComplete && bValidHeader && unit.cb > 2 && type >= 32 && type <= 34)
            pSets->Keep(static_cast<int>(type - 32), unit);
    }
    return pSets->Has(HEVC_VPS_SLOT) && pSets->Has(HEVC_SPS_SLOT) && pSets->Has(HEVC_PPS_SLOT);
}

}  // namespace nal

using namespace nal;

bool DecodeHevcPayload(const BYTE* pPayload, LONG cbPayload, NalEvidence evidence, NalVideoInfo* pInfo)
{
    CParameterSetList sets;
    if (!CollectHevcParameterSets(pPayload, cbPayload, evidence, &sets))
        return false;
    NalVideoInfo info{};
    if (!DecodeHevcSps(sets.Unit(HEVC_SPS_SLOT), &info) || !sets.CopyTo(3, &info))
        return false;
    // The VPS is asked only when the SPS gave no period, so SPS timing wins. A VPS that cannot be
    // read that far leaves the period 0, which is not a failure.
    if (info.rtFramePeriod == 0)
        info.rtFramePeriod = HevcVpsFramePeriod(sets.Unit(HEVC_VPS_SLOT), &info);
    *pInfo = info;
    return true;
}
