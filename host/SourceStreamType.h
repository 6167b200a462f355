// The media type a source's output pin offers for a stream, from its first bytes.
#pragma once

#include <cstddef>

#include "baseclasses/MediaType.h"
#include "host/InputIdentification.h"
#include "winapi/WinTypes.h"

// MEDIATYPE_Stream with the subtype the stream's first bytes show (a Video CD
// track's is that of the packs in its sectors): MEDIASUBTYPE_MPEG1System,
// MEDIASUBTYPE_MPEG2_TRANSPORT, else MEDIASUBTYPE_MPEG2_PROGRAM.
CMediaType SourceStreamType(const InputIdentity& identity, const BYTE* pHead, std::size_t cbHead);
