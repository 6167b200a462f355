/*
 * Turns a failure record into its JSON report, taking the result code's name and meaning from
 * DescribeHResult and the message unchanged.
 */
#include "tools/CommandError.h"

#include "winapi/HResultText.h"

nlohmann::ordered_json ErrorJson(const CommandError& error)
{
    const HResultText text = DescribeHResult(error.hr);
    return {{"hresult", text.Label()},
            {"code", text.code},
            {"meaning", text.meaning.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text.meaning)},
            {"message", error.reason}};
}
