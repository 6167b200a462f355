// The stand-alone header readers over arbitrary bytes: the program stream map,
// the MPEG audio, AC-3, DTS, DVD LPCM and ADTS frame headers and their searches,
// the audio format blocks built from them, the MPEG video sequence search and
// H.264 / HEVC parameter sets. Each reader gets a span of exactly the input's
// size, so a read past it is caught; a search that reports a header past the
// span's end traps.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "baseclasses/MediaType.h"
#include "parser/Ac3Header.h"
#include "parser/AdtsFormat.h"
#include "parser/AdtsHeader.h"
#include "parser/DtsHeader.h"
#include "parser/DvdStreamFormats.h"
#include "parser/LpcmHeader.h"
#include "parser/MpegAudioHeader.h"
#include "parser/NalVideoFormats.h"
#include "parser/ProgramStreamMap.h"
#include "parser/StreamFormats.h"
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

    const std::span<const BYTE> bytes(p, cb);
    ReadMpegAudioHeader(bytes);
    ReadAc3Header(bytes);
    ReadDtsHeader(bytes);
    ReadLpcmHeader(bytes);
    ReadAdtsHeader(bytes);
    if (const auto found = FindMpegAudioHeader(bytes); found && found->offset + MPEG_AUDIO_HEADER_SIZE > cb)
        __builtin_trap();
    if (const auto found = FindAc3Header(bytes); found && found->offset + AC3_HEADER_SIZE > cb)
        __builtin_trap();
    if (const auto found = FindDtsHeader(bytes); found && found->offset + DTS_HEADER_SIZE > cb)
        __builtin_trap();
    for (bool bAnywhere : {false, true}) {
        if (const auto found = FindAdtsHeader(bytes, bAnywhere); found && found->offset + ADTS_HEADER_SIZE > cb)
            __builtin_trap();
    }

    CMediaType mt;
    DecodeMpegAudioHeader(p, cbSpan, &mt);
    BuildAc3Format(p, cbSpan, &mt);
    DecodeLpcmHeader(p, cbSpan, &mt);
    DecodeDtsHeader(p, cbSpan, &mt);
    DecodeAdtsHeader(p, cbSpan, AdtsSearch::AtStart, &mt);
    DecodeAdtsHeader(p, cbSpan, AdtsSearch::Anywhere, &mt);

    MpegVideoSequence sequence{};
    for (DWORD from = 0; FindMpegVideoSequence(p, cbSpan, from, &sequence); from = sequence.dwOffset + 1) {
        if (sequence.dwOffset < from || sequence.dwOffset + sequence.info.cbHeader > cbSpan ||
            (sequence.dwExtensionOffset != 0 && sequence.dwExtensionOffset + 10 > cbSpan))
            __builtin_trap();
    }
    VideoSequenceInfo video{};
    if (DecodeMpeg2VideoPayload(p, static_cast<LONG>(cbSpan), &video))
        BuildMpeg2VideoType(video, &mt);

    auto info = std::make_unique<NalVideoInfo>();
    for (NalCodec codec : {NalCodec::H264, NalCodec::Hevc})
        HasNalParameterSets(p, static_cast<LONG>(cbSpan), codec, NalEvidence::PayloadOnly);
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
