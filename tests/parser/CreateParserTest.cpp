// The parser is chosen by the subtype of the connected input.
#include <gtest/gtest.h>

#include <memory>

#include "parser/CProgramStreamParser.h"
#include "parser/CSystemStreamParser.h"
#include "winapi/Guid.h"
#include "baseclasses/MediaType.h"
#include "tests/parser/ProgramStreamFixtures.h"

namespace {

// The caller owns the parser returned. The callback is static because the parser is handed its
// address and outlives this call; all parsers made here share it.
std::unique_ptr<CStreamParser> CreateFor(const GUID& subtype)
{
    static CRecordingCallback s_callback;
    CMediaType mt(&MEDIATYPE_Stream);
    mt.SetSubtype(&subtype);
    return std::unique_ptr<CStreamParser>(CreateParser(&s_callback, &mt));
}

TEST(CreateParser, SystemStreamSubtypeGetsTheSystemStreamParser)
{
    // dynamic_cast gives null for any other parser class, so the check is on the real type of the
    // object.
    const auto pParser = CreateFor(MEDIASUBTYPE_MPEG1System);
    EXPECT_NE(nullptr, dynamic_cast<CSystemStreamParser*>(pParser.get()));
}

TEST(CreateParser, EveryOtherSubtypeGetsTheProgramStreamParser)
{
    const GUID unknown = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The program stream parser is the fallback: an empty subtype, an unknown one and an audio
    // payload type must all reach it.
    for (const GUID& subtype : {MEDIASUBTYPE_MPEG2_PROGRAM, GUID_NULL, unknown, MEDIASUBTYPE_MPEG1Payload}) {
        const auto pParser = CreateFor(subtype);
        EXPECT_NE(nullptr, dynamic_cast<CProgramStreamParser*>(pParser.get())) << GuidToNarrowString(subtype);
    }
}

}  // namespace
