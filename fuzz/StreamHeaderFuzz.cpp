// The stand-alone header readers over arbitrary bytes: the program stream map,
// the DVD LPCM and DTS frame headers, ADTS frames and H.264 / HEVC parameter
// sets. Each reader gets a span of exactly the input's size, so a read past it
// is caught.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "baseclasses/MediaType.h"
#include "parser/AdtsFormat.h"
#include "parser/DvdStreamFormats.h"
#include "parser/NalVideoFormats.h"
#include "parser/ProgramStreamMap.h"
#include "winapi/Guid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cb)
{
    const DWORD cbSpan = static_cast<DWORD>(cb);
    const std::unique_ptr<BYTE[]> span(new BYTE[cb]);
    for (std::size_t i = 0; i < cb; ++i)
        span[i] = pData[i];
    const BYTE* p = span.get();

    ProgramStreamMap map{};
    if (ReadProgramStreamMap(p, cbSpan, &map) && !map.bValid)
        __builtin_trap();

    CMediaType mt;
    DecodeLpcmHeader(p, cbSpan, &mt);
    DecodeDtsHeader(p, cbSpan, &mt);
    DecodeAdtsHeader(p, cbSpan, AdtsSearch::AtStart, &mt);
    DecodeAdtsHeader(p, cbSpan, AdtsSearch::Anywhere, &mt);

    auto info = std::make_unique<NalVideoInfo>();
    for (NalEvidence evidence : {NalEvidence::Mapped, NalEvidence::PayloadOnly}) {
        if (DecodeH264Payload(p, static_cast<LONG>(cbSpan), evidence, info.get())) {
            if (info->cbParameterSets > MAX_PARAMETER_SETS_SIZE)
                __builtin_trap();
            BuildNalVideoType(*info, MEDIASUBTYPE_H264, &mt);
        }
        if (DecodeHevcPayload(p, static_cast<LONG>(cbSpan), evidence, info.get())) {
            if (info->cbParameterSets > MAX_PARAMETER_SETS_SIZE)
                __builtin_trap();
            BuildNalVideoType(*info, MEDIASUBTYPE_HEVC, &mt);
        }
    }
    return 0;
}
