/*
 * Converts GUIDs to and from their 38-character braced text and finds the symbolic name of a known
 * one. Formatting is done once, in narrow characters, and the wide version widens that result.
 * Parsing checks the length and punctuation first, then reads hex groups at fixed positions, so
 * the helpers do no bounds checks of their own. Name lookup is a linear search of a constant
 * table, and nothing here changes shared state.
 */
#include "winapi/Guid.h"

#include <cstdio>

namespace {

// Holds the address of a GUID defined elsewhere, not a copy, so lookup compares against the one
// definition.
struct NamedGuid {
    const GUID* guid;
    const char* name;
};

// The # operator turns the argument into text, so the reported name is exactly the identifier and
// cannot drift from it.
#define MPEGSPLIT_NAMED(g) {&g, #g}
// GUID_NULL stands for CLSID_NULL, IID_NULL and TIME_FORMAT_NONE as well.
constexpr NamedGuid kNamedGuids[] = {
    MPEGSPLIT_NAMED(GUID_NULL),
    MPEGSPLIT_NAMED(IID_IUnknown),
    MPEGSPLIT_NAMED(IID_IClassFactory),
    MPEGSPLIT_NAMED(IID_IPersist),
    MPEGSPLIT_NAMED(IID_IPin),
    MPEGSPLIT_NAMED(IID_IEnumPins),
    MPEGSPLIT_NAMED(IID_IEnumMediaTypes),
    MPEGSPLIT_NAMED(IID_IBaseFilter),
    MPEGSPLIT_NAMED(IID_IMediaFilter),
    MPEGSPLIT_NAMED(IID_IReferenceClock),
    MPEGSPLIT_NAMED(IID_IMediaSample),
    MPEGSPLIT_NAMED(IID_IMemAllocator),
    MPEGSPLIT_NAMED(IID_IMemInputPin),
    MPEGSPLIT_NAMED(IID_IFilterGraph),
    MPEGSPLIT_NAMED(IID_IMediaEventSink),
    MPEGSPLIT_NAMED(IID_IFilterMapper),
    MPEGSPLIT_NAMED(IID_IQualityControl),
    MPEGSPLIT_NAMED(IID_IAsyncReader),
    MPEGSPLIT_NAMED(IID_IMediaSeeking),
    MPEGSPLIT_NAMED(IID_IMediaSample2),
    MPEGSPLIT_NAMED(IID_IAMovieSetup),
    MPEGSPLIT_NAMED(IID_IFilterMapper2),
    MPEGSPLIT_NAMED(IID_IMemAllocatorCallbackTemp),
    MPEGSPLIT_NAMED(IID_IMemAllocatorNotifyCallbackTemp),
    MPEGSPLIT_NAMED(IID_IKsPropertySet),
    MPEGSPLIT_NAMED(IID_IAMPushSource),
    MPEGSPLIT_NAMED(IID_IAMLatency),
    MPEGSPLIT_NAMED(CLSID_FilterMapper),
    MPEGSPLIT_NAMED(CLSID_FilterMapper2),
    MPEGSPLIT_NAMED(CLSID_MemoryAllocator),
    MPEGSPLIT_NAMED(CLSID_LegacyAmFilterCategory),
    MPEGSPLIT_NAMED(MEDIATYPE_Video),
    MPEGSPLIT_NAMED(MEDIATYPE_Audio),
    MPEGSPLIT_NAMED(MEDIATYPE_Stream),
    MPEGSPLIT_NAMED(MEDIATYPE_MPEG2_PES),
    MPEGSPLIT_NAMED(MEDIATYPE_DVD_ENCRYPTED_PACK),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_MPEG1Packet),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_MPEG1Payload),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_MPEG1System),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_MPEG1AudioPayload),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_MPEG2_PROGRAM),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_MPEG2_TRANSPORT),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_MPEG2_VIDEO),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_MPEG2_AUDIO),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_DOLBY_AC3),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_DVD_SUBPICTURE),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_DVD_LPCM_AUDIO),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_DTS),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_H264),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_HEVC),
    MPEGSPLIT_NAMED(MEDIASUBTYPE_MPEG_ADTS_AAC),
    MPEGSPLIT_NAMED(FORMAT_None),
    MPEGSPLIT_NAMED(FORMAT_VideoInfo),
    MPEGSPLIT_NAMED(FORMAT_WaveFormatEx),
    MPEGSPLIT_NAMED(FORMAT_MPEGVideo),
    MPEGSPLIT_NAMED(FORMAT_VideoInfo2),
    MPEGSPLIT_NAMED(FORMAT_MPEG2Video),
    MPEGSPLIT_NAMED(TIME_FORMAT_BYTE),
    MPEGSPLIT_NAMED(TIME_FORMAT_MEDIA_TIME),
};
#undef MPEGSPLIT_NAMED

// Value of one hex digit, or -1.
int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    return -1;
}

// Reads digits hex digits at text[pos]; false when one is not a hex digit.
bool ReadHex(const std::wstring& text, std::size_t pos, int digits, std::uint32_t* out)
{
    // The caller must ensure that pos + digits lies within text. GuidFromString does so by
    // checking the length first; its furthest read ends at index 36.
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = HexDigit(text[pos + static_cast<std::size_t>(i)]);
        if (d < 0)
            return false;
        // Each digit shifts the earlier ones up four bits: "1F" gives 1, then 1 * 16 + 15 = 31.
        // Eight digits fill the 32 bits exactly, so a larger count would lose the leading ones.
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    *out = v;
    return true;
}

}  // namespace

std::string GuidToNarrowString(REFGUID g)
{
    // 38 characters plus the terminating zero.
    char buf[39];
    // The casts make the first three arguments match %X whatever integer types the fields have;
    // the Data4 bytes are promoted to int anyway.
    std::snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3),
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::string(buf);
}

std::wstring GuidToString(REFGUID g)
{
    const std::string narrow = GuidToNarrowString(g);
    // Widening character by character is correct because the text holds only hex digits, dashes
    // and braces.
    return std::wstring(narrow.begin(), narrow.end());
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hex digits of either case.
bool GuidFromString(const std::wstring& text, GUID* out)
{
    // The size test must come first: it makes text[37] and every fixed index below valid.
    if (!out || text.size() != 38 || text[0] != L'{' || text[37] != L'}')
        return false;
    for (std::size_t dash : {9u, 14u, 19u, 24u})
        if (text[dash] != L'-')
            return false;
    // Filled locally and copied out at the end, so *out keeps its old value when parsing fails.
    GUID g{};
    std::uint32_t v = 0;
    if (!ReadHex(text, 1, 8, &v))
        return false;
    g.Data1 = v;
    if (!ReadHex(text, 10, 4, &v))
        return false;
    // Four hex digits are at most 0xFFFF, so the cast loses nothing.
    g.Data2 = static_cast<WORD>(v);
    if (!ReadHex(text, 15, 4, &v))
        return false;
    g.Data3 = static_cast<WORD>(v);
    // Data4: two bytes before the last dash, six after it.
    constexpr std::size_t kData4Pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    // The positions step by two, except from 22 to 25, which skips the dash at 24.
    for (std::size_t i = 0; i < 8; ++i) {
        if (!ReadHex(text, kData4Pos[i], 2, &v))
            return false;
        g.Data4[i] = static_cast<BYTE>(v);
    }
    *out = g;
    return true;
}

// Returns null for a GUID that is not in the table. The name is a string literal, so the caller
// must not free it.
const char* GuidName(REFGUID g)
{
    for (const NamedGuid& entry : kNamedGuids)
        if (*entry.guid == g)
            return entry.name;
    return nullptr;
}
