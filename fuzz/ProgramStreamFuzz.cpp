// Probe, Parse and ParseAtEnd of the program-stream parser over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "parser/CProgramStreamParser.h"

namespace {

// The fuzz source never grows, so a read that finds nothing new is not retried
// after a wait.
class CNoWaitProgramStreamParser final : public CProgramStreamParser {
public:
    using CProgramStreamParser::CProgramStreamParser;

protected:
    void WaitBeforeReadRetry() override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::UseFuzzRegistry();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cb)
{
    fuzz::SinkCallback callback;
    CNoWaitProgramStreamParser parser(&callback);
    fuzz::RunParser(parser, callback, pData, cb);
    return 0;
}
