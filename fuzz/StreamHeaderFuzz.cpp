// The stand-alone header readers over arbitrary bytes: the program stream map.
// Each reader gets a span of exactly the input's size, so a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "parser/ProgramStreamMap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cb)
{
    const DWORD cbSpan = static_cast<DWORD>(cb);
    const std::unique_ptr<BYTE[]> span(new BYTE[cb]);
    for (std::size_t i = 0; i < cb; ++i)
        span[i] = pData[i];

    ProgramStreamMap map{};
    if (ReadProgramStreamMap(span.get(), cbSpan, &map) && !map.bValid)
        __builtin_trap();
    return 0;
}
