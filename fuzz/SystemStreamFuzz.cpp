// Probe, Parse and ParseAtEnd of the system-stream parser over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "parser/CSystemStreamParser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::UseFuzzRegistry();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cb)
{
    fuzz::SinkCallback callback;
    CSystemStreamParser parser(&callback);
    fuzz::RunParser(parser, callback, pData, cb);
    return 0;
}
