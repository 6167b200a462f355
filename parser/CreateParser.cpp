/*
 * Picks the parser by media subtype: MPEG-1 system gets its own, anything else, a null type
 * included, the program-stream parser.
 */
#include <new>

#include "parser/CProgramStreamParser.h"
#include "parser/CSystemStreamParser.h"
#include "winapi/Guid.h"

CStreamParser* CreateParser(ISplitterCallback* pCallback, const AM_MEDIA_TYPE* pmt)
{
    if (pmt && pmt->subtype == MEDIASUBTYPE_MPEG1System)
        return new (std::nothrow) CSystemStreamParser(pCallback);
    return new (std::nothrow) CProgramStreamParser(pCallback);
}
