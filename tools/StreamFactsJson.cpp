/*
 * Builds the JSON object of a stream's facts, with members in the order they are added. Only codec
 * and kind are unconditional; zero, an empty string or a negative level leaves a member out.
 */
#include "tools/StreamFactsJson.h"

#include <string>

using json = nlohmann::ordered_json;

json StreamFactsJson(const StreamFacts& f)
{
    json j = {{"codec", f.codec}, {"kind", f.kind}};
    if (!f.profile.empty())
        j["profile"] = f.profile;
    if (f.iLevel >= 0)
        j["level"] = f.iLevel;
    if (!f.level.empty())
        j["level_name"] = f.level;
    if (f.dwWidth) {
        j["width"] = f.dwWidth;
        j["height"] = f.dwHeight;
    }
    // Kept as text so the fraction stays exact: 30000 and 1001 give "30000/1001".
    if (f.dwFrameRateNum)
        j["frame_rate"] = std::to_string(f.dwFrameRateNum) + "/" + std::to_string(f.dwFrameRateDen);
    if (f.dwSampleRate)
        j["sample_rate"] = f.dwSampleRate;
    if (f.dwChannels) {
        j["channels"] = f.dwChannels;
        j["channel_layout"] = f.channelLayout;
    }
    if (f.dwBitsPerSample)
        j["bits_per_sample"] = f.dwBitsPerSample;
    if (f.dwBitRate)
        j["bit_rate"] = f.dwBitRate;
    return j;
}
