// H.264 video as an Annex B byte stream in PES payloads: the parameter sets of a
// payload and the facts its sequence parameter set gives.
#include "parser/NalUnits.h"
#include "parser/NalVideoFormats.h"

namespace nal {
namespace {

// Turns a PES payload into the facts of an H.264 stream. CollectH264ParameterSets walks the NAL
// units up to the first coded slice and files SPS and PPS under the two slots here, DecodeH264Sps
// reads picture size, profile, level, timing and aspect from the SPS, and DecodeH264Payload joins
// the two. The PPS is needed but not decoded, only copied on. The SPS has no field offsets, so
// each field must be read or skipped in order to reach the next one.
enum { H264_SPS_SLOT, H264_PPS_SLOT };

// Profiles whose SPS carries the chroma format, bit depth and scaling matrix fields. A profile
// missing here would have those bits read as the frame number and picture order fields, shifting
// all that follows.
bool IsH264HighProfile(DWORD profile)
{
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

// Baseline, Main and Extended have no chroma fields; any other value is refused because the layout
// of its SPS is not known here.
bool IsH264Profile(DWORD profile)
{
    return profile == 66 || profile == 77 || profile == 88 || IsH264HighProfile(profile);
}

// A list's length in bits depends on its values: once next becomes 0 no more deltas are coded and
// the rest repeats last. A first delta of -8 gives (8 - 8) % 256 = 0, so that list ends after a
// single code.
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
    // Reading starts behind the one-byte NAL header; the collector keeps only units longer than 1
    // byte, so the count is at least 1.
    CNalBitReader r(sps.p + 1, sps.cb - 1);
    const DWORD profile = r.ReadBits(8);
    r.ReadBits(8);  // constraint_set flags, reserved_zero_2bits
    const DWORD level = r.ReadBits(8);
    if (!IsH264Profile(profile) || r.ReadUe() > 31)
        return false;
    // 4:2:0 is what the standard infers when the profile does not carry the field.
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
            // The first six lists are 4x4 (16 values), the others 8x8 (64 values); only 4:4:4 has
            // the four extra chroma lists.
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
        // Bounds the loop below, whose count comes from the stream.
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
    // Checked before any arithmetic: the values read so far count only if the reader did not run
    // out, and the limit keeps the products below within 32 bits.
    if (r.Failed() || widthMbs > MAX_PICTURE_SIZE / 16 || heightUnits > MAX_PICTURE_SIZE / 16)
        return false;

    // Separately coded colour planes are cropped like monochrome, in single luma samples.
    const DWORD chromaArrayType = bSeparateColourPlanes ? 0 : chromaFormat;
    const DWORD cropUnitX = chromaArrayType == 0 ? 1 : (chromaArrayType == 3 ? 1 : 2);
    // Crop offsets count chroma rows, doubled when the SPS allows field coding. 1080 lines in
    // progressive 4:2:0: 68 * 16 = 1088, and a bottom offset of 4 * 2 takes off 8.
    const DWORD cropUnitY = (chromaArrayType == 0 ? 1 : (chromaArrayType == 1 ? 2 : 1)) * (2 - frameMbsOnly);
    const DWORD width = widthMbs * 16;
    const DWORD height = heightUnits * 16 * (2 - frameMbsOnly);
    // Summed in 64 bits so that two large offsets cannot wrap around and pass the test below.
    const ULONGLONG cropX = (ULONGLONG{crop[0]} + crop[1]) * cropUnitX;
    const ULONGLONG cropY = (ULONGLONG{crop[2]} + crop[3]) * cropUnitY;
    if (cropX >= width || cropY >= height)
        return false;
    pInfo->dwWidth = width - static_cast<DWORD>(cropX);
    pInfo->dwHeight = height - static_cast<DWORD>(cropY);
    pInfo->dwProfile = profile;
    pInfo->dwLevel = level;

    // The size is settled, so a reader that runs out from here on costs only timing or aspect, not
    // the result. Without a VUI the samples count as square.
    DWORD sarWidth = 1, sarHeight = 1;
    pInfo->rtFramePeriod = 0;
    if (r.ReadBit()) {  // vui_parameters_present_flag
        ReadVuiAspectAndSignal(r, &sarWidth, &sarHeight);
        if (r.ReadBit()) {  // timing_info_present_flag
            const DWORD unitsInTick = r.ReadBits(32);
            const DWORD timeScale = r.ReadBits(32);
            // A frame lasts two ticks (one per field).
            if (!r.Failed()) {
                // With num_units_in_tick 1 and time_scale 50 a frame lasts 2/50 s, which is 25
                // frames per second. The doubling is done in 64 bits because the tick count may
                // fill all 32.
                pInfo->rtFramePeriod = PeriodOf(2 * ULONGLONG{unitsInTick}, timeScale);
                SetRate(timeScale, 2 * ULONGLONG{unitsInTick}, pInfo);
            }
        }
    }
    SetAspect(pInfo->dwWidth, pInfo->dwHeight, sarWidth, sarHeight, pInfo);
    return true;
}

}  // namespace

// Succeeds when both slots are filled by the time a slice or the end of the payload is reached.
// Under PayloadOnly one bad header before that fails the whole payload; under Mapped such a unit
// is passed over.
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
        // An MPEG picture start code (00) has type 0 and a sequence header (B3) has the top bit
        // set, so both fail here.
        const bool bValidHeader = !(header & 0x80) && type != 0;
        // The types allowed first are SEI (6), SPS (7) and access unit delimiter (9).
        if (bPayloadOnly && (!bValidHeader || (bFirst && type != 6 && type != 7 && type != 9)))
            return false;
        if (type >= 1 && type <= 5)
            break;  // a coded slice: the parameter sets come before it
        // The standard forbids nal_ref_idc 0 on parameter sets. A unit that is not complete may be
        // cut off by the payload's end, so it is not kept either.
        const bool bReferenced = (header & 0x60) != 0;
        if (unit.bComplete && bReferenced && unit.cb > 1 && (type == 7 || type == 8))
            pSets->Keep(type == 7 ? H264_SPS_SLOT : H264_PPS_SLOT, unit);
    }
    return pSets->Has(H264_SPS_SLOT) && pSets->Has(H264_PPS_SLOT);
}

// Steps through the SEI messages by their type and size; payload type 6 is the recovery point. The
// unit must hold at least its header byte.
bool H264SeiHoldsRecoveryPoint(const NalUnit& sei)
{
    CNalBitReader r(sei.p + 1, sei.cb - 1);
    for (int i = 0; i < 64; ++i) {
        DWORD type = 0;
        DWORD byte = 0;
        // Type and size are each coded as a run of FF bytes worth 255 plus a last byte: FF 05 is
        // 260.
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

}  // namespace nal

using namespace nal;

// Works on a local copy, so *pInfo is untouched when this returns false.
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
