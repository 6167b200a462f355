/*
 * Derives the media type from a finished identification, identifying a second time where the first
 * one names only a sector wrapper.
 */
#include "host/SourceStreamType.h"


CMediaType SourceStreamType(const InputIdentity& identity, const BYTE* pHead, std::size_t cbHead)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Stream);
    // The offset must lie inside the head, or the subtraction would wrap; a Cdxa input that fails
    // this falls to the program stream default.
    const InputKind kind = identity.kind == InputKind::Cdxa && identity.dwOffset < cbHead
                               ? IdentifyInput(pHead + identity.dwOffset, cbHead - identity.dwOffset).kind
                               : identity.kind;
    switch (kind) {
    case InputKind::SystemStream:
        mt.SetSubtype(&MEDIASUBTYPE_MPEG1System);
        break;
    case InputKind::TransportStream:
    case InputKind::TransportStream192:
    case InputKind::TransportStream204:
        mt.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
        break;
    default:
        mt.SetSubtype(&MEDIASUBTYPE_MPEG2_PROGRAM);
        break;
    }
    mt.SetFormatType(&FORMAT_None);
    return mt;
}
