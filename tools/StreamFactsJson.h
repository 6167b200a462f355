// A stream's facts as the command prints them in JSON (probe --json, the
// demux manifest): only the facts that are known.
#pragma once

#include <nlohmann/json.hpp>

#include "analysis/StreamFacts.h"

// {"codec", "kind", ...}
nlohmann::ordered_json StreamFactsJson(const StreamFacts& facts);
